#!/usr/bin/python3
"""The Python package beside msgpack (its pure-Python msgpack.fallback and its
C extension) and cbor2 (pure Python and C), in one run:

- encode and decode of the 20-item record of bench/xdata.cpp, and of a
  1,000-item record (four nested records of 249 items each);
- loading an 11 MB record of 65,025 nested records holding 3.3 million int8
  items, in a child process of its own: the time, and the peak resident set
  the load adds over the input bytes, per item;
- iterating a stream of 10,000 copies of the 20-item record fed in 64 KiB
  chunks, every record decoded (mokadu.Stream beside msgpack's Unpacker).

mokadu_c is the package's compiled path (mokadu._native, built here by the
package's own backend into build/python/bench unless MOKADU_PACKAGE names a
built package), mokadu_py its pure-Python path, in the same process.

Encode turns the in-memory form (a mokadu.Record, the peers' dicts) into
bytes; decode turns the bytes back into it. --list names the cells,
--filter REGEX runs those that match (bench/report.py runs each in a process
of its own, a round at a time), and --out writes Google Benchmark's JSON
form (ns per record) for bench/report.py; --prepare builds the package once
and prints the environment that later runs reuse it with. Needs Debian's python3-msgpack and
python3-cbor2, and a C++ compiler with python3-dev for the compiled path.
"""
import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def package_dir():
    given = os.environ.get("MOKADU_PACKAGE")
    if given:
        return given
    out = os.path.join(TOP, "build", "python", "bench")
    built = subprocess.run([sys.executable, os.path.join(TOP, "python", "build_backend", "mokadu_build.py"),
                            "package", out], capture_output=True, text=True)
    if built.returncode != 0:
        sys.stderr.write(built.stderr)
        return os.path.join(TOP, "python")  # the pure path alone
    return out


if __name__ == "__main__" and "--child" not in sys.argv:
    os.environ["MOKADU_PACKAGE"] = package_dir()
sys.path.insert(0, os.environ.get("MOKADU_PACKAGE") or os.path.join(TOP, "python"))

import cbor2  # noqa: E402
import cbor2.decoder  # noqa: E402
import cbor2.encoder  # noqa: E402
import msgpack  # noqa: E402
import msgpack.fallback  # noqa: E402

import mokadu  # noqa: E402
from mokadu import Int8, Int16, Int32, Record, Time  # noqa: E402
from mokadu.codec import _pure_dumps, _pure_loads  # noqa: E402
from mokadu.stream import PureStream  # noqa: E402

SMALL = [0, 1, 7, 42, 99, 127]
WIDE = [-1, 100000, -2000000000, 2147483647]
WHEN = [1700000000, 1234567890]
TEXT = ["hello", "a string of 17 ch", "twenty-five characters...", "forty characters of text for the record"]
BUFFERS = [b"\x5a" * 100, b"\xa5" * 1000]
NESTED = [(3, 300, -30, "nested one", 1600000000), (4, 400, 40, "nested two", 1500000000)]


def native():
    """The record as plain Python values for the peers: keys 1..20."""
    values = SMALL + WIDE + WHEN + TEXT + BUFFERS
    doc = {k: v for k, v in enumerate(values, 1)}
    for k, (small, medium, wide, text, when) in enumerate(NESTED, len(values) + 1):
        doc[k] = {1: small, 2: medium, 3: wide, 4: text, 5: when}
    return doc


def record():
    """The same record as bench/xdata.cpp builds: keys 1..6 int8, 7..10
    int32, 11..12 times, 13..16 strings, 17..18 buffers, 19..20 nested."""
    values = [Int8(x) for x in SMALL] + [Int32(x) for x in WIDE] + [Time(x) for x in WHEN] + TEXT + BUFFERS
    r = Record({k: v for k, v in enumerate(values, 1)})
    for k, (small, medium, wide, text, when) in enumerate(NESTED, len(values) + 1):
        r[k] = Record({1: Int8(small), 2: Int16(medium), 3: Int32(wide), 4: text, 5: Time(when)})
    return r


# The 1,000-item record: four nested records of 249 items, a kind each in turn.
KINDS = [(Int8, lambda i: i % 256), (Int16, lambda i: i * 37 % 65536), (Int32, lambda i: i * 7919 - 10 ** 6),
         (str, lambda i: "text %d" % i), (Time, lambda i: 1600000000 + i)]


def thousand():
    r, doc = Record(), {}
    for k in range(1, 5):
        child, cdoc = Record(), {}
        for i in range(1, 250):
            cls, make = KINDS[i % len(KINDS)]
            child[i] = cls(make(i + k))
            cdoc[i] = make(i + k)
        r[k], doc[k] = child, cdoc
    return r, doc


