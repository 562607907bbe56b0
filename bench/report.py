#!/usr/bin/env python3
"""Runs every benchmark program of a Release build and writes bench/results.md
(one table per case: the library's rows, each peer, the floors and the
references, in ns per operation, with the spread over the rounds and ratios
against the best peer and the floor), the targets with their ratios, and a
PNG chart drawn with gnuplot of the tree and allocator cases against N.

Every bench_* program of the build and every other bench/*.py script runs.
Each names its cases "<case>/<impl>[/arg:value...]" and sets the counter
"ops" (operations per iteration); memory cases set "bytes_per_item" or
resident-set counters ("rss_*") instead.

How it measures: every cell (a case, one implementation, one set of
arguments) runs in a process of its own, so that each implementation starts
on a fresh heap whatever ran before it. The cells of a case run one after
the other, and the whole set again in each round with the order of the
implementations rotated (A B C, B C A, C A B, ...); a cell's figure is the
median of its rounds, beside their spread. Single-threaded cases run pinned
to one CPU (the last one this process may use, unless --single-cpu names
another), threaded ones on every CPU (unless --cpus names a set). Every
process runs with transparent huge pages disabled (PR_SET_THP_DISABLE), so
that no implementation gets huge pages: not the library, which asks for
them, nor a peer. Nothing but the figures of the run it made is written.
"""
import argparse
import ctypes
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Cases that run several threads: on the full machine (or --cpus).
THREADED = r"threads|2p2c|turns|fairness"
# Cases that run once, in the first round only (long single passes).
ONCE = r"^soak\."
PR_SET_THP_DISABLE = 41


def kind(impl):
    if impl.startswith("mokadu"):
        return "lib"
    if impl.startswith("floor_"):
        return "floor"
    if impl.startswith("ref_"):
        return "ref"
    return "peer"


def split_name(name):
    """(case, impl, args) of a benchmark's name, or None."""
    parts = [p for p in name.split("/")
             if p not in ("real_time", "manual_time") and not p.startswith(("iterations:", "repeats:"))]
    if len(parts) < 2:
        return None
    return parts[0], parts[1], tuple(parts[2:])


def collect(path):
    """The records of one process's Google Benchmark JSON output."""
    with open(path) as f:
        data = json.load(f)
    out = []
    for b in data.get("benchmarks", []):
        if b.get("error_occurred") or b.get("run_type", "iteration") != "iteration":
            continue
        cell = split_name(b.get("run_name", b["name"]))
        if cell is None:
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rec = {"case": cell[0], "impl": cell[1], "args": list(cell[2]), "counters": {}}
        if "bytes_per_item" in b:
            rec["value"], rec["unit"] = b["bytes_per_item"], "bytes/item"
        else:
            rec["value"], rec["unit"] = b["real_time"] * scale / (b.get("ops") or 1.0), "ns/op"
        for k, v in b.items():
            if isinstance(v, (int, float)) and (k in ("bytes", "blocks", "slowdown", "median_wait_us")
                                                or k.startswith(("rss_", "blocks_"))):
                rec["counters"][k] = v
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


# ---- running ----
_libc = ctypes.CDLL(None, use_errno=True)


def no_huge_pages():
    """In the child before exec: no transparent huge pages for this process
    and what it runs (the flag is inherited across fork and exec)."""
    _libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)


def huge_pages_off():
    """True when a child started as the benchmarks are has huge pages off."""
    try:
        out = subprocess.run(["cat", "/proc/self/status"], capture_output=True, text=True,
                             preexec_fn=no_huge_pages).stdout
    except OSError:
        return False
    return any(l.split() == ["THP_enabled:", "0"] for l in out.splitlines())


class Program:
    """One benchmark program: a bench_* executable, or a bench/*.py script
    speaking the same flags' meaning (--list, --filter, --out)."""

    def __init__(self, name, cmd, python):
        self.name, self.cmd, self.python = name, cmd, python

    def list(self, env):
        flag = ["--list"] if self.python else ["--benchmark_list_tests"]
        out = subprocess.run(self.cmd + flag, capture_output=True, text=True, env=env, check=True).stdout
        return [n for n in out.split() if split_name(n) is not None]

    def command(self, name, out, min_time, quick):
        flt = "^%s$" % re.escape(name)
        if self.python:
            return self.cmd + ["--filter", flt, "--out", out, "--min-time", "%g" % min_time] + \
                (["--quick"] if quick else [])
        return self.cmd + ["--benchmark_filter=" + flt, "--benchmark_out=" + out, "--benchmark_out_format=json",
                           "--benchmark_repetitions=1", "--benchmark_min_time=%g" % min_time]


