"""The compiled path beside the pure one: which one runs, the same answers
and the same refusals on any bytes, limits on what untrusted input may make
the reader build, any buffer read in place, arguments of the wrong type, and
no references kept (a million loads and dumps in constant memory)."""
import array
import mmap
import os
import resource

import pytest
from hypothesis import given, settings, strategies as st

import mokadu
from mokadu import DecodeError, Fault, Int8, Int16, Int32, RawStr, Record, Time, dumps, loads
from mokadu.codec import _pure_dumps, _pure_loads

from test_differential import broken, records

COMPILED = mokadu.ACCELERATED
needs_compiled = pytest.mark.skipif(not COMPILED, reason="the pure path is in use")


def test_the_path_in_use_is_the_one_asked_for():
    wanted = bool(os.environ.get("MOKADU_PACKAGE")) and os.environ.get("MOKADU_PURE_PYTHON") != "1"
    assert mokadu.ACCELERATED is wanted
    assert (type(loads).__name__ == "builtin_function_or_method") is wanted


def outcome(fn, *args, **kw):
    try:
        return "ok", fn(*args, **kw)
    except DecodeError as e:
        return "fault", (e.offset, e.reason, str(e))


def same_on_both_paths(data, **limits):
    mine, pure = outcome(loads, data, **limits), outcome(_pure_loads, data, **limits)
    assert mine == pure
    if mine[0] == "ok":
        r = mine[1]
        assert dumps(r) == _pure_dumps(r) and dumps(r, exact=True) == _pure_dumps(r, exact=True) == bytes(data)
    return mine


@settings(max_examples=300, deadline=None)
@given(records().map(lambda r: _pure_dumps(r, exact=True)) | broken())
def test_both_paths_give_the_same_record_or_the_same_fault(data):
    same_on_both_paths(data)
    same_on_both_paths(bytearray(data))


@settings(max_examples=200, deadline=None)
@given(records(), st.integers(0, 40), st.integers(8, 200))
def test_both_paths_refuse_the_same_input_over_the_limits(record, max_items, max_size):
    data = _pure_dumps(record, exact=True)
    same_on_both_paths(data, max_items=max_items)
    same_on_both_paths(data, max_size=max_size)


def test_limits_refuse_what_would_be_built_past_them():
    nested = Record({1: Int8(1), 2: Record({1: Int8(2), 2: Int8(3)}), 3: Int8(4)})
    data = dumps(nested)  # items in stored order: 1, 2, 2/1, 2/2, 3
    assert loads(data, max_items=5) == nested
    with pytest.raises(DecodeError) as e:
        loads(data, max_items=4)
    assert (e.value.offset, e.value.reason) == (len(data) - 3, Fault.ITEMS)  # the fifth item, key 3
    with pytest.raises(DecodeError) as e:
        loads(data, max_items=2)
    assert (e.value.offset, e.value.reason) == (13 + 8, Fault.ITEMS)  # key 2/1
    assert str(e.value) == "byte 21: more items than max_items allows"
    assert loads(data, max_size=len(data)) == nested
    with pytest.raises(DecodeError) as e:
        loads(data, max_size=len(data) - 1)
    assert (e.value.offset, e.value.reason) == (4, Fault.TOO_LARGE)
    # A hostile declared total is refused from its 8 header bytes alone.
    with pytest.raises(DecodeError) as e:
        loads(b"\x10\x20\x30\x40\x40\x00\x00\x00", max_size=1 << 20)
    assert (e.value.offset, e.value.reason) == (4, Fault.TOO_LARGE)
    # A wrong magic is still a wrong magic, whatever the limits.
    assert outcome(loads, b"\x00" * 16, max_size=8)[1][1] == Fault.MAGIC


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (1.5, TypeError), (True, TypeError), ("9", TypeError)])
def test_limits_must_be_non_negative_ints(bad, error):
    data = dumps(Record({1: Int8(1)}))
    for name in ("max_items", "max_size"):
        with pytest.raises(error, match=name):
            loads(data, **{name: bad})


def test_any_buffer_is_read_in_place():
    r = Record({1: Int8(5), 2: "hi", 3: b"\x01\x02", 4: Record({1: Int32(-2)})})
    data = dumps(r) + b"tail"
    assert loads(array.array("B", data)) == loads(bytearray(data)) == loads(memoryview(data)) == loads(data)
    padded = data + bytes(-len(data) % 4)
    assert loads(array.array("I", padded)).trailing == padded[len(data) - 4:]  # bytes whatever the item size
    with mmap.mmap(-1, len(data)) as m:
        m.write(data)
        got = loads(m)
        assert got == loads(data) and got.trailing == b"tail"
    # A bytearray read in place is not held: it can grow again at once.
    b = bytearray(data)
    loads(b)
    b += b"more"
    with pytest.raises(BufferError):
        loads(memoryview(data)[::2])


@pytest.mark.parametrize("call", [
    lambda: loads("10203040"), lambda: loads(None), lambda: loads(8), lambda: loads(),
    lambda: loads(b"", b""), lambda: loads(b"", bogus=1), lambda: loads(data=b""), lambda: dumps({1: Int8(1)}),
    lambda: dumps(None), lambda: dumps(record=Record()),
    lambda: dumps(Record(), bogus=True), lambda: mokadu.to_json(5), lambda: mokadu.from_json(5),
    lambda: mokadu.Stream().feed("text"), lambda: mokadu.Stream("8"), lambda: mokadu.Stream(max_record=1.5),
])
def test_arguments_of_the_wrong_type_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)