def cases():
    out = []
    for args, (r, doc) in (((), (record(), native())), (("items:1000",), thousand())):
        fallback_packer = msgpack.fallback.Packer()
        c_packer = msgpack.Packer()
        enc = {
            "mokadu_c": lambda r=r: mokadu.dumps(r),
            "mokadu_py": lambda r=r: _pure_dumps(r),
            "msgpack_fallback": lambda d=doc: fallback_packer.pack(d),
            "msgpack_c": lambda d=doc: c_packer.pack(d),
            "cbor2_pure": lambda d=doc: cbor2.encoder.dumps(d),
            "cbor2_c": lambda d=doc: cbor2.dumps(d),
        }
        if not mokadu.ACCELERATED:
            del enc["mokadu_c"]
        data = {name: fn() for name, fn in enc.items()}
        dec = {
            "mokadu_c": (mokadu.loads, data.get("mokadu_c")),
            "mokadu_py": (_pure_loads, data["mokadu_py"]),
            "msgpack_fallback": (lambda b: msgpack.fallback.unpackb(b, strict_map_key=False),
                                 data["msgpack_fallback"]),
            "msgpack_c": (lambda b: msgpack.unpackb(b, strict_map_key=False), data["msgpack_c"]),
            "cbor2_pure": (cbor2.decoder.loads, data["cbor2_pure"]),
            "cbor2_c": (cbor2.loads, data["cbor2_c"]),
        }
        if not mokadu.ACCELERATED:
            del dec["mokadu_c"]
        assert data["mokadu_py"] == data.get("mokadu_c", data["mokadu_py"])
        for name, (fn, b) in dec.items():
            assert fn(b) == (r if name.startswith("mokadu") else doc), name
        out += [("record.python_encode", name, args, fn, len(data[name])) for name, fn in enc.items()]
        out += [("record.python_decode", name, args, (lambda f=fn, b=b: f(b)), len(b))
                for name, (fn, b) in dec.items()]
    return out


def stream_cases(copies=10000, chunk=1 << 16):
    """Iterating a stream of copies of the 20-item record fed in chunks: the
    whole stream per call (reported per record)."""
    one = mokadu.dumps(record())
    doc = native()
    packed = msgpack.packb(doc)
    mine = [one * copies]
    peer = [packed * copies]
    chunks = lambda data: [data[i:i + chunk] for i in range(0, len(data), chunk)]
    ours, theirs = chunks(mine[0]), chunks(peer[0])

    def run_ours(cls):
        def go():
            s = cls()
            n = 0
            for c in ours:
                s.feed(c)
                for _ in s:
                    n += 1
            assert n == copies
        return go

    def run_theirs(cls):
        def go():
            u = cls(strict_map_key=False)
            n = 0
            for c in theirs:
                u.feed(c)
                for _ in u:
                    n += 1
            assert n == copies
        return go

    out = [("stream.python_iterate", "mokadu_py", (), run_ours(PureStream), len(one))]
    if mokadu.ACCELERATED:
        out.append(("stream.python_iterate", "mokadu_c", (), run_ours(mokadu.Stream), len(one)))
    out += [("stream.python_iterate", "msgpack_fallback", (), run_theirs(msgpack.fallback.Unpacker), len(packed)),
            ("stream.python_iterate", "msgpack_c", (), run_theirs(msgpack.Unpacker), len(packed))]
    return out, copies


# ---- the large record, a process each ----
FANOUT = 255      # children of the outermost record, and of each child
LEAF_ITEMS = 51   # int8 items in each of the 255 x 255 = 65,025 innermost records


