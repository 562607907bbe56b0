"""The record model: value kinds and their ranges, keys, assignment, type
bytes, equality and repr."""
import datetime as dt

import pytest

from mokadu import Int8, Int16, Int32, RawStr, Record, Time

UTC = dt.timezone.utc


@pytest.mark.parametrize("cls, low, high", [
    (Int8, 0, 255), (Int16, 0, 65535), (Int32, -2**31, 2**31 - 1), (Time, -2**31, 2**31 - 1)])
def test_integer_kinds_take_their_range_only(cls, low, high):
    assert cls(low) == low and cls(high) == high
    for bad in (low - 1, high + 1):
        with pytest.raises(ValueError, match="out of range"):
            cls(bad)


@pytest.mark.parametrize("cls", [Int8, Int16, Int32, Time])
@pytest.mark.parametrize("bad", [True, 1.0, "1", None])
def test_integer_kinds_refuse_what_is_not_an_int(cls, bad):
    with pytest.raises(TypeError):
        cls(bad)


def test_time_goes_in_and_out_as_utc_datetime():
    t = Time(dt.datetime(2023, 11, 14, 22, 13, 20, tzinfo=UTC))
    assert int(t) == 1700000000
    assert t.datetime == dt.datetime(2023, 11, 14, 22, 13, 20, tzinfo=UTC)
    assert t.datetime.tzinfo is UTC
    plus2 = dt.timezone(dt.timedelta(hours=2))
    assert Time(dt.datetime(2023, 11, 15, 0, 13, 20, tzinfo=plus2)) == 1700000000
    assert Time(-2**31).datetime == dt.datetime(1901, 12, 13, 20, 45, 52, tzinfo=UTC)


@pytest.mark.parametrize("when, match", [
    (dt.datetime(2023, 1, 1), "naive"),
    (dt.datetime(2023, 1, 1, 0, 0, 0, 500000, tzinfo=UTC), "fraction"),
    (dt.datetime(2038, 1, 19, 3, 14, 8, tzinfo=UTC), "out of range"),
    (dt.datetime(1901, 12, 13, 20, 45, 51, tzinfo=UTC), "out of range"),
])
def test_time_refuses_datetimes_it_cannot_hold(when, match):
    with pytest.raises(ValueError, match=match):
        Time(when)


def test_assigned_values_keep_their_kind():
    r = Record()
    r[1] = Int8(5)
    r[2] = "hi"
    r[3] = b"\x00\x01"
    r[4] = bytearray(b"ab")
    r[5] = dt.datetime(1970, 1, 1, 0, 0, 7, tzinfo=UTC)
    r[6] = Record({1: Int16(3)})
    r[7] = RawStr(b"no nul")
    assert [type(v) for v in r.values()] == [Int8, str, bytes, bytes, Time, Record, RawStr]
    assert r[4] == b"ab" and r[5] == 7


def test_subclass_values_are_stored_as_the_kind_itself():
    class Text(str):
        pass

    class Small(Int8):
        pass

    r = Record({1: Text("a"), 2: Small(3)})
    assert type(r[1]) is str and type(r[2]) is Int8


@pytest.mark.parametrize("key, error", [
    (0, ValueError), (256, ValueError), (-1, ValueError), (True, TypeError), ("1", TypeError), (1.0, TypeError)])
def test_assignment_refuses_keys_outside_1_to_255(key, error):
    with pytest.raises(error, match="key"):
        Record()[key] = Int8(1)


@pytest.mark.parametrize("value, error, match", [
    (5, TypeError, "key 9: a plain int has no kind"),
    (True, TypeError, "key 9: bool is not a record value"),
    (1.5, TypeError, "key 9: float"),
    (None, TypeError, "key 9: NoneType"),
    ("\ud800", ValueError, "key 9: str is not encodable"),
    (dt.datetime(2100, 1, 1, tzinfo=UTC), ValueError, "key 9: .*out of range"),
    (dt.datetime(2000, 1, 1), ValueError, "key 9: a naive datetime"),
])
def test_assignment_refuses_values_without_a_kind_naming_the_key(value, error, match):
    with pytest.raises(error, match=match):
        Record()[9] = value


def test_assignment_replaces_any_kind_and_drops_the_stored_type_byte():
    r = Record({1: Int8(5)})
    r.set_type_byte(1, 0x51)
    r[1] = "now a string"
    assert r[1] == "now a string" and r.type_byte(1) == 0x15


