"""Records back to back: Stream, iter_load, dump_all and `python3 -m mokadu
--seq`. Feeding a stream cut anywhere gives the records, the pending bytes
and the faults (reason, offset from the first byte fed) that feeding it
whole gives, and exactly what the library's stream gives."""
import io
import os
import struct
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import mokadu
from mokadu import DecodeError, Fault, Int8, Int32, Record, Stream, dump_all, dumps, iter_load, loads, to_json
from mokadu.stream import PureStream

from conftest import PACKAGE
from test_differential import records

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
KINDS = [PureStream] + ([Stream] if Stream is not PureStream else [])


def feed_all(cls, chunks, max_record=None):
    """Feeds chunks in turn, taking every whole record after each: the records,
    the fault (offset, reason) or None, pending bytes and position."""
    s = cls(max_record)
    got, fault = [], None
    for c in chunks:
        s.feed(c)
        if fault is None:
            try:
                got.extend(s)
            except DecodeError as e:
                fault = (e.offset, int(e.reason))
    return got, fault, s.pending, s.position


def cuts(draw, data):
    points = sorted(draw(st.lists(st.integers(0, len(data)), max_size=8)))
    return [data[a:b] for a, b in zip([0] + points, points + [len(data)])]


@st.composite
def streams(draw):
    """A few records back to back, perhaps broken somewhere, and cut anywhere."""
    parts = [dumps(draw(records()), exact=True)[:None] for _ in range(draw(st.integers(0, 4)))]
    parts = [p if not loads(p).trailing else p[:len(p) - len(loads(p).trailing)] for p in parts]
    data = bytearray(b"".join(parts))
    if data and draw(st.booleans()):
        at = draw(st.integers(0, len(data) - 1))
        data[at] = draw(st.integers(0, 255))
    if draw(st.booleans()):
        data += draw(st.binary(max_size=12))
    return bytes(data), cuts(draw, bytes(data))


@pytest.mark.parametrize("cls", KINDS, ids=lambda c: c.__module__)
@SETTINGS
@given(streams())
def test_any_cutting_gives_what_feeding_whole_gives(cls, case):
    data, chunks = case
    whole = feed_all(cls, [data])
    assert feed_all(cls, chunks) == whole
    if len(data) <= 64:
        assert feed_all(cls, [data[i:i + 1] for i in range(len(data))]) == whole
    records_, fault, pending, position = whole
    assert b"".join(dumps(r, exact=True) for r in records_) == data[:position]
    assert pending == data[position:]


@SETTINGS
@given(streams())
def test_the_stream_gives_what_the_library_stream_gives(oracle, case):
    data, chunks = case
    for max_record in (0, 24):
        lib = oracle.stream(chunks, max_record)
        for cls in KINDS:
            got, fault, pending, position = feed_all(cls, chunks, max_record)
            assert [dumps(r, exact=True) for r in got] == lib.records
            assert (fault, pending, position) == (lib.fault, lib.pending, lib.position)


@pytest.mark.parametrize("cls", KINDS, ids=lambda c: c.__module__)
def test_a_hostile_total_is_refused_from_its_header_alone(cls):
    s = cls(max_record=1000)
    s.feed(dumps(Record({1: Int8(1)})))
    s.feed(b"\x10\x20\x30\x40\x7f\xff\xff\x00")  # declares 2 GiB
    assert next(s) == Record({1: Int8(1)})
    for _ in range(2):  # and stays at the fault
        with pytest.raises(DecodeError) as e:
            next(s)
        assert (e.value.offset, e.value.reason) == (11 + 4, Fault.TOO_LARGE)
    s.feed(b"more")
    assert s.pending == b"\x10\x20\x30\x40\x7f\xff\xff\x00more" and s.position == 11
    # A wrong magic is refused at its first differing byte.
    w = cls()
    w.feed(b"\x10\x21")
    with pytest.raises(DecodeError) as e:
        next(w)
    assert (e.value.offset, e.value.reason) == (0, Fault.MAGIC)


@pytest.mark.parametrize("cls", KINDS, ids=lambda c: c.__module__)
def test_stream_arguments(cls):
    for bad in (1, 7, -1):
        with pytest.raises(ValueError):
            cls(bad)
    assert list(cls(8)) == [] and cls(0).position == 0 and cls().pending == b""
    with pytest.raises(TypeError):
        cls().feed(5)


def test_iter_load_and_dump_all_round_trip_a_file(tmp_path):
    rs = [Record({1: Int8(i % 256), 2: "r%d" % i, 3: Record({1: Int32(-i)})}) for i in range(300)]
    path = tmp_path / "many.xdata"
    with open(path, "wb") as f:
        assert dump_all(rs, f) == sum(len(dumps(r)) for r in rs)
    with open(path, "rb") as f:
        assert list(iter_load(f, chunk_size=7)) == rs
    with open(path, "ab") as f:
        f.write(dumps(rs[0])[:5])  # a record cut short at the end
    with open(path, "rb") as f:
        got = []
        with pytest.raises(DecodeError) as e:
            for r in iter_load(f):
                got.append(r)
    assert got == rs and (e.value.offset, e.value.reason) == (path.stat().st_size - 5, Fault.HEADER)
    assert list(iter_load(io.BytesIO(b""))) == []


def run_mokadu(*args, **kw):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    return subprocess.Popen([sys.executable, "-m", "mokadu"] + list(args), env=env, **kw)


def test_seq_prints_json_lines_and_each_record_as_it_comes(tmp_path):
    rs = [Record({1: Int8(i), 2: "é\n", 3: b"\x00\x01"}) for i in range(3)]
    path = tmp_path / "three"
    path.write_bytes(b"".join(dumps(r) for r in rs))
    p = run_mokadu("--seq", str(path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert out.decode().splitlines() == [to_json(r, indent=None) for r in rs]
    assert out.decode().splitlines()[0] == '{"1":{"int8":0},"2":{"str":"é\\n"},"3":{"buffer":"AAE="}}'
    # From a pipe: one record in, its line out, before the next is written.
    p = run_mokadu("--seq", "-", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for r in rs:
        p.stdin.write(dumps(r))
        p.stdin.flush()
        assert p.stdout.readline().decode().rstrip("\n") == to_json(r, indent=None)
    p.stdin.write(b"\x10\x20\x30")
    p.stdin.close()
    assert p.wait(timeout=60) == 1
    assert p.stderr.read().decode() == "mokadu: <stdin>: record 4 at byte %d: %s\n" % (
        3 * len(dumps(rs[0])), "fewer than 8 bytes left for a record header")


def test_seq_matches_the_tool_where_it_has_seq(xdata_tool, tmp_path):
    rs = [Record({1: Int8(i), 9: Record({2: "x" * i})}) for i in range(5)]
    path = tmp_path / "five"
    path.write_bytes(b"".join(dumps(r) for r in rs))
    tool = subprocess.run([str(xdata_tool), "json", "--seq", str(path)], capture_output=True)
    if tool.returncode != 0 and b"seq" in tool.stderr + tool.stdout:
        pytest.skip("this xdata tool has no --seq")
    mine = run_mokadu("--seq", str(path), stdout=subprocess.PIPE)
    assert (mine.communicate(timeout=60)[0], mine.returncode) == (tool.stdout, tool.returncode)