def large_input(impl, path):
    if impl.startswith("mokadu"):
        leaf = mokadu.dumps(Record({k: Int8(k) for k in range(1, LEAF_ITEMS + 1)}))
        inner = b"".join(bytes((k, 7)) + leaf for k in range(1, FANOUT + 1))
        child = (0x10203040).to_bytes(4, "big") + (8 + len(inner)).to_bytes(4, "big") + inner
        body = b"".join(bytes((k, 7)) + child for k in range(1, FANOUT + 1))
        data = (0x10203040).to_bytes(4, "big") + (8 + len(body)).to_bytes(4, "big") + body
    else:
        leaf = {k: k for k in range(1, LEAF_ITEMS + 1)}
        doc = {k: {j: leaf for j in range(1, FANOUT + 1)} for k in range(1, FANOUT + 1)}
        data = msgpack.packb(doc)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def high_water_kib():
    """This process's peak resident set (VmHWM). Not ru_maxrss: across exec
    that keeps the high-water mark of the process that started this one."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def large_child(impl, path, repetitions):
    """In a fresh process: the peak resident set one load adds, then the
    median time of repetitions loads."""
    with open(path, "rb") as f:
        data = f.read()
    load = {"mokadu_c": mokadu.loads, "mokadu_py": _pure_loads,
            "msgpack_c": lambda b: msgpack.unpackb(b, strict_map_key=False)}[impl]
    if impl == "mokadu_c" and not mokadu.ACCELERATED:
        raise SystemExit("no compiled path")
    before = high_water_kib()
    start = time.perf_counter_ns()
    r = load(data)
    first = time.perf_counter_ns() - start
    peak = high_water_kib() - before
    del r
    times = [first]
    for _ in range(repetitions - 1):
        start = time.perf_counter_ns()
        r = load(data)
        times.append(time.perf_counter_ns() - start)
        del r
    print(json.dumps({"ns": statistics.median(times), "peak_kib": peak}))


def large_impls(quick):
    impls = ["mokadu_c", "msgpack_c"] + ([] if quick else ["mokadu_py"])
    return [i for i in impls if i != "mokadu_c" or mokadu.ACCELERATED]


def large_case(impl, repetitions):
    """The load of the large record by impl, in a child process of its own:
    its time (median of repetitions loads) and the peak extra memory."""
    items = FANOUT * FANOUT * LEAF_ITEMS
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, impl)
        size = large_input(impl, path)
        run = subprocess.run([sys.executable, __file__, "--child", impl, path,
                              str(1 if impl == "mokadu_py" else repetitions)],
                             capture_output=True, text=True, check=True)
    got = json.loads(run.stdout)
    return [("record.python_load_large", impl, got["ns"], size, None),
            ("record.python_load_large_peak", impl, None, size, got["peak_kib"] * 1024 / items)]


def measure(fn, min_time, repetitions):
    """Median ns per call over repetitions, each of at least min_time."""
    n = 1
    while True:
        start = time.perf_counter_ns()
        for _ in range(n):
            fn()
        spent = time.perf_counter_ns() - start
        if spent >= min_time * 1e9 * 0.5:
            break
        n *= 2
    n = max(1, int(n * min_time * 1e9 / max(spent, 1)))
    runs = []
    for _ in range(repetitions):
        start = time.perf_counter_ns()
        for _ in range(n):
            fn()
        runs.append((time.perf_counter_ns() - start) / n)
    return statistics.median(runs), n


def entry(case, impl, args, ns, n, size, per_item=None):
    name = "/".join((case, impl) + tuple(args))
    b = {"name": name, "run_name": name, "run_type": "iteration", "iterations": n, "real_time": ns or 0,
         "cpu_time": ns or 0, "time_unit": "ns", "bytes": size}
    if per_item is not None:
        b["bytes_per_item"] = per_item
    return b


def table(quick):
    """Every cell: name -> (case, impl, args, run) where run(min_time) gives
    the entries it measured."""
    cells = {}

    def timed(case, impl, args, fn, size, per=1):
        def run(min_time):
            ns, n = measure(fn, min_time, 1)
            return [entry(case, impl, args, ns / per, n, size)]
        cells["/".join((case, impl) + tuple(args))] = run

    for case, impl, args, fn, size in cases():
        timed(case, impl, args, fn, size)
    streams, copies = stream_cases()
    for case, impl, args, fn, size in streams:
        timed(case, impl, args, fn, size, copies)
    for impl in large_impls(quick):
        cells["record.python_load_large/" + impl] = lambda min_time, impl=impl: [
            entry(case, impl, (), ns, 1, size, per_item)
            for case, impl, ns, size, per_item in large_case(impl, 1 if quick else 3)]
    return cells


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return large_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prepare", action="store_true", help="build the package once; print its environment")
    ap.add_argument("--list", action="store_true", help="print the cells' names")
    ap.add_argument("--filter", default=None, help="run only the cells whose name matches")
    ap.add_argument("--out", help="write Google Benchmark JSON here")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--min-time", type=float, default=None)
    opt = ap.parse_args()
    opt.quick = opt.quick or os.environ.get("MOKADU_BENCH_QUICK", "0") not in ("", "0")
    if opt.prepare:
        print("MOKADU_PACKAGE=" + os.environ["MOKADU_PACKAGE"])
        return
    cells = table(opt.quick)
    if opt.list:
        print("\n".join(cells))
        return
    min_time = opt.min_time or (0.05 if opt.quick else 0.3)
    benches = []
    for name, run in cells.items():
        if opt.filter and not re.search(opt.filter, name):
            continue
        for b in run(min_time):
            benches.append(b)
            if "bytes_per_item" in b:
                print("%-48s %12.1f bytes per item" % (b["name"], b["bytes_per_item"]), file=sys.stderr)
            else:
                print("%-48s %12.0f ns" % (b["name"], b["real_time"]), file=sys.stderr)
    if opt.out:
        with open(opt.out, "w") as f:
            json.dump({"context": {"python": sys.version.split()[0], "accelerated": mokadu.ACCELERATED},
                       "benchmarks": benches}, f, indent=1)


if __name__ == "__main__":
    main()
