"""The package against the library and the xdata tool, input by input: the
committed fuzz corpora and records Hypothesis makes (and breaks). For bytes
they must agree on acceptance, the fault (offset and reason), the items (as
the bytes the library writes back) and the JSON text; for JSON, on what
`xdata pack` takes and the bytes it makes."""
import struct
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import CORPUS, JSON_CORPUS
from mokadu import (DecodeError, Int8, Int16, Int32, JSONFormError, RawStr, Record, Time, dumps, from_json,
                    loads, to_json)
from mokadu.record import _text_or_raw


def stored(value):
    """A value as a decoded record holds it: empty buffers, empty strings and
    strings holding a NUL included, which assignment refuses."""
    return _text_or_raw(value.data) if type(value) is RawStr else value

SETTINGS = settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def agree_on_bytes(oracle, data):
    lib = oracle.read(data)
    try:
        record = loads(data)
    except DecodeError as e:
        assert not lib.accepted, "package refused what the library accepts: %s" % e
        assert (e.offset, int(e.reason), e.phrase) == lib.fault + (lib.fault_text,)
        return e
    assert lib.accepted, "package accepted what the library refuses: %s at %d" % (lib.fault_text, lib.fault[0])
    assert lib.fault is None
    assert dumps(record) == lib.written
    assert to_json(record) + "\n" == lib.json
    assert dumps(record, exact=True) == data
    return None


def agree_on_json(oracle, text):
    packed, message = oracle.pack(text)
    try:
        record = from_json(text)
    except JSONFormError as e:
        assert packed is None, "package refused what xdata pack takes: %s" % e
        return
    assert packed is not None, "package took what xdata pack refuses (%s)" % message
    assert dumps(record, exact=True) == packed


@pytest.mark.parametrize("path", sorted(CORPUS.iterdir()), ids=lambda p: p.name)
def test_recover_corpus(oracle, path):
    data = path.read_bytes()
    agree_on_bytes(oracle, data)
    # Every cut of a corpus file too: each one a fault somewhere.
    for n in range(min(len(data), 600)):
        agree_on_bytes(oracle, data[:n])


def test_every_fault_of_the_table(oracle):
    from test_codec import FAULTS, nested
    for data, offset, reason in FAULTS + [(nested(64)[:-1], 4, 4)]:
        e = agree_on_bytes(oracle, data)
        assert (e.offset, e.reason) == (offset, reason)
    assert agree_on_bytes(oracle, nested(63)) is None


@pytest.mark.parametrize("path", sorted(JSON_CORPUS.iterdir()), ids=lambda p: p.name)
def test_json_corpus(oracle, path):
    agree_on_json(oracle, path.read_bytes())


# -- records Hypothesis makes --

def scalars():
    s32 = st.integers(-2**31, 2**31 - 1)
    return st.one_of(
        st.integers(0, 255).map(Int8), st.integers(0, 65535).map(Int16), s32.map(Int32), s32.map(Time),
        st.text(max_size=20), st.binary(max_size=20), st.binary(max_size=8).map(RawStr),
        st.sampled_from(["x" * 255, "x" * 256]), st.sampled_from([b"\x01" * 255, b"\x02" * 256]))


@st.composite
def records(draw, depth=1):
    r = Record()
    keys = draw(st.lists(st.integers(0, 255), unique=True, max_size=6 if depth < 3 else 2))
    for key in keys:
        if depth < 4 and draw(st.integers(0, 5)) == 0:
            value = draw(records(depth + 1))
        else:
            value = draw(scalars())
        r._items[key] = stored(value)  # key 0 is for decoded input only
        if draw(st.integers(0, 3)) == 0:
            # A type byte the library would not pick: another high nibble on
            # a fixed-size kind, a wider length field on a string or buffer.
            code = r.type_byte(key) & 0x0F
            if code in (5, 6):
                nibbles = [w for w in (0x10, 0x20, 0x30, 0x40) if w >= (r.type_byte(key) & 0xF0)]
            else:
                nibbles = list(range(0, 0x100, 0x10))
            r.set_type_byte(key, draw(st.sampled_from(nibbles)) | code)
    if not keys and draw(st.booleans()):
        r.declared_total = draw(st.sampled_from([0, 1, 7, -1, -2**31]))
    if depth == 1 and draw(st.integers(0, 3)) == 0:
        r.trailing = draw(st.binary(min_size=1, max_size=10))
    return r


