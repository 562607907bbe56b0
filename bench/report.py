#!/usr/bin/env python3
"""Runs every benchmark program of a Release build and writes bench/results.md
(one table per case: the library's rows, each peer and the design's floors,
in ns per operation, with ratios against the best peer and the floor), a
summary of the performance targets, and a PNG chart drawn with gnuplot of the
tree and allocator cases against N.

Each program names its cases "<case>/<impl>[/arg:value...]" and sets the
counter "ops" (operations per iteration); footprint cases set
"bytes_per_item" instead and run one per process.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


# Cases that run several threads; --single-cpu leaves them on --cpus.
THREADED = r"threads|2p2c|turns"


def kind(impl):
    if impl.startswith("mokadu"):
        return "lib"
    if impl.startswith("floor_"):
        return "floor"
    return "peer"


def run(cmd, env, log):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, env=env, check=True, stdout=log)


def collect(path):
    with open(path) as f:
        data = json.load(f)
    out = []
    # In registration order, whatever order the repetitions ran in.
    benches = sorted(data.get("benchmarks", []),
                     key=lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0)))
    medians = any(b.get("aggregate_name") == "median" for b in benches)
    for b in benches:
        if b.get("error_occurred"):
            continue
        if medians:
            if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
                continue
        elif b.get("run_type") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        parts = [p for p in name.split("/") if p != "real_time" and not p.startswith(("iterations:", "repeats:"))]
        if len(parts) < 2:
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rec = {"case": parts[0], "impl": parts[1], "args": tuple(parts[2:])}
        if "bytes_per_item" in b:
            rec["value"], rec["unit"] = b["bytes_per_item"], "bytes/item"
        else:
            rec["value"], rec["unit"] = b["real_time"] * scale / b.get("ops", 1.0), "ns/op"
        if "bytes" in b:
            rec["bytes"] = b["bytes"]
        if "blocks" in b:
            rec["blocks"] = b["blocks"]
        # Soak cases: the resident set at their sample points.
        rss = ["%s %.0f KiB" % (k[4:-4], v) if k.endswith("_kib") else "%s %.1f" % (k[4:-4], v)
               for k, v in sorted(b.items()) if k.startswith("rss_")]
        if rss:
            rec["rss"] = ", ".join(rss)
        out.append(rec)
    return out


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d logical CPUs, Linux %s" % (model, os.cpu_count() or 0, platform.release())


def compiler(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cxx = next(l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_CXX_COMPILER:"))
        return subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, StopIteration, IndexError):
        return "unknown"


def args_text(args):
    return " ".join(a.replace(":", "=") for a in args)


def fmt(v):
    return "%.1f" % v if v < 1000 else "%.0f" % v


class Results:
    def __init__(self, records):
        self.tables = {}  # (case, args) -> {impl: rec}
        self.order = []
        for r in records:
            key = (r["case"], r["args"])
            if key not in self.tables:
                self.tables[key] = {}
                self.order.append(key)
            self.tables[key][r["impl"]] = r

    def get(self, case, args, impl):
        r = self.tables.get((case, tuple(args)), {}).get(impl)
        return None if r is None else r["value"]

    def best_peer(self, key):
        peers = [r["value"] for i, r in self.tables[key].items() if kind(i) == "peer"]
        return min(peers) if peers else None

    def table(self, key):
        rows = self.tables[key]
        case, args = key
        unit = next(iter(rows.values()))["unit"]
        best = self.best_peer(key)
        floors = [r["value"] for i, r in rows.items() if kind(i) == "floor"]
        floor = min(floors) if floors else None
        with_bytes = any("bytes" in r for r in rows.values())
        with_rss = any("rss" in r for r in rows.values())
        head = ["", unit] + (["× best peer"] if best else []) + (["× floor"] if floor else [])
        head += ["bytes"] if with_bytes else []
        head += ["resident set, MiB"] if with_rss else []
        order = {"lib": 0, "peer": 1, "floor": 2}
        lines = ["### %s%s" % (case, " " + args_text(args) if args else ""), "",
                 "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for impl, r in sorted(rows.items(), key=lambda kv: (order[kind(kv[0])], kv[1]["value"])):
            name = "**%s**" % impl if kind(impl) == "lib" else impl
            cells = [name, fmt(r["value"])]
            if best:
                cells.append("%.2f" % (r["value"] / best))
            if floor:
                cells.append("%.2f" % (r["value"] / floor))
            if with_bytes:
                cells.append("%.0f" % r["bytes"] if "bytes" in r else "")
            if with_rss:
                cells.append(r.get("rss", ""))
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines) + "\n"

    def targets(self):
        rows = []

        def check(what, mine, other, limit, at_least=False):
            if mine is None or other is None:
                return
            ratio = mine / other
            met = ratio >= limit if at_least else ratio <= limit
            rows.append("| %s | %.2f | %s %.2f | %s |" % (
                what, ratio, "≥" if at_least else "≤", limit, "met" if met else "**missed**"))

        def n_of(args):
            return int(dict(x.split(":") for x in args).get("n", "0"))

        # Tree insert and erase against std::map behind a mutex: level from
        # 100,000 keys on, at most twice at 1,000; find level at every N.
        tree_limits = {1000: 2.0, 100000: 1.0, 1000000: 1.0}
        for (case, args) in self.order:
            if case in ("tree.insert", "tree.delete", "tree.insert_erase") and n_of(args) in tree_limits:
                check("%s %s vs std_map_mutex" % (case.replace(".", " "), args_text(args)),
                      self.get(case, args, "mokadu"), self.get(case, args, "std_map_mutex"),
                      tree_limits[n_of(args)])
        for (case, args) in self.order:
            if case == "tree.find":
                check("tree find %s vs std_map_mutex" % args_text(args), self.get(case, args, "mokadu"),
                      self.get(case, args, "std_map_mutex"), 1.0)
        for (case, args) in self.order:
            if case == "memory.tree":
                v = self.get(case, args, "mokadu")
                if v is not None:
                    rows.append("| bytes per tree item %s | %.1f | ≤ 64 | %s |" % (
                        args_text(args), v, "met" if v <= 64 else "**missed**"))
        # Threads with trees of their own: aggregate throughput at 4 and 8
        # threads at least one thread's (ns per operation of the total, so
        # the ratio is the 1-thread figure over the n-thread one).
        for t in (4, 8):
            mine = self.get("tree.own_threads", ("threads:%d" % t,), "mokadu")
            one = self.get("tree.own_threads", ("threads:1",), "mokadu")
            if mine is not None and one is not None:
                check("own-tree threads: throughput at %d threads vs 1" % t, one, mine, 1.0, at_least=True)
        for (case, args) in self.order:
            if case == "alloc.pair":
                d = dict(x.split(":") for x in args)
                if int(d["size"]) <= 16384 and d["live"] in ("1000", "100000"):
                    check("alloc pair %s vs floor_map_2locks" % args_text(args), self.get(case, args, "mokadu"),
                          self.get(case, args, "floor_map_2locks"), 1.2)
        for (case, args) in self.order:
            if case == "record.encode":
                check("serialize vs best peer encode", self.get(case, args, "mokadu"),
                      self.best_peer((case, args)), 0.8)
                check("writer vs best peer encode", self.get(case, args, "mokadu_writer"),
                      self.best_peer((case, args)), 0.7)
            elif case == "record.decode":
                check("recover vs best peer decode", self.get(case, args, "mokadu"),
                      self.best_peer((case, args)), 6.0)
                check("reader vs best peer decode", self.get(case, args, "mokadu_reader"),
                      self.best_peer((case, args)), 0.5)
            elif case in ("record.python_encode", "record.python_decode"):
                # The Python package against msgpack's own pure-Python code.
                check("python %s vs msgpack.fallback" % case.split("_")[1], self.get(case, args, "mokadu_py"),
                      self.get(case, args, "msgpack_fallback"), 1.0)
            elif case == "list.pair_held":
                # Each list beside the floor that keeps and releases its
                # cells as it does: first in, first out for the queue, last
                # in, first out for the stack.
                for lib, floor in (("mokadu_queue", "floor_fifo_2locks"), ("mokadu_stack", "floor_lifo_2locks")):
                    check("%s pair, 128 held, vs alloc pair + 2 lock pairs" % lib, self.get(case, args, lib),
                          self.get(case, args, floor), 1.1)
        if not rows:
            return ""
        return "\n".join(["| target | ratio | limit | |", "|---|---|---|---|"] + rows) + "\n"

    def record_notes(self):
        """The README's account of the record's three paths in this run: the
        record API, the in-place reader and writer, and the Python package."""
        enc, dec = ("record.encode", ()), ("record.decode", ())
        if enc not in self.tables or dec not in self.tables:
            return []
        v = lambda key, impl: self.get(key[0], key[1], impl)
        best_enc, best_dec = self.best_peer(enc), self.best_peer(dec)
        floor = v(dec, "floor_registry_blocks")
        blocks = self.tables[dec].get("floor_registry_blocks", {}).get("blocks", 0)
        lines = ["### Records: which path costs what", ""]
        if best_enc and best_dec:
            lines.append(
                "The 20-item record (two nested records, strings and buffers): the record API serializes it in "
                "%s ns and recovers it in %s ns; the in-place writer writes it from native values in %s ns and "
                "the reader reads every value back, both nested records included, in %s ns. The best peers: "
                "encode %s ns, decode %s ns. Recover builds a record of %d registered blocks (tree nodes "
                "each with its item and short bytes, headers, tree handles), and %d locked map insertions and "
                "erasures alone cost %s ns (`floor_registry_blocks`): a program that reads a record once "
                "should read it in place." % (
                    fmt(v(enc, "mokadu")), fmt(v(dec, "mokadu")), fmt(v(enc, "mokadu_writer")),
                    fmt(v(dec, "mokadu_reader")), fmt(best_enc), fmt(best_dec), blocks, blocks, fmt(floor)))
            lines.append("")
        pe, pd = ("record.python_encode", ()), ("record.python_decode", ())
        if pe in self.tables and pd in self.tables:
            lines.append(
                "From Python (`python/`, pure Python): dumps %s ns and loads %s ns per record; "
                "msgpack's pure-Python code %s / %s ns, its C extension %s / %s ns, cbor2's C extension "
                "%s / %s ns." % (
                    fmt(v(pe, "mokadu_py")), fmt(v(pd, "mokadu_py")), fmt(v(pe, "msgpack_fallback")),
                    fmt(v(pd, "msgpack_fallback")), fmt(v(pe, "msgpack_c")), fmt(v(pd, "msgpack_c")),
                    fmt(v(pe, "cbor2_c")), fmt(v(pd, "cbor2_c"))))
            lines.append("")
        return lines

    def allocator_notes(self):
        """The README's account of the allocator's design choices, with this
        run's figures for what one lock means to a program with many threads."""
        pair = self.get("alloc.pair", ("size:64", "live:1000"), "mokadu")
        turn = self.get("alloc.turns", (), "mokadu")
        turn_floor = self.get("alloc.turns", (), "floor_turn_only")
        own = {t: self.get("tree.own_threads", ("threads:%d" % t,), "mokadu") for t in (1, 2, 4, 8)}
        peer = {t: self.get("tree.own_threads", ("threads:%d" % t,), "std_map_mutex") for t in (1, 2, 4, 8)}
        one_core = {t: self.get("tree.own_threads", ("threads:%d" % t,), "mokadu_one_core") for t in (1, 2, 4, 8)}
        turns_own = {t: self.get("tree.own_turns", ("threads:%d" % t,), "mokadu") for t in (1, 4, 8)}
        turns_map = {t: self.get("tree.own_turns", ("threads:%d" % t,), "std_map_mutex") for t in (1, 4, 8)}

        def mops(ns):
            return "%.1f" % (1e3 / ns) if ns else "-"

        def scaling(ns):
            """Aggregate throughput at 4 and at 8 threads over one thread's."""
            return ns[1] / ns[4], ns[1] / ns[8]

        lines = ["### The allocator's choices", "",
                 "- **Slabs.** Pooled blocks are carved from 1 MiB spans of anonymous memory (aligned to 1 MiB, "
                 "so that a piece finds its span by its address), and registry nodes from spans of their own, each "
                 "thread from an arena of its own (so that its blocks sit together, in memory and in the registry; "
                 "an ended thread's arena passes to the next); each span keeps a bitmap of its free pieces, and a "
                 "block that a full cache turns away goes back to its own span, whichever thread frees it. A slab "
                 "hands out its lowest free piece, so pieces given back are reused in address order before "
                 "anything new is carved: a run of allocations lands side by side in memory and in the registry, "
                 "where each insertion then follows the path of the one before (building a tree of 100,000 items "
                 "after an earlier one was torn down took a third less time). The bitmap costs one bit per piece, "
                 "which a span's head holds in its first pieces (60 of a span's 21,845 48-byte cells). Carved memory is "
                 "kept for the life of the process (as the caches always were): a program that once held a "
                 "million small blocks keeps their slabs. Blocks above 16 KiB still come from the C library.",
                 "- **Huge pages.** A kind's first eight spans in an arena are mapped one at a time; later ones "
                 "come in pairs from 2 MiB regions that the system is asked to back with huge pages "
                 "(`MADV_HUGEPAGE`), so that a large structure costs one address translation per 2 MiB instead "
                 "of one per 4 KiB page. At a million tree items, where every descent misses the processor's "
                 "translation caches, this made insertion 9-13%, lookup 15-33%, removal 9-33% and building and "
                 "erasing 16-20% faster (interleaved against small pages, three runs), and made no difference at "
                 "100,000, which stays below eight spans. The price is a resident set that grows in 2 MiB steps "
                 "past those eight spans: at most 2 MiB more per kind and arena (with 64-byte cells, 65.1 bytes "
                 "per tree item at a million instead of 64.2). Where the system offers no huge pages, the advice "
                 "changes nothing.",
                 "- **Cells.** A block of 8 or 16 bytes and its registry node share a 32-byte cell, a block of "
                 "32 bytes a 48-byte one, the node first. Such a node is its two links and nothing else (16 "
                 "bytes): its block's address is the node's own plus 16, and its balance and kind ride in the low "
                 "bits of its higher link, so that a step to the lower side costs no masking. It is an ordinary "
                 "registry node, found by address descent, and never passes through the spare-node stack; a "
                 "pointer into the cell is foreign like any other, and every block stays 16-byte aligned. Larger "
                 "blocks have solo nodes: 32-byte pieces of the node slab that keep the block's address and class "
                 "after the links. A tree item costs one 48-byte cell and its share of its span's head (0.13 "
                 "bytes): 48.3 bytes per item at a million, where the earlier 64-byte cells (the node, with its "
                 "address, in the cell's upper half) cost 65.1. Against those cells (interleaved runs), the "
                 "masked link and the computed key cost the lone allocation pair 5-17%, a tree of 100,000 items "
                 "got 8-14% faster (its cells take three cache lines where they took four), and one of 1,000 "
                 "stayed within 2%.",
                 "- **Descents write nothing.** An insertion keeps its path in one word of direction bits, not "
                 "in a byte of every node it passes, so the registry's upper levels, which every call walks, "
                 "stay shared in every core's cache: two threads taking strict turns (alloc.turns) went from "
                 "1,518 to 728 ns per turn in full runs (0.50 in an interleaved A/B), and a lone pair is 2-8% "
                 "faster.",
                 "- **Prefetching.** From 4,096 items, a tree's insertion and removal ask for the lines of "
                 "both children of each node they pass, as soon as they have its links: those steps load both "
                 "links before they call the comparison and select one after it, so the node the step needs is "
                 "then on its way while the comparison runs. The registry's descents do the same from 2^18 "
                 "records (cells of 12 MiB and up); its steps branch on an inline comparison, so a prefetch "
                 "there serves only a misprediction. Below those sizes the loops are as they were: prefetching "
                 "in the registry at every size made a queue or stack pair on a held list 13-32% slower, as "
                 "loading the second link costs a hot path more than it gives. Against the same code without "
                 "prefetching (interleaved runs): at a million keys insertion 0.79, removal 0.78, building and "
                 "erasing 0.87 of before (six runs each); at 100,000 keys 0.89, 0.97 and 0.89 (five runs); at "
                 "1,000 keys 1.00, 1.01 and 0.99.",
                 "- **Code placement.** Lookup, insertion, removal, the allocation pair and the list puts and "
                 "takes start on a 64-byte line of their own, so that their loops sit at the same offsets in "
                 "every build: a lookup's loop that an unrelated change had moved across a 64-byte fetch "
                 "block ran 12% slower.",
                 "- **Lock.** The allocator's own lock is a futex word taken inline with one atomic operation. A "
                 "waiter looks at it every few microseconds, takes a free lock only when its owner has not come "
                 "back within a short gap, and sleeps in the kernel after some milliseconds; ThreadSanitizer sees "
                 "it as a mutex. Each tree, record header, queue and stack takes the same lock, created and "
                 "destroyed with its handle, in place of a pthread mutex: a lock pair is then two atomic "
                 "operations inline, not two calls into the C library (a lookup in a 1,000-item tree went from "
                 "34 to 24 ns, a queue push+pop from 40 to 33 ns). A container's waiter does not wait politely "
                 "but retries with growing pauses, as items must pass between producers and consumers (2 "
                 "producers and 2 consumers on one queue: 11% slower with polite waiting, 13% faster than "
                 "the pthread mutex with backoff); a taker waiting on a list sleeps on a futex counter beside "
                 "it. Classification is by bit length, and the whole pooled path is one translation unit.",
                 "- **Record items.** A record's item lives in one block with its tree node: an insertion of a "
                 "new key allocates once (a str or buffer also has its bytes copied into a block of their own "
                 "before the record is locked), and `base_xdata_recover_len` also puts a str's or buffer's bytes "
                 "into that block while it stays within 16 KiB. The 20-item record reads into 36 blocks where "
                 "it took 74, in half the time.",
                 "- **Checkers.** Under AddressSanitizer, cached blocks, pieces back in their span and uncarved slab "
                 "bytes are poisoned; under valgrind each pooled block is a heap block of its own from carving to "
                 "return, and inaccessible while cached. Neither can see a write past a block of up to 32 bytes "
                 "into the next cell's node, or before it into its own: the price of colocation. The registry "
                 "holds no pointer to any block (a cell's node has none, a solo node keeps its block's address "
                 "complemented), so valgrind's leak check reports a block that its caller lost, of any size; "
                 "before, every block stayed reachable through its registry node.", ""]
        # A call's hold of the lock, and what a handover between cores adds.
        measured = bool(pair and turn and turn_floor)
        if measured:
            hold = pair / 2
            handoff = (turn - turn_floor) / 2
            lines += ["### What one allocator lock means for many threads", "",
                      "Every call holds the one lock for about %.0f ns (a 64-byte pair with 1,000 blocks live: "
                      "%.0f ns). When consecutive calls come from different cores, each call also pays for the "
                      "lock word, the class cache and the registry nodes it links and rebalances moving between cores: two threads "
                      "taking strict turns spend %.0f ns per call more than the turn alone costs, about %.0fx the "
                      "hold time, and that is what bounds a program whose threads all allocate at once. The lock "
                      "therefore lets a busy thread keep it for slices instead of handing it over on every call." % (
                          hold, pair, handoff, handoff / hold), ""]
        if all(own.values()):
            lines += ["Threads that each build and erase a tree of their own (1,000 keys), aggregate millions "
                      "of operations per second at 1 / 2 / 4 / 8 threads: mokadu %s; std::map behind a mutex "
                      "per thread on glibc %s. The allocator's throughput does not grow with threads: at best "
                      "they take turns, and each turn costs a handover." % (
                          " / ".join(mops(own[t]) for t in (1, 2, 4, 8)),
                          " / ".join(mops(peer[t]) for t in (1, 2, 4, 8)) if all(peer.values()) else "-")]
            if measured:
                # Each tree operation here makes one allocator call. A thread
                # that waits for the lock waits inside its call, so it does
                # nothing else meanwhile: threads overlap only in the few
                # operations around a handover.
                cap = 1e3 / (hold + handoff)
                lines[-1] += (" Each of these operations makes one allocator call, and a thread waiting for "
                              "the lock waits inside its call. Handed over on every call, the lock would let "
                              "all threads together make at most one call per hold and handover, 1 / (%.0f + "
                              "%.0f ns) = %.1f million a second, against the %s operations a second of one "
                              "thread alone; in slices the threads run one at a time, so their aggregate "
                              "approaches one thread's from below, less each handover." % (
                                  hold, handoff, cap, mops(own[1]) + " million"))
            if all(one_core.values()):
                # The same threads on one core still take the lock in turns,
                # but no turn moves the work to another core.
                on_one, spread = scaling(one_core), scaling(own)
                if min(on_one) >= 0.9:
                    reading = ("the turns themselves cost little, and most of the loss comes with each turn "
                               "moving the work to another core.")
                elif on_one[0] > spread[0] and on_one[1] > spread[1]:
                    reading = "part of the loss comes with each turn moving the work to another core."
                else:
                    reading = "in this run, keeping the work on one core did not make the turns cheaper."
                lines[-1] += (" Confined to the one core the benchmark starts on (`mokadu_one_core`), the "
                              "same threads aggregate %s million a second, %.2f and %.2f of one thread's at 4 "
                              "and 8 threads, against %.2f and %.2f spread over cores: %s" % (
                                  " / ".join(mops(one_core[t]) for t in (1, 2, 4, 8)),
                                  on_one[0], on_one[1], spread[0], spread[1], reading))
            if all(turns_own.values()) and all(turns_map.values()):
                # No lock is contended here: the threads pass one turn word,
                # so the loss is the cost of the work changing cores alone.
                lines[-1] += (" Passed between the threads in strict turns instead (`tree.own_turns`: one "
                              "round of 1,000 insertions and erasures per turn, one thread working at a time, "
                              "no lock ever contended, every turn moving the work to another core), the same "
                              "rounds give %.2f and %.2f of one thread's throughput at 4 and 8 threads for "
                              "mokadu, and %.2f and %.2f for std::map behind its mutex: that is what moving "
                              "one stream of work between cores costs on this machine, whatever the code, "
                              "and the bound for threads whose work one lock serializes." % (
                                  scaling(turns_own) + scaling(turns_map)))
            lines += [""]
        return lines

    def tree_notes(self):
        """The README's account of what the tree's design costs against
        std::map in this run: every node a registered block, every comparison
        a call."""
        sizes = [n for n in (1000, 100000, 1000000) if self.get("tree.insert_erase", ("n:%d" % n,), "mokadu")]
        if not sizes:
            return []

        def ratio(case, n, impl, other):
            a, b = self.get(case, ("n:%d" % n,), impl), self.get(case, ("n:%d" % n,), other)
            return "%.2f" % (a / b) if a and b else "-"

        ns = " / ".join("{:,}".format(n) for n in sizes)
        each = lambda case, impl, other: " / ".join(ratio(case, n, impl, other) for n in sizes)
        return ["### Trees: what a registered node costs", "",
                "Building a tree of N random keys and erasing them all (`tree.insert_erase`), at N = %s: "
                "%s times std::map behind a mutex, and %s times `floor_map_registered`, that locked std::map "
                "with each node also recorded by address in a second locked map, as the allocator records every "
                "tree node. Every insertion and removal here walks two trees, the caller's by its comparison "
                "function and the registry by address, where std::map walks one and takes its node from glibc "
                "without recording it. Lookups walk only the caller's tree, but call the comparison function "
                "at every level: at the same N, find costs %s times std::map behind a mutex, and %s times glibc's "
                "tsearch, which also compares through a function pointer, and %s times `floor_map_callback`, "
                "std::map behind a mutex ordered by the same comparison called through a pointer, as the "
                "library's trees are. These programs link the library "
                "in. Where it is loaded as libmokadu.so and the comparison lies in the program, the same "
                "lookup code ran slower on this machine (measured apart from this run, at 1,000 keys: 35 ns "
                "against 23.5 ns linked in); with the comparison in a second shared library beside "
                "libmokadu.so it took 25 ns, so what costs is where the comparison's code lies, not the "
                "shared library. What a lookup loses is that call: a copy of the same lookup with the benchmark's "
                "comparison inlined, on the same tree of 1,000 keys, took 17-19 ns where the call through the "
                "function pointer took 23 and std::map behind a mutex 19.5-21 in the same program (measured "
                "apart from this run). What an insertion at 1,000 keys loses is its allocation: with the "
                "tree's nodes taken from glibc's malloc instead of base_malloc (measured apart from this run), "
                "an insertion took 58.6 ns, where ours took 121 and std::map behind a mutex 48-58. In runs "
                "of 1,000 calls of base_malloc(32), as a tree's insertions make, a call took 36 ns with "
                "nothing between the calls and 55 ns with ten unpredictable branches of other work before "
                "each, as the tree's descent and rebalancing are: the registry's insertion and the "
                "allocator's own tests then lose the predictions they have alone (a trial that started the "
                "registry's descent where the previous insertion ended won back 1.5 ns of it). Run to run, "
                "the ratios nearest their limits move with the machine more than with the code. In five "
                "full runs of the same tree code (2026-12-23, stamped 00:22, 00:48, 01:57, 02:22 and 03:50 "
                "UTC), removal at a million keys took 1,535, 1,854, 1,458, 1,635 and 1,451 ns against "
                "std::map behind a mutex's 1,669, 1,818, 1,503, 1,587 and 1,639 (0.92, 1.02, 0.97, 1.03 and "
                "0.89), and an allocation pair of 4,096 bytes among 1,000 live blocks 86.8 and 59.5 ns in "
                "the first two (the floor 60.6 and 62.0). A lookup at 1,000 keys took 24.3-24.4 ns in two runs of the day before "
                "(20:44 and 22:08 UTC) and 27.3-31.2 ns in the six since with the same lookup code "
                "(interleaved, the last build's took 0.99 of the first's); std::map's behind a mutex took "
                "22.2-33.5 ns across the eight." % (
                    ns, each("tree.insert_erase", "mokadu", "std_map_mutex"),
                    each("tree.insert_erase", "mokadu", "floor_map_registered"),
                    each("tree.find", "mokadu", "std_map_mutex"), each("tree.find", "mokadu", "tsearch"),
                    each("tree.find", "mokadu", "floor_map_callback")), ""]

    def list_notes(self):
        """The README's account of the list pairs and their floors in this
        run: on an empty list and on one holding 128 items."""
        v = lambda case, impl: self.get(case, (), impl)
        empty = [v("list.pair", i) for i in ("mokadu_queue", "mokadu_stack", "floor_alloc_2locks")]
        held = [v("list.pair_held", i) for i in ("mokadu_queue", "floor_fifo_2locks", "mokadu_stack",
                                                   "floor_lifo_2locks")]
        if None in empty or None in held:
            return []
        return ["### Queue and stack: a pair against its floor", "",
                "Each push takes its cell from `base_malloc` and each pop gives it back, so a push+pop pair "
                "costs at least an allocation pair and two lock pairs, which the floor rows measure with a "
                "pthread mutex. On an empty list a pair takes and gives back one cell address, again and "
                "again, in a registry of a few blocks, so the figure hangs on where that one address happens "
                "to sit: the queue took %s ns, the stack %s and their floor %s (%.2f and %.2f). On a list "
                "holding 128 items (`list.pair_held`) a queue's cells walk over 129 addresses, as the "
                "allocator's own pairs do, and a stack's pair reuses the cell on top of 128 others; each "
                "floor keeps and releases its cells the same way. There the queue took %s ns against %s "
                "(%.2f) and the stack %s against %s (%.2f)%s. The targets above use these held pairs." % (
                    fmt(empty[0]), fmt(empty[1]), fmt(empty[2]), empty[0] / empty[2], empty[1] / empty[2],
                    fmt(held[0]), fmt(held[1]), held[0] / held[1], fmt(held[2]), fmt(held[3]),
                    held[2] / held[3],
                    ": what the lists add to the allocation pair costs less than the floor's two pthread lock "
                    "pairs, as their own lock pairs are inline atomic operations"
                    if held[0] < held[1] and held[2] < held[3] else ""), ""]

    def alloc_ratios(self):
        lines = []
        for (case, args) in self.order:
            if case != "alloc.pair":
                continue
            mine = self.get(case, args, "mokadu")
            cells = []
            for peer in ("glibc", "mimalloc", "jemalloc", "tcmalloc"):
                v = self.get(case, args, peer)
                cells.append("%.2f" % (mine / v) if mine and v else "-")
            lines.append("| %s | %s |" % (args_text(args), " | ".join(cells)))
        if not lines:
            return ""
        return "\n".join(["| alloc pair | × glibc | × mimalloc | × jemalloc | × tcmalloc |",
                          "|---|---|---|---|---|"] + lines) + "\n"