@needs_compiled
@pytest.mark.skipif(os.environ.get("MOKADU_ASAN") == "1", reason="a million rounds take too long under the sanitizer")
def test_a_million_loads_and_dumps_keep_memory_flat():
    r = Record({1: Int8(5), 2: "hi", 3: Int32(-70000), 4: Time(1700000000), 5: b"\x00\x01",
                6: Int16(300), 7: Record({1: RawStr(b"\xff\x00")}), 8: "é" * 40})
    r.set_type_byte(6, 0x52)  # a type byte of its own: dumps hands it to the pure writer
    data = dumps(r)
    odd = dumps(Record({1: Int8(1)}))[:-1]  # and a refusal, every time
    stream = mokadu.Stream()

    def rounds(n):
        for _ in range(n):
            dumps(loads(data))
            try:
                loads(odd)
            except DecodeError:
                pass
            stream.feed(data)
            next(stream)

    rounds(20000)
    before = rss_kib()
    rounds(250000)
    middle = rss_kib()
    rounds(750000)
    after = rss_kib()
    # A reference kept per round would be at least 16 MB by now.
    assert after - before < 4096 and after - middle < 2048, (before, middle, after)


# A record as the compiled reader reads it holds a tuple of its values and
# keys, and turns into a dict on its first change; the pure reader builds
# the dict. as_read makes the first form out of the second, so that the
# pure path's tests cover it too.
def as_read(r):
    todo = [r]
    while todo:
        x = todo.pop()
        if type(x._items) is dict:
            x._items = (*x._items.values(), bytes(x._items))
            todo.extend(v for v in x._items if isinstance(v, Record))
    return r


def attempt(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as e:  # the same exception with the same words on every form
        return type(e).__name__, str(e)


ODD_KEYS = [0, 1, 7, 255, True, False, 1.0, Int8(1), 256, -1, "1", None, (1,)]


def seen(r):
    """All a caller can tell of a record, its nested records included."""
    looks = [repr(r), list(r), list(r.items()), len(r), attempt(_pure_dumps, r), attempt(dumps, r)]
    looks += [(attempt(r.__contains__, k), attempt(r.__getitem__, k)) for k in ODD_KEYS]
    for k in r:
        looks.append(r.type_byte(k))
    return looks


CHANGES = st.lists(st.one_of(
    st.tuples(st.just("set"), st.integers(0, 256), st.integers(0, 255)),
    st.tuples(st.just("int"), st.integers(0, 255), st.integers(-1, 70000)),
    st.tuples(st.sampled_from(["del", "pop", "type"]), st.integers(0, 255), st.integers(0, 0x46)),
    st.tuples(st.sampled_from(["popitem", "clear", "copy", "setdefault", "loop", "items"]), st.integers(1, 9),
              st.integers(0, 9)),
), max_size=8)


def change(r, op, key, n):
    if op == "set":
        r[key] = Int8(n)
    elif op == "int":
        r[key] = n
    elif op == "del":
        del r[key]
    elif op == "pop":
        return r.pop(key)
    elif op == "type":
        r.set_type_byte(key, n)
    elif op == "popitem":
        return r.popitem()
    elif op == "clear":
        r.clear()
    elif op == "setdefault":
        return r.setdefault(key, Int8(n))
    elif op == "loop":  # changes made while iterating
        met = []
        for k in r:
            met.append(k)
            if k % 2:
                del r[k]
            else:
                r[(k + n) % 255 + 1] = Int8(n)
        return met
    elif op == "items":
        return [(k, v, r.pop((k + n) % 256, None)) for k, v in r.items()]
    return None


@settings(max_examples=300, deadline=None)
@given(records(), CHANGES)
def test_a_record_as_read_acts_as_one_built_in_python(record, changes):
    import copy
    import pickle
    data = _pure_dumps(record, exact=True)
    forms = [_pure_loads(data), as_read(_pure_loads(data)), loads(data)]
    assert type(forms[0]._items) is dict and type(forms[1]._items) is tuple
    assert (type(forms[2]._items) is tuple) is COMPILED
    for r in forms[1:]:
        assert r == forms[0] and forms[0] == r
        assert copy.deepcopy(r) == pickle.loads(pickle.dumps(r)) == forms[0]
    assert all(eval(repr(r), dict(vars(mokadu))) == forms[0] for r in forms)
    expected = seen(forms[0])
    assert [seen(r) for r in forms[1:]] == [expected] * 2
    for op, key, n in changes:
        if op == "copy":
            copies = [r.copy() for r in forms]
            for r in forms:
                change(r, "set", key, n)  # the copies keep what they were given
            assert [seen(c) for c in copies[1:]] == [seen(copies[0])] * 2
            forms = copies
            continue
        done = [attempt(change, r, op, key, n) for r in forms]
        assert done[1:] == done[:1] * 2, (op, key, n)
        expected = seen(forms[0])
        assert [seen(r) for r in forms[1:]] == [expected] * 2, (op, key, n)
        assert forms[1] == forms[0] == forms[2]


def test_a_record_as_read_is_a_quarter_of_a_dict():
    import sys
    built = Record({k: Int8(k) for k in range(1, 52)})
    data = dumps(Record({1: built}))
    leaf = loads(data)[1] if COMPILED else as_read(_pure_loads(data))[1]
    items = leaf._items
    assert type(items) is tuple and items[-1] == bytes(range(1, 52)) and items[:-1] == tuple(built.values())
    held = sys.getsizeof(items) + sys.getsizeof(items[-1])
    assert held * 4 < sys.getsizeof(built._items), held
    leaf[52] = Int8(0)  # a change turns it into the dict of its items
    assert type(leaf._items) is dict and list(leaf) == list(range(1, 53))