def programs(opt, env):
    bindir = os.path.join(opt.build, "bench")
    progs = [Program(p, [os.path.join(bindir, p)], False) for p in sorted(os.listdir(bindir))
             if p.startswith("bench_") and os.access(os.path.join(bindir, p), os.X_OK)]
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    for script in sorted(f for f in os.listdir(HERE) if f.endswith(".py") and f != os.path.basename(__file__)):
        progs.append(Program(script[:-3], [python, os.path.join(HERE, script)], True))
    if opt.filter:
        progs = [p for p in progs if re.search(opt.filter, p.name)]
    return progs


LIBRARY_SYMBOL = re.compile(r"^(avl_|base_|_base_xdata_|queue_|stack_)")


def linked_shared(progs, env):
    """Checks that every program with library rows loads libmokadu.so and
    defines none of the library's functions itself; the names of those that
    do not, or None when none has library rows."""
    checked, wrong = 0, []
    for prog in progs:
        if prog.python or not any(split_name(n)[1].startswith("mokadu") for n in prog.list(env)):
            continue
        checked += 1
        ldd = subprocess.run(["ldd", prog.cmd[0]], capture_output=True, text=True).stdout
        nm = subprocess.run(["nm", "--defined-only", "--format=posix", prog.cmd[0]], capture_output=True,
                            text=True).stdout
        own = [l.split()[0] for l in nm.splitlines() if l.split() and LIBRARY_SYMBOL.match(l.split()[0])]
        if "libmokadu.so" not in ldd or own:
            wrong.append(prog.name)
    return wrong if checked else None


def prepare_python(prog, env, log):
    """A Python program may build what it needs once (--prepare prints
    NAME=VALUE lines for the environment of its runs)."""
    out = subprocess.run(prog.cmd + ["--prepare"], capture_output=True, text=True, env=env)
    log.write(out.stderr)
    for line in out.stdout.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            env[k] = v


def measure(opt, work):
    env = dict(os.environ, MOKADU_BENCH_QUICK="1" if opt.quick else "0")
    allowed = sorted(os.sched_getaffinity(0))
    single = opt.single_cpu if opt.single_cpu is not None else str(allowed[-1])
    pin_one = ["taskset", "-c", single]
    pin_threads = ["taskset", "-c", opt.cpus] if opt.cpus else []
    log = open(os.path.join(work, "console.log"), "w")
    # Cells grouped by case and arguments, across programs: [(program, name, impl)].
    groups, order = {}, []
    progs = programs(opt, env)
    not_shared = linked_shared(progs, env)
    for prog in progs:
        if prog.python:
            prepare_python(prog, env, log)
        for name in prog.list(env):
            case, impl, args = split_name(name)
            if opt.cases and not re.search(opt.cases, name):
                continue
            key = (case, args)
            if key not in groups:
                groups[key] = []
                order.append(key)
            groups[key].append((prog, name, impl))
    records, failed = [], []
    count = 0
    started = time.monotonic()
    for rnd in range(opt.rounds):
        for key in order:
            cells = groups[key]
            if rnd > 0 and re.search(ONCE, key[0]):
                continue
            shift = rnd % len(cells)
            for prog, name, impl in cells[shift:] + cells[:shift]:
                out = os.path.join(work, "r%d_%d.json" % (rnd, count))
                count += 1
                pin = pin_threads if re.search(THREADED, name) else pin_one
                cmd = pin + prog.command(name, out, opt.min_time, opt.quick)
                print("+ " + " ".join(cmd), file=log, flush=True)
                run = subprocess.run(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, preexec_fn=no_huge_pages)
                got = collect(out) if run.returncode == 0 and os.path.exists(out) else []
                if not got:
                    failed.append("%s (round %d, status %d)" % (name, rnd + 1, run.returncode))
                for r in got:
                    r["round"] = rnd
                records += got
        print("round %d of %d done, %.0f s" % (rnd + 1, opt.rounds, time.monotonic() - started), file=sys.stderr)
    log.close()
    setting = {
        "mode": "quick run" if opt.quick else "full run",
        "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine(), "compiler": compiler(opt.build), "rounds": opt.rounds, "min_time": opt.min_time,
        "single_cpu": single, "cpus": opt.cpus or "all", "huge_pages_off": huge_pages_off(),
        "seconds": round(time.monotonic() - started), "failed": failed, "not_shared": not_shared,
    }
    return records, setting