def test_record_keeps_key_order_and_mapping_behaviour():
    r = Record({5: Int8(1), 1: Int8(2)})
    r[3] = Int8(3)
    assert list(r) == [1, 3, 5]  # the order the library writes, whatever the order of assignment
    del r[5]
    del r[3]
    assert list(r.items()) == [(1, 2)] and len(r) == 1 and 1 in r and 5 not in r
    with pytest.raises(KeyError):
        r[5]
    with pytest.raises(KeyError):
        del r[5]


def test_equality_counts_kinds_and_type_bytes_but_not_order():
    assert Record({1: Int8(5), 2: "a"}) == Record({2: "a", 1: Int8(5)})
    assert Record({1: Int8(5)}) != Record({1: Int16(5)})
    assert Record({1: "a"}) != Record({1: b"a"})
    wide = Record({1: "a"})
    wide.set_type_byte(1, 0x45)
    assert wide != Record({1: "a"})
    assert Record() != {}


@pytest.mark.parametrize("value, default", [
    (Int8(1), 0x01), (Int16(1), 0x02), (Int32(1), 0x03), (Time(1), 0x04), ("abc", 0x15), ("x" * 255, 0x25),
    (b"x" * 255, 0x16), (b"x" * 256, 0x26), (b"x" * 65535, 0x26), (b"x" * 65536, 0x36), (RawStr(b"\x00"), 0x15),
    (Record(), 0x07)])
def test_type_byte_is_the_library_choice_by_default(value, default):
    assert Record({1: value}).type_byte(1) == default


@pytest.mark.parametrize("value, type_byte, match", [
    (Int8(1), 0x02, "not of kind int8"),
    ("a", 0x16, "not of kind str"),
    ("a", 0x05, "bad width code 0x00"),
    (b"a", 0x56, "bad width code 0x50"),
    (b"x" * 256, 0x16, "cannot hold a length of 256"),
    (b"x" * 65536, 0x26, "cannot hold a length of 65536"),
    (Int8(1), 256, "0..255"),
])
def test_set_type_byte_refuses_bytes_that_do_not_fit(value, type_byte, match):
    r = Record({1: value})
    with pytest.raises(ValueError, match=match):
        r.set_type_byte(1, type_byte)
    assert r.type_byte(1) == Record({1: value}).type_byte(1)


def test_set_type_byte_keeps_only_what_differs_from_the_default():
    r = Record({1: b"ab"})
    r.set_type_byte(1, 0x46)
    assert r.type_byte(1) == 0x46
    r.set_type_byte(1, 0x16)
    assert r == Record({1: b"ab"})
    with pytest.raises(KeyError):
        r.set_type_byte(2, 0x01)


def test_repr_shows_kinds_and_what_the_bytes_kept():
    r = Record({1: Int8(5), 2: "hi", 3: Record({4: Time(7)}), 4: RawStr(b"x")})
    r.set_type_byte(1, 0x51)
    assert repr(r) == ("Record({1: Int8(5), 2: 'hi', 3: Record({4: Time(7)}), 4: RawStr(b'x')}, "
                       "types={1: 0x51})")
    r[9] = Record({1: r})
    assert "9: Record({1: Record(...)})" in repr(r)


def test_copy_is_shallow_and_keeps_type_bytes():
    child = Record()
    r = Record({1: b"a", 2: child})
    r.set_type_byte(1, 0x26)
    c = r.copy()
    assert c == r and c[2] is child
    c[1] = b"b"
    assert r[1] == b"a"


def test_rawstr_is_immutable_bytes():
    s = RawStr(bytearray(b"ab"))
    assert s.data == b"ab" and s == RawStr(b"ab") and hash(s) == hash(RawStr(b"ab"))
    with pytest.raises(AttributeError):
        s.data = b"x"
    with pytest.raises(TypeError):
        RawStr("text")


def test_rawstr_of_nul_terminated_utf8_is_the_str_itself():
    r = Record({1: RawStr(b"hi\x00"), 2: RawStr(b"hi"), 3: RawStr(b"\xff\x00")})
    assert r[1] == "hi" and type(r[2]) is RawStr and type(r[3]) is RawStr


@pytest.mark.parametrize("total, error", [(9, ValueError), (-2**31 - 1, ValueError), ("0", ValueError),
                                          (8, None), (0, None), (None, None)])
def test_declared_total_takes_what_reads_as_empty(total, error):
    r = Record()
    if error:
        with pytest.raises(error):
            r.declared_total = total
    else:
        r.declared_total = total
        assert r.declared_total == (None if total == 8 else total)