# ---- the Python package (bench/xdata_python.py) ----
def python_bench(work, pin, opt, env, log):
    """Runs the Python package's benchmark with Debian's interpreter, which
    sees python3-msgpack and python3-cbor2."""
    if opt.filter and not re.search(opt.filter, "xdata_python"):
        return []
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    out = os.path.join(work, "xdata_python.json")
    cmd = [python, os.path.join(HERE, "xdata_python.py"), "--out", out]
    cmd += ["--quick"] if opt.quick else []
    cmd += ["--repetitions=%d" % opt.repetitions] if opt.repetitions else []
    run(pin + cmd, env, log)
    return collect(out)


def chart(res, png, workdir):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no chart", file=sys.stderr)
        return False
    panels = []

    def series(case, xarg, fixed):
        data = {}
        for (c, args), rows in res.tables.items():
            if c != case:
                continue
            d = dict(x.split(":") for x in args)
            if any(d.get(k) != v for k, v in fixed.items()) or xarg not in d:
                continue
            for impl, r in rows.items():
                data.setdefault(impl, []).append((int(d[xarg]), r["value"]))
        return data

    for case, title in (("tree.insert", "tree insert"), ("tree.find", "tree find"),
                        ("tree.delete", "tree delete"), ("tree.walk", "tree walk")):
        panels.append((title + " (ns/op vs N)", series(case, "n", {}), "N"))
    panels.append(("alloc pair, 64 B (ns/op vs live blocks)", series("alloc.pair", "live", {"size": "64"}),
                   "live blocks"))
    panels.append(("alloc pair, 64 B, threads (ns/op of total)", series("alloc.threads", "threads", {}),
                   "threads"))
    panels.append(("own tree per thread, 1,000 keys (ns/op of total)", series("tree.own_threads", "threads", {}),
                   "threads"))
    script = ["set terminal pngcairo size 1800,900 font ',9'", "set output '%s'" % png,
              "set multiplot layout 2,4", "set logscale xy", "set key top left font ',8'",
              "set grid"]
    for i, (title, data, xlabel) in enumerate(panels):
        if not data:
            continue
        plots = []
        for impl in sorted(data, key=lambda s: (kind(s) != "lib", s)):
            pts = sorted(data[impl])
            fn = os.path.join(workdir, "p%d_%s.dat" % (i, impl))
            with open(fn, "w") as f:
                f.writelines("%d %g\n" % p for p in pts)
            width = 3 if kind(impl) == "lib" else 1
            dash = " dt 2" if kind(impl) == "floor" else ""
            plots.append("'%s' using 1:2 with linespoints lw %d%s title '%s'" % (fn, width, dash,
                                                                                impl.replace("_", "\\_")))
        script += ["set title '%s'" % title, "set xlabel '%s'" % xlabel, "plot " + ", ".join(plots)]
    script.append("unset multiplot")
    gp = os.path.join(workdir, "chart.gp")
    with open(gp, "w") as f:
        f.write("\n".join(script) + "\n")
    subprocess.run(["gnuplot", gp], check=True)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    ap.add_argument("--quick", action="store_true", help="short runs, smaller N, no repetitions")
    ap.add_argument("--repetitions", type=int, default=None)
    ap.add_argument("--min-time", type=float, default=None)
    ap.add_argument("--filter", default=None, help="only programs whose name matches")
    ap.add_argument("--cpus", default=None, help="pin every program to these CPUs (taskset -c)")
    ap.add_argument("--single-cpu", default=None,
                    help="run the single-threaded cases on this one CPU (the threaded ones on --cpus), so that "
                    "a case and the rows it is compared with share a core")
    ap.add_argument("--out", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--chart", default=os.path.join(HERE, "results.png"))
    ap.add_argument("--readme", default=None, help="also write the README's Performance section here")
    ap.add_argument("--from-json", nargs="*", help="report on the JSON files of an earlier run instead of running")
    opt = ap.parse_args()
    reps = opt.repetitions or (1 if opt.quick else 5)
    min_time = opt.min_time or (0.02 if opt.quick else 0.2)
    bindir = os.path.join(opt.build, "bench")
    env = dict(os.environ, MOKADU_BENCH_QUICK="1" if opt.quick else "0")
    pin = ["taskset", "-c", opt.cpus] if opt.cpus else []
    # On a shared machine one core can run at half the speed of another for
    # minutes, so a ratio is only sound between cases that ran on one core.
    pin_one = ["taskset", "-c", opt.single_cpu] if opt.single_cpu else pin
    work = tempfile.mkdtemp(prefix="mokadu-bench-")
    records = []
    if opt.from_json:
        for path in opt.from_json:
            records += collect(path)
    else:
        progs = sorted(p for p in os.listdir(bindir) if p.startswith("bench_") and
                       os.access(os.path.join(bindir, p), os.X_OK))
        if opt.filter:
            progs = [p for p in progs if re.search(opt.filter, p)]
        common = ["--benchmark_repetitions=%d" % reps, "--benchmark_min_time=%g" % min_time]
        if reps > 1:
            # Repetitions in random order across a program's cases: a slow
            # spell of the machine then costs a few repetitions of many cases,
            # which their medians pass over, not every repetition of one case.
            common += ["--benchmark_report_aggregates_only=true", "--benchmark_enable_random_interleaving=true"]
        with open(os.path.join(work, "console.log"), "w") as log:
            for prog in progs:
                exe = os.path.join(bindir, prog)
                if prog in ("bench_footprint", "bench_soak"):
                    # Memory cases: one process per case, so that each starts
                    # from a fresh heap whatever ran before it.
                    names = subprocess.run([exe, "--benchmark_list_tests"], capture_output=True, text=True,
                                           check=True).stdout.split()
                    for i, name in enumerate(names):
                        out = os.path.join(work, "%s_%d.json" % (prog, i))
                        run(pin_one + [exe, "--benchmark_filter=^%s$" % re.escape(name), "--benchmark_out=" + out,
                                       "--benchmark_out_format=json"], env, log)
                        records += collect(out)
                    continue
                if not opt.single_cpu:
                    out = os.path.join(work, prog + ".json")
                    run(pin + [exe, "--benchmark_out=" + out, "--benchmark_out_format=json"] + common, env, log)
                    records += collect(out)
                    continue
                # The single-threaded cases on the one CPU, then the threaded ones on --cpus.
                for part, cpus, flt in (("single", pin_one, "-" + THREADED), ("threads", pin, THREADED)):
                    listed = subprocess.run([exe, "--benchmark_list_tests", "--benchmark_filter=" + flt],
                                            capture_output=True, text=True, env=env).stdout.split()
                    if not listed:
                        continue
                    out = os.path.join(work, "%s_%s.json" % (prog, part))
                    run(cpus + [exe, "--benchmark_filter=" + flt, "--benchmark_out=" + out,
                                "--benchmark_out_format=json"] + common, env, log)
                    records += collect(out)
            records += python_bench(work, pin_one, opt, env, log)
        print("raw output and JSON in " + work, file=sys.stderr)
    res = Results(records)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mode = "quick run" if opt.quick else "full run"
    setting = ("%s, %s. Machine: %s. Compiler: %s, Release (-O3). Each cell is the median of %d repetition%s "
               "of at least %gs (a million-key tree case: one pass)%s%s." % (
                   mode, now, machine(), compiler(opt.build), reps, "s" if reps > 1 else "", min_time,
                   ", repetitions in random order across each program's cases" if reps > 1 else "",
                   ("; single-threaded cases pinned to CPU %s, threaded ones to CPUs %s" % (
                       opt.single_cpu, opt.cpus or "any") if opt.single_cpu else
                    "; pinned to CPUs " + opt.cpus if opt.cpus else "")))
    if opt.from_json:
        meta = os.path.join(os.path.dirname(os.path.abspath(opt.from_json[0])), "setting.txt")
        if os.path.exists(meta):
            with open(meta) as f:
                setting = f.read().strip()
    else:
        with open(os.path.join(work, "setting.txt"), "w") as f:
            f.write(setting + "\n")
    text = ["# Benchmark results", "", setting,
            "", "Rows: **mokadu** (this library), its peers, and `floor_` rows, the design's own lower bounds "
            "measured in the same run. Ratios are against the fastest peer and the floor; below 1.00 is faster.",
            "Threaded cases give ns per operation of the total throughput (wall time over all operations).",
            "Memory cases give bytes per live item (growth of the resident set).",
            "Google Benchmark's warning \"Library was built as DEBUG\" concerns Debian's build of the benchmark "
            "library itself, not the code measured.", ""]
    t = res.targets()
    if t:
        text += ["## Targets", "", t]
    a = res.alloc_ratios()
    if a:
        text += ["## Allocator against the general-purpose allocators", "", a]
    text += ["## Chart", "", "![tree and allocator cases against N](%s)" % os.path.basename(opt.chart), ""]
    text += ["## Cases", ""]
    for key in res.order:
        text.append(res.table(key))
    with open(opt.out, "w") as f:
        f.write("\n".join(text))
    if opt.readme:
        summary = ["## Performance", "",
                   "`make bench` (or `bash scripts/mokadu.sh bench [--quick] [--cpus LIST] [--single-cpu CPU]`) builds the benchmarks "
                   "in Release, runs every case beside its peers and the design's floors, and writes "
                   "[bench/results.md](bench/results.md) and the chart below. Last run: " + setting, "",
                   t, "![tree and allocator cases against N](bench/%s)" % os.path.basename(opt.chart), ""]
        summary += res.tree_notes()
        summary += res.allocator_notes()
        summary += res.record_notes()
        summary += res.list_notes()
        with open(opt.readme, "w") as f:
            f.write("\n".join(summary))
    try:
        chart(res, os.path.abspath(opt.chart), work)
    except subprocess.CalledProcessError as e:
        print("gnuplot failed: %s" % e, file=sys.stderr)
    print("wrote %s and %s" % (opt.out, opt.chart), file=sys.stderr)


if __name__ == "__main__":
    main()