# ---- the report ----
class Cell:
    def __init__(self, recs):
        vals = sorted(r["value"] for r in recs)
        self.value = statistics.median(vals)
        self.unit = recs[0]["unit"]
        self.n = len(vals)
        self.spread = (vals[-1] - vals[0]) / self.value if self.n > 1 and self.value else None
        keys = sorted({k for r in recs for k in r["counters"]})
        self.counters = {k: statistics.median(r["counters"][k] for r in recs if k in r["counters"]) for k in keys}


class Results:
    def __init__(self, records):
        self.tables = {}  # (case, args) -> {impl: Cell}
        self.order = []
        grouped = {}
        for r in records:
            key = (r["case"], tuple(r["args"]))
            if key not in grouped:
                grouped[key] = {}
                self.order.append(key)
            grouped[key].setdefault(r["impl"], []).append(r)
        for key, impls in grouped.items():
            self.tables[key] = {impl: Cell(recs) for impl, recs in impls.items()}

    def cell(self, case, args, impl):
        return self.tables.get((case, tuple(args)), {}).get(impl)

    def get(self, case, args, impl):
        c = self.cell(case, args, impl)
        return None if c is None else c.value

    def best_peer(self, key):
        peers = [(c.value, i) for i, c in self.tables[key].items() if kind(i) == "peer"]
        return min(peers) if peers else (None, None)

    def floor(self, key):
        floors = [(c.value, i) for i, c in self.tables[key].items() if kind(i) == "floor"]
        return min(floors) if floors else (None, None)

    def table(self, key):
        rows = self.tables[key]
        case, args = key
        unit = next(iter(rows.values())).unit
        best, _ = self.best_peer(key)
        floor, floor_name = self.floor(key)
        extras = []
        for name in ("bytes", "blocks"):
            if any(name in c.counters for c in rows.values()):
                extras.append(name)
        with_rss = any(k.startswith("rss_") for c in rows.values() for k in c.counters)
        head = ["", unit, "spread"] + (["× best peer"] if best else []) + (["× floor"] if floor else [])
        head += extras + (["resident set, MiB"] if with_rss else [])
        rank = {"lib": 0, "peer": 1, "floor": 2, "ref": 3}
        lines = ["### %s%s" % (case, " " + args_text(args) if args else ""), "",
                 "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        notes = []
        for impl, c in sorted(rows.items(), key=lambda kv: (rank[kind(kv[0])], kv[1].value)):
            name = "**%s**" % impl if kind(impl) == "lib" else impl
            cells = [name, fmt(c.value), "±%.0f%%" % (50 * c.spread) if c.spread is not None else ""]
            if best:
                cells.append("%.2f" % (c.value / best))
            if floor:
                # Only the library's own row is measured against its floor;
                # a floor measured slower than it is said to be so.
                if impl == "mokadu":
                    if c.value >= floor:
                        cells.append("%.2f" % (c.value / floor))
                    else:
                        cells.append("floor slower")
                        notes.append("%s (%s) measured slower than mokadu (%s) in this run: no bound here."
                                     % (floor_name, fmt(floor), fmt(c.value)))
                else:
                    cells.append("")
            for name_ in extras:
                cells.append("%.0f" % c.counters[name_] if name_ in c.counters else "")
            if with_rss:
                rss = ["%s %.1f" % (k[4:-4], v) if k.endswith("_mib") else "%s %.0f KiB" % (k[4:-4], v / 1024)
                       for k, v in c.counters.items() if k.startswith("rss_")]
                cells.append(", ".join(rss))
            lines.append("| " + " | ".join(cells) + " |")
        if any(k.startswith("blocks_") for c in rows.values() for k in c.counters):
            for impl, c in rows.items():
                per = sorted((int(k[7:]), v) for k, v in c.counters.items() if k.startswith("blocks_"))
                if per:
                    notes.append("%s: blocks by class, %s." % (impl, ", ".join("%d × %d B" % (v, s) for s, v in per)))
        return "\n".join(lines + ([""] + notes if notes else [])) + "\n"

    def targets(self):
        """Each target with its figure from this run, in groups."""
        groups = []

        def add(group, what, figure, limit, met, fmt_="%.2f"):
            if figure is None:
                return
            if not groups or groups[-1][0] != group:
                groups.append((group, []))
            text = fmt_ % figure
            state = "" if met is None else ("met" if met else "**missed**")
            groups[-1][1].append("| %s | %s | %s | %s |" % (what, text, limit, state))

        def ratio(group, what, mine, other, limit, at_least=False):
            if mine is None or other is None:
                return
            r = mine / other
            if limit is None:
                add(group, what, r, "no worse than before", None)
            else:
                add(group, what, r, ("≥ %.2f" if at_least else "≤ %.2f") % limit,
                    r >= limit if at_least else r <= limit)

        trees = "Trees, records and memory"
        for n, limit in ((1000, 0.9), (10000, 0.8), (100000, 0.8), (1000000, 0.8)):
            a = ("n:%d" % n,)
            ratio(trees, "tree find n=%d vs std_map_mutex" % n, self.get("tree.find", a, "mokadu"),
                  self.get("tree.find", a, "std_map_mutex"), limit)
        for case, word, limit in (("tree.insert", "insert", 1.25), ("tree.delete", "erase", 1.5)):
            for n in (1000, 100000, 1000000):
                a = ("n:%d" % n,)
                ratio(trees, "tree %s n=%d vs std_map_mutex" % (word, n), self.get(case, a, "mokadu"),
                      self.get(case, a, "std_map_mutex"), limit if n == 1000 else None)
        ratio(trees, "recover + destroy vs its floor (floor_recover_blocks)", self.get("record.decode", (), "mokadu"),
              self.get("record.decode", (), "floor_recover_blocks"), 1.15)
        ratio(trees, "recover + destroy vs libcbor's streaming decoder", self.get("record.decode", (), "mokadu"),
              self.get("record.decode", (), "cbor_stream"), 4.5)
        c = self.cell("memory.given_back", ("n:1000000",), "mokadu")
        if c is not None and "rss_kept_mib" in c.counters:
            k = c.counters["rss_kept_mib"]
            add(trees, "1,000,000-item tree built and erased: resident set kept, MiB", k, "≤ 4", k <= 4, "%.1f")
            add(trees, "rebuild of that tree, ns per item", c.value, "no worse than before", None, "%.0f")

        threads = "Threads"
        for loopers in (1, 2, 4):
            c = self.cell("alloc.fairness", ("loopers:%d" % loopers,), "mokadu")
            if c is None:
                continue
            one = loopers == 1
            add(threads, "alloc fairness beside %d looper%s: p99 wait, ms" % (loopers, "" if one else "s"),
                c.value / 1e6, "≤ 2" if one else "", c.value <= 2e6 if one else None, "%.3f")
            if "slowdown" in c.counters:
                s = c.counters["slowdown"]
                add(threads, "alloc fairness beside %d looper%s: slowdown" % (loopers, "" if one else "s"), s,
                    "≤ 4" if one else "", s <= 4 if one else None)
        one = self.get("tree.own_threads", ("threads:1",), "mokadu")
        for t in (2, 4, 8):
            mine = self.get("tree.own_threads", ("threads:%d" % t,), "mokadu")
            if mine is not None and one is not None:
                # ns per operation of the total: throughput ratio is one over n.
                if t == 2:
                    add(threads, "own-tree threads: throughput at 2 threads vs 1", one / mine, "", None)
                else:
                    ratio(threads, "own-tree threads: throughput at %d threads vs 1 (aim 1.0)" % t, one, mine, 0.5,
                          at_least=True)
        single = self.get("tree.own_threads", ("threads:8",), "mokadu_one_arena")
        mine = self.get("tree.own_threads", ("threads:8",), "mokadu")
        if single is not None and mine is not None:
            add(threads, "own-tree threads at 8: time with one arena for all vs an arena per thread",
                single / mine, "", None)
        turns = self.get("alloc.turns", (), "mokadu")
        turn = self.get("alloc.turns", (), "floor_turn_only")
        pair = self.get("alloc.pair", ("size:64", "live:1000"), "mokadu")
        if None not in (turns, turn, pair):
            ratio(threads, "strict turns vs the turn alone + one uncontended pair", turns, turn + pair, 2.0)
            # A turn alone moves one line between the cores; what a pair adds,
            # counted in turns, is about the lines it moves one after another.
            add(threads, "strict turns: what a pair adds, in turns alone", (turns - turn) / turn, "", None)
            three = self.get("alloc.turns", (), "floor_three_lines")
            if three is not None:
                add(threads, "strict turns: their floor (the turn and three lines moved one after another) "
                    "vs the turn alone + one uncontended pair", three / (turn + pair), "", None)

        streams = "Record streams"
        mine = self.get("stream.records", (), "mokadu")
        best, best_name = self.best_peer(("stream.records", ())) if ("stream.records", ()) in self.tables else (None, None)
        if mine is not None and best is not None:
            ratio(streams, "stream records/s vs the best peer's streaming decoder (%s)" % best_name, best, mine, 2.2,
                  at_least=True)
        ratio(streams, "stream vs framing by hand with the reader (time)", mine,
              self.get("stream.records", (), "mokadu_hand_framed"), 1.0)
        c = self.cell("stream.check_tool", (), "mokadu")
        if c is not None and c.counters.get("bytes"):
            gbs = c.counters["bytes"] / c.value
            add(streams, "xdata check --seq, GB/s on one core", gbs, "≥ 1.00", gbs >= 1.0)
        ratio(streams, "Python stream (pure) vs msgpack.fallback.Unpacker",
              self.get("stream.python_iterate", (), "mokadu_py"),
              self.get("stream.python_iterate", (), "msgpack_fallback"), 1.0)

        python = "Python"
        for args, what in (((), "20 items"), (("items:1000",), "1,000 items")):
            for case, verb in (("record.python_encode", "dumps"), ("record.python_decode", "loads")):
                ratio(python, "compiled %s, %s, vs msgpack C" % (verb, what), self.get(case, args, "mokadu_c"),
                      self.get(case, args, "msgpack_c"), 1.0)
        ratio(python, "compiled load of the 11 MB record vs msgpack C", self.get("record.python_load_large", (), "mokadu_c"),
              self.get("record.python_load_large", (), "msgpack_c"), 1.0)
        ratio(python, "its peak extra memory vs msgpack C", self.get("record.python_load_large_peak", (), "mokadu_c"),
              self.get("record.python_load_large_peak", (), "msgpack_c"), 1.0)
        for args, what in (((), "20 items"), (("items:1000",), "1,000 items")):
            for case, verb in (("record.python_encode", "dumps"), ("record.python_decode", "loads")):
                ratio(python, "pure %s, %s, vs msgpack.fallback" % (verb, what), self.get(case, args, "mokadu_py"),
                      self.get(case, args, "msgpack_fallback"), None)
        out = []
        for group, rows in groups:
            out += ["### " + group, "", "| target | figure | limit | |", "|---|---|---|---|"] + rows + [""]
        if out:
            out += ["The resident-set targets of the per-thread arenas, and the address space a thread "
                    "maps, are checked by tests (tests/memory/rss_test.cpp), not here.", ""]
        return "\n".join(out)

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


def setting_text(s):
    pins = "single-threaded cases pinned to CPU %s, threaded ones on %s" % (
        s["single_cpu"], "every CPU" if s["cpus"] == "all" else "CPUs " + s["cpus"])
    pages = ("transparent huge pages off for every implementation (PR_SET_THP_DISABLE)" if s["huge_pages_off"]
             else "transparent huge pages as the system gives them (disabling them failed)")
    shared = s.get("not_shared")
    linked = ("" if shared is None else
              " Every program with library rows loads libmokadu.so and defines none of its functions (ldd, nm)."
              if not shared else " NOT through libmokadu.so alone: %s." % ", ".join(shared))
    return ("%s, %s, %d s. Machine: %s. Compiler: %s, Release (-O3). Every cell is a process of its own, run "
            "in %d round%s with the implementations' order rotated each round; its figure is the median of the "
            "rounds, its spread half their range over the median (minimum time per process %gs; a million-key "
            "tree case and the memory cases: one pass). %s; %s.%s" % (
                s["mode"], s["when"], s["seconds"], s["machine"], s["compiler"], s["rounds"],
                "s" if s["rounds"] > 1 else "", s["min_time"], pins[0].upper() + pins[1:], pages, linked))


def report(records, setting, out, chart_path, work):
    res = Results(records)
    text = ["# Benchmark results", "", setting_text(setting), "",
            "Rows: **mokadu** (this library, through libmokadu.so), its peers, `floor_` rows (true lower bounds "
            "of the library's work) and `ref_` rows (references that do comparable but other work), all from "
            "this run. Ratios are against the fastest peer and, for the library's row, its floor; below 1.00 "
            "is faster.",
            "Threaded cases give ns per operation of the total throughput (wall time over all operations).",
            "Memory cases give bytes per live item (growth of the resident set).",
            "Google Benchmark's warning \"Library was built as DEBUG\" concerns Debian's build of the benchmark "
            "library itself, not the code measured.", ""]
    if setting.get("failed"):
        text += ["Cells that failed in this run: " + "; ".join(setting["failed"]) + ".", ""]
    t = res.targets()
    if t:
        text += ["## Targets", "", t]
    a = res.alloc_ratios()
    if a:
        text += ["## Allocator against the general-purpose allocators", "", a]
    text += ["## Chart", "", "![tree and allocator cases against N](%s)" % os.path.basename(chart_path), ""]
    text += ["## Cases", ""]
    for key in res.order:
        text.append(res.table(key))
    with open(out, "w") as f:
        f.write("\n".join(text))
    try:
        chart(res, os.path.abspath(chart_path), work)
    except subprocess.CalledProcessError as e:
        print("gnuplot failed: %s" % e, file=sys.stderr)
    print("wrote %s and %s" % (out, chart_path), file=sys.stderr)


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
            for impl, cell in rows.items():
                data.setdefault(impl, []).append((int(d[xarg]), cell.value))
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
            dash = " dt 2" if kind(impl) in ("floor", "ref") else ""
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
    ap.add_argument("--quick", action="store_true", help="shorter runs, smaller N, fewer rounds")
    ap.add_argument("--rounds", type=int, default=None, help="rounds of every cell (default 5, quick 3)")
    ap.add_argument("--min-time", type=float, default=None, help="minimum time per process, seconds")
    ap.add_argument("--filter", default=None, help="only programs whose name matches")
    ap.add_argument("--cases", default=None, help="only cells whose name matches")
    ap.add_argument("--cpus", default=None, help="run the threaded cases on these CPUs (taskset -c); default all")
    ap.add_argument("--single-cpu", default=None,
                    help="run the single-threaded cases on this one CPU; default the last one allowed")
    ap.add_argument("--out", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--chart", default=os.path.join(HERE, "results.png"))
    ap.add_argument("--from-json", default=None, help="report on the records.json of an earlier run instead")
    opt = ap.parse_args()
    opt.rounds = opt.rounds or (3 if opt.quick else 5)
    opt.min_time = opt.min_time or (0.02 if opt.quick else 0.1)
    work = tempfile.mkdtemp(prefix="mokadu-bench-")
    if opt.from_json:
        with open(opt.from_json) as f:
            saved = json.load(f)
        records, setting = saved["records"], saved["setting"]
    else:
        records, setting = measure(opt, work)
        with open(os.path.join(work, "records.json"), "w") as f:
            json.dump({"setting": setting, "records": records}, f)
        print("raw output and records.json in " + work, file=sys.stderr)
    report(records, setting, opt.out, opt.chart, work)


if __name__ == "__main__":
    main()