@SETTINGS
@given(records())
def test_generated_records(oracle, record):
    data = dumps(record, exact=True)
    assert agree_on_bytes(oracle, data) is None
    assert loads(data) == record
    agree_on_json(oracle, to_json(record))


@st.composite
def broken(draw):
    data = bytearray(dumps(draw(records()), exact=True))
    for _ in range(draw(st.integers(1, 3))):
        how = draw(st.sampled_from(["cut", "byte", "insert", "delete", "total"]))
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if how == "cut":
            del data[at:]
        elif how == "byte" and data:
            data[at] = draw(st.integers(0, 255))
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
        elif how == "delete":
            del data[at:at + draw(st.integers(1, 4))]
        elif how == "total" and len(data) >= at + 4:
            data[at:at + 4] = struct.pack(">i", draw(st.sampled_from([0, 8, 9, 10, 0x7FFFFF7F, 0x7FFFFF80, -1])))
    return bytes(data)


@SETTINGS
@given(broken())
def test_broken_records(oracle, data):
    agree_on_bytes(oracle, data)


@SETTINGS
@given(records().map(to_json), st.integers(0, 10**6), st.sampled_from(
    ['"', "{", "}", ",", "0", "-", "1e2", ".5", '"type": 300', '"#total": 3', '"x"', "[]", "\\u0000", "=",
     '"str"', '"buffer"', "null", "true", '"0"', '"00"']))
def test_broken_json(oracle, text, at, insert):
    at %= len(text) + 1
    agree_on_json(oracle, text[:at] + insert + text[at:])


# -- the command line --

@pytest.mark.parametrize("name", ["worked_example", "every_kind", "str_without_nul", "total_top_bit"])
def test_command_line_prints_what_xdata_json_prints(xdata_tool, name):
    path = CORPUS / name
    mine = subprocess.run(["/usr/bin/python3", "-m", "mokadu", str(path)], capture_output=True,
                          cwd=CORPUS.parent.parent.parent.parent / "python")
    tool = subprocess.run([str(xdata_tool), "json", str(path)], capture_output=True)
    assert (mine.returncode, mine.stdout) == (0, tool.stdout)


def test_command_line_refusals(tmp_path):
    bad = tmp_path / "cut.bin"
    bad.write_bytes(b"\x10\x20\x30\x40\x00\x00\x00\x25")
    py = ["/usr/bin/python3", "-m", "mokadu"]
    cwd = CORPUS.parent.parent.parent.parent / "python"
    run = lambda *a, **kw: subprocess.run(py + list(a), capture_output=True, text=True, cwd=cwd, **kw)
    r = run(str(bad))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("mokadu: %s: byte 4: declared total runs past the end of the input or of the "
                        "enclosing record\n" % bad)
    r = run("-", input="")
    assert r.returncode == 1 and "<stdin>: byte 0: fewer than 8 bytes left for a record header" in r.stderr
    assert run(str(tmp_path / "missing")).returncode == 1
    assert run("a", "b").returncode == 2
    assert run("--bogus").returncode == 2
    assert run("--help").returncode == 0


def test_command_line_bounds_its_input_as_the_tool_does(xdata_tool, tmp_path):
    """Both stop reading /dev/zero after its header; both refuse more than
    1 MiB after a record, and a declared total above the largest, in the
    same words."""
    from conftest import PACKAGE
    import os
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    record = dumps(Record({1: Int8(5)}))
    cases = {"zero": "/dev/zero"}
    for name, data in (("long_tail", record + bytes((1 << 20) + 1)), ("tail", record + bytes(1 << 20)),
                       ("huge", b"\x10\x20\x30\x40\x7f\xff\xff\xf0")):
        (tmp_path / name).write_bytes(data)
        cases[name] = str(tmp_path / name)
    for name, path in cases.items():
        mine = subprocess.run(["/usr/bin/python3", "-m", "mokadu", path], capture_output=True, env=env, timeout=60)
        tool = subprocess.run([str(xdata_tool), "json", path], capture_output=True, timeout=60)
        assert (mine.returncode, mine.stdout) == (tool.returncode, tool.stdout), name
        assert mine.stderr.split(b": ", 1)[1:] == tool.stderr.split(b": ", 1)[1:], (name, mine.stderr, tool.stderr)