def test_assigning_an_item_ends_the_declared_total_and_trailing_takes_bytes():
    r = Record()
    r.declared_total = 0
    r[1] = Int8(1)
    assert r.declared_total is None
    r.trailing = bytearray(b"ab")
    assert r.trailing == b"ab"
    with pytest.raises(TypeError):
        r.trailing = "ab"


def test_a_record_cannot_be_assigned_into_itself():
    r = Record()
    with pytest.raises(ValueError, match="key 3: a record cannot hold itself"):
        r[3] = r


def test_records_pickle_and_copy_whole():
    import copy
    import pickle
    r = Record({1: Int8(3), 2: Record({1: "x"}), 3: RawStr(b"a"), 4: Time(5)})
    r.set_type_byte(1, 0x21)
    r.trailing = b"zz"
    for other in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r)):
        assert other == r and other[2] is not r[2] and type(other[1]) is Int8


@pytest.mark.parametrize("value, match", [
    ("a\x00b", "key 3: a str holding a NUL"), (b"", "key 3: an empty buffer"), (bytearray(), "key 3: an empty buffer"),
    (RawStr(b""), "key 3: an empty RawStr")])
def test_assignment_refuses_what_the_library_insertions_refuse(value, match):
    r = Record()
    with pytest.raises(ValueError, match=match):
        r[3] = value
    assert 3 not in r
    # RawStr gives exact bytes, NULs included, as a decoded string may hold them.
    r[3] = RawStr(b"a\x00b\x00")
    assert r[3] == "a\x00b"


@pytest.mark.parametrize("cls, bump", [(Int8, 1), (Int16, 1000), (Int32, -5), (Time, 60)])
def test_arithmetic_on_an_integer_kind_stores_back_under_its_key(cls, bump):
    r = Record({1: cls(7)})
    r[1] = r[1] + bump
    assert type(r[1]) is cls and r[1] == 7 + bump
    with pytest.raises(ValueError, match="key 1: %s .* out of range" % cls.__name__):
        r[1] = cls.high + 1
    assert r[1] == 7 + bump
    with pytest.raises(TypeError, match="key 2: a plain int has no kind"):
        r[2] = 5
    r[3] = "text"
    with pytest.raises(TypeError, match="key 3: a plain int"):
        r[3] = 5


def deep(levels):
    r = Record({1: Int8(0)})
    for i in range(levels - 1):
        r = Record({2: r, 1: Int8(i % 256)})
    return r


def self_holding():
    a = Record({1: Int8(1)})
    b = Record({1: Int8(2), 2: a})
    a[2] = b
    return a


def test_deep_and_self_holding_records_compare_print_copy_and_pickle():
    import copy
    import pickle
    for make in (lambda: deep(5000), self_holding):
        r = make()
        assert r == make() and r != Record()
        text = repr(r)
        assert text.startswith("Record({1: Int8(")
        for again in (copy.deepcopy(r), pickle.loads(pickle.dumps(r)), pickle.loads(pickle.dumps(r, 0))):
            assert again == r and again is not r and again[2] is not r[2]
        assert copy.copy(r)[2] is r[2]
    assert "Record(...)" in repr(self_holding())
    a = pickle.loads(pickle.dumps(self_holding()))
    assert a[2][2] is a  # the cycle itself comes back
    other = deep(5000)
    other_end = other
    while 2 in other_end:
        other_end = other_end[2]
    other_end[1] = Int8(99)
    assert deep(5000) != other


def test_eval_of_repr_gives_back_an_equal_record():
    from mokadu import loads
    r = Record({1: Int8(5), 2: "hi", 3: b"\x00", 4: RawStr(b"\xff"), 5: Record(declared_total=-3),
                6: Time(-1), 7: Int16(9)}, types={7: 0x52, 2: 0x25})
    r.trailing = b"tail"
    decoded = loads(bytes.fromhex("1020304000000012 010105 021504 61006200") + b"x")  # a str holding a NUL
    key0 = loads(bytes.fromhex("1020304000000012 000105 021504 61626300"))  # key 0: only bytes hold it
    for rec in (r, decoded, Record(), deep(64), key0, Record({1: key0})):  # (the parser takes 200 levels)
        assert eval(repr(rec)) == rec
    assert repr(key0).startswith("loads(b'")
    assert repr(decoded) == "Record({1: Int8(5), 2: RawStr(b'a\\x00b\\x00')}, trailing=b'x')"
