#!/usr/bin/python3
"""The Python package's encode and decode of the 20-item record of
bench/xdata.cpp, beside msgpack (its pure-Python msgpack.fallback and its C
extension) and cbor2 (pure Python and C), in one run.

Encode turns the in-memory form (a mokadu.Record, the peers' dicts) into
bytes; decode turns the bytes back into it. Prints a table, or with --out
writes Google Benchmark's JSON form (case "record.python_encode" and
"record.python_decode", ns per record, median of the repetitions) for
bench/report.py. Needs Debian's python3-msgpack and python3-cbor2.
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import cbor2  # noqa: E402
import cbor2.decoder  # noqa: E402
import cbor2.encoder  # noqa: E402
import msgpack  # noqa: E402
import msgpack.fallback  # noqa: E402

import mokadu  # noqa: E402
from mokadu import Int8, Int16, Int32, Record, Time  # noqa: E402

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


def cases():
    r, doc = record(), native()
    fallback_packer = msgpack.fallback.Packer()
    c_packer = msgpack.Packer()
    enc = {
        "mokadu_py": lambda: mokadu.dumps(r),
        "msgpack_fallback": lambda: fallback_packer.pack(doc),
        "msgpack_c": lambda: c_packer.pack(doc),
        "cbor2_pure": lambda: cbor2.encoder.dumps(doc),
        "cbor2_c": lambda: cbor2.dumps(doc),
    }
    data = {name: fn() for name, fn in enc.items()}
    dec = {
        "mokadu_py": (mokadu.loads, data["mokadu_py"]),
        "msgpack_fallback": (lambda b: msgpack.fallback.unpackb(b, strict_map_key=False), data["msgpack_fallback"]),
        "msgpack_c": (lambda b: msgpack.unpackb(b, strict_map_key=False), data["msgpack_c"]),
        "cbor2_pure": (cbor2.decoder.loads, data["cbor2_pure"]),
        "cbor2_c": (cbor2.loads, data["cbor2_c"]),
    }
    assert mokadu.loads(data["mokadu_py"]) == r
    for name, (fn, b) in dec.items():
        if name != "mokadu_py":
            assert fn(b) == doc, name
    out = [("record.python_encode", name, fn, len(data[name])) for name, fn in enc.items()]
    out += [("record.python_decode", name, (lambda f=fn, b=b: f(b)), len(b)) for name, (fn, b) in dec.items()]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="write Google Benchmark JSON here")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repetitions", type=int, default=None)
    ap.add_argument("--min-time", type=float, default=None)
    opt = ap.parse_args()
    reps = opt.repetitions or (1 if opt.quick else 5)
    min_time = opt.min_time or (0.05 if opt.quick else 0.3)
    benches = []
    for case, impl, fn, size in cases():
        ns, n = measure(fn, min_time, reps)
        benches.append({"name": "%s/%s" % (case, impl), "run_name": "%s/%s" % (case, impl),
                        "run_type": "iteration", "iterations": n, "real_time": ns, "cpu_time": ns,
                        "time_unit": "ns", "bytes": size})
        print("%-22s %-18s %10.0f ns %6d bytes" % (case, impl, ns, size), file=sys.stderr)
    if opt.out:
        with open(opt.out, "w") as f:
            json.dump({"context": {"python": sys.version.split()[0]}, "benchmarks": benches}, f, indent=1)


if __name__ == "__main__":
    main()
