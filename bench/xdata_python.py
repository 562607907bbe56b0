#!/usr/bin/python3
"""The Python package beside msgpack (its pure-Python msgpack.fallback and its
C extension) and cbor2 (pure Python and C), in one run:

- encode and decode of the 20-item record of bench/xdata.cpp, and of a
  1,000-item record (four nested records of 249 items each);
- loading an 11 MB record of 65,025 nested records holding 3.3 million int8
  items, each implementation in a process of its own: the time, and the peak
  resident set the load adds over the input bytes, per item;
- iterating a stream of 10,000 copies of the 20-item record fed in 64 KiB
  chunks, every record decoded (mokadu.Stream beside msgpack's Unpacker).

mokadu_c is the package's compiled path (mokadu._native, built here by the
package's own backend into build/python/bench unless MOKADU_PACKAGE names a
built package), mokadu_py its pure-Python path, in the same process.

Encode turns the in-memory form (a mokadu.Record, the peers' dicts) into
bytes; decode turns the bytes back into it. Prints a table, or with --out
writes Google Benchmark's JSON form (ns per record, median of the
repetitions) for bench/report.py. Needs Debian's python3-msgpack and
python3-cbor2, and a C++ compiler with python3-dev for the compiled path.
"""
import argparse
import json
import os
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


def large_child(impl, path, repetitions):
    """In a fresh process: the peak resident set one load adds, then the
    median time of repetitions loads."""
    with open(path, "rb") as f:
        data = f.read()
    load = {"mokadu_c": mokadu.loads, "mokadu_py": _pure_loads,
            "msgpack_c": lambda b: msgpack.unpackb(b, strict_map_key=False)}[impl]
    if impl == "mokadu_c" and not mokadu.ACCELERATED:
        raise SystemExit("no compiled path")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter_ns()
    r = load(data)
    first = time.perf_counter_ns() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    del r
    times = [first]
    for _ in range(repetitions - 1):
        start = time.perf_counter_ns()
        r = load(data)
        times.append(time.perf_counter_ns() - start)
        del r
    print(json.dumps({"ns": statistics.median(times), "peak_kib": peak}))


def large_cases(repetitions, quick):
    impls = ["mokadu_c", "msgpack_c"] + ([] if quick else ["mokadu_py"])
    if not mokadu.ACCELERATED:
        impls.remove("mokadu_c")
    items = FANOUT * FANOUT * LEAF_ITEMS
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        sizes = {impl: large_input(impl, os.path.join(tmp, impl)) for impl in impls}
        results = {impl: [] for impl in impls}
        for _ in range(1 if quick else 3):  # interleaved processes: A B C A B C ...
            for impl in impls:
                run = subprocess.run([sys.executable, __file__, "--child", impl, os.path.join(tmp, impl),
                                      str(1 if impl == "mokadu_py" else repetitions)],
                                     capture_output=True, text=True, check=True)
                results[impl].append(json.loads(run.stdout))
        for impl in impls:
            ns = statistics.median(r["ns"] for r in results[impl])
            peak = statistics.median(r["peak_kib"] for r in results[impl]) * 1024
            out.append(("record.python_load_large", impl, ns, sizes[impl], None))
            out.append(("record.python_load_large_peak", impl, None, sizes[impl], peak / items))
    return out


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


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return large_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="write Google Benchmark JSON here")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repetitions", type=int, default=None)
    ap.add_argument("--min-time", type=float, default=None)
    opt = ap.parse_args()
    reps = opt.repetitions or (1 if opt.quick else 5)
    min_time = opt.min_time or (0.05 if opt.quick else 0.3)
    benches = []
    table = cases()
    # Repetitions interleaved across the implementations of each case: A B A B.
    by_case = {}
    for case, impl, args, fn, size in table:
        by_case.setdefault((case, args), []).append((impl, fn, size))
    for (case, args), impls in by_case.items():
        runs = {impl: [] for impl, _, _ in impls}
        counts = {}
        for _ in range(reps):
            for impl, fn, _ in impls:
                ns, n = measure(fn, min_time / reps, 1)
                runs[impl].append(ns)
                counts[impl] = n
        for impl, _, size in impls:
            ns = statistics.median(runs[impl])
            benches.append(entry(case, impl, args, ns, counts[impl], size))
            print("%-24s %-18s %-12s %12.0f ns %8d bytes" % (case, impl, ",".join(args), ns, size), file=sys.stderr)
    streams, copies = stream_cases()
    runs = {impl: [] for _, impl, _, _, _ in streams}
    for _ in range(reps):
        for case, impl, args, fn, size in streams:
            ns, n = measure(fn, min_time / reps, 1)
            runs[impl].append(ns / copies)
    for case, impl, args, fn, size in streams:
        ns = statistics.median(runs[impl])
        benches.append(entry(case, impl, args, ns, copies, size))
        print("%-24s %-18s %-12s %12.0f ns %8d bytes per record" % (case, impl, "", ns, size), file=sys.stderr)
    for case, impl, ns, size, per_item in large_cases(max(reps, 3), opt.quick):
        benches.append(entry(case, impl, (), ns, 1, size, per_item))
        if per_item is None:
            print("%-24s %-18s %12.1f ms %8d bytes" % (case, impl, ns / 1e6, size), file=sys.stderr)
        else:
            print("%-24s %-18s %12.1f bytes per item at peak (%.0f MiB)"
                  % (case, impl, per_item, per_item * FANOUT * FANOUT * LEAF_ITEMS / 2 ** 20), file=sys.stderr)
    if opt.out:
        with open(opt.out, "w") as f:
            json.dump({"context": {"python": sys.version.split()[0], "accelerated": mokadu.ACCELERATED},
                       "benchmarks": benches}, f, indent=1)


if __name__ == "__main__":
    main()
