#!/usr/bin/env python3
"""Runs every benchmark program of a Release build and writes bench/results.md
(one table per case: the library's rows, each peer and the design's floors,
in ns per operation, with ratios against the best peer and the floor), a
summary of the performance targets, and a PNG chart drawn with gnuplot of the
tree and allocator cases against N.

Every bench_* program of the build and every other bench/*.py script runs.
Each names its cases "<case>/<impl>[/arg:value...]" and sets the counter
"ops" (operations per iteration); memory cases (memory.*, soak.*) set
"bytes_per_item" or resident-set counters instead and run one per process.
Nothing but the figures of the run it made is written.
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
THREADED = r"threads|2p2c|turns|fairness"
# Cases that measure the resident set, each run in a process of its own.
FRESH = r"(memory|soak)\."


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
        parts = [p for p in name.split("/")
                 if p not in ("real_time", "manual_time") and not p.startswith(("iterations:", "repeats:"))]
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
        if "slowdown" in b:
            rec["slowdown"] = b["slowdown"]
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
        # The allocator lock's bound: a worker beside one looping allocator
        # (the case's value is its 99th-percentile wait).
        r = self.tables.get(("alloc.fairness", ("loopers:1",)), {}).get("mokadu")
        if r is not None:
            rows.append("| alloc fairness beside 1 looper: p99 wait (ms) | %.3f | ≤ 2 | %s |" % (
                r["value"] / 1e6, "met" if r["value"] <= 2e6 else "**missed**"))
            if "slowdown" in r:
                rows.append("| alloc fairness beside 1 looper: slowdown | %.2f | ≤ 4 | %s |" % (
                    r["slowdown"], "met" if r["slowdown"] <= 4 else "**missed**"))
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
            elif case == "stream.records":
                # Records per second: the stream at least 2.2 times the best
                # peer's streaming decoder, and no slower than framing by hand.
                check("stream vs best peer streaming decoder", self.get(case, args, "mokadu"),
                      self.best_peer((case, args)), 1 / 2.2)
                check("stream vs hand framing with the reader", self.get(case, args, "mokadu"),
                      self.get(case, args, "mokadu_hand_framed"), 1.0)
            elif case == "stream.check_tool":
                r = self.tables[(case, args)].get("mokadu")
                if r is not None and r.get("bytes"):
                    gbs = r["bytes"] / r["value"]
                    rows.append("| xdata check --seq, GB/s | %.2f | ≥ 1.00 | %s |" % (
                        gbs, "met" if gbs >= 1.0 else "**missed**"))
            elif case in ("record.python_encode", "record.python_decode"):
                # The Python package against msgpack's own pure-Python code.
                where = " (%s)" % args_text(args) if args else ""
                check("python %s%s vs msgpack.fallback" % (case.split("_")[1], where),
                      self.get(case, args, "mokadu_py"), self.get(case, args, "msgpack_fallback"), 1.0)
                # Its compiled path against msgpack's C extension.
                check("python compiled %s%s vs msgpack C" % (case.split("_")[1], where),
                      self.get(case, args, "mokadu_c"), self.get(case, args, "msgpack_c"), 1.0)
            elif case in ("record.python_load_large", "record.python_load_large_peak"):
                check("python compiled %s vs msgpack C" % ("11 MB load, peak memory" if case.endswith("peak")
                                                            else "11 MB load"),
                      self.get(case, args, "mokadu_c"), self.get(case, args, "msgpack_c"), 1.0)
            elif case == "stream.python_iterate":
                check("python stream (pure) vs msgpack.fallback.Unpacker", self.get(case, args, "mokadu_py"),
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


# ---- Python programs (bench/*.py beside this one) ----
def python_bench(work, pin, opt, env, log):
    """Runs every Python benchmark in bench/ with Debian's interpreter, which
    sees python3-msgpack and python3-cbor2. Each takes --out FILE (Google
    Benchmark's JSON), --quick and --repetitions=N."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    records = []
    for script in sorted(f for f in os.listdir(HERE) if f.endswith(".py") and f != os.path.basename(__file__)):
        name = script[:-3]
        if opt.filter and not re.search(opt.filter, name):
            continue
        out = os.path.join(work, name + ".json")
        cmd = [python, os.path.join(HERE, script), "--out", out]
        cmd += ["--quick"] if opt.quick else []
        cmd += ["--repetitions=%d" % opt.repetitions] if opt.repetitions else []
        run(pin + cmd, env, log)
        records += collect(out)
    return records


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
                names = subprocess.run([exe, "--benchmark_list_tests"], capture_output=True, text=True,
                                       env=env, check=True).stdout.split()
                # Memory cases: one process per case, so that each starts
                # from a fresh heap whatever ran before it.
                fresh = [n for n in names if re.match(FRESH, n)]
                for i, name in enumerate(fresh):
                    out = os.path.join(work, "%s_%d.json" % (prog, i))
                    run(pin_one + [exe, "--benchmark_filter=^%s$" % re.escape(name), "--benchmark_out=" + out,
                                   "--benchmark_out_format=json"], env, log)
                    records += collect(out)
                rest = [n for n in names if n not in fresh]
                if opt.single_cpu:
                    # The single-threaded cases on the one CPU, then the threaded ones on --cpus.
                    parts = (("single", pin_one, [n for n in rest if not re.search(THREADED, n)]),
                             ("threads", pin, [n for n in rest if re.search(THREADED, n)]))
                else:
                    parts = (("all", pin, rest),)
                for part, cpus, group in parts:
                    if not group:
                        continue
                    out = os.path.join(work, "%s_%s.json" % (prog, part))
                    flt = "^(%s)$" % "|".join(re.escape(n) for n in group)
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
    try:
        chart(res, os.path.abspath(opt.chart), work)
    except subprocess.CalledProcessError as e:
        print("gnuplot failed: %s" % e, file=sys.stderr)
    print("wrote %s and %s" % (opt.out, opt.chart), file=sys.stderr)


if __name__ == "__main__":
    main()
