"""The serialized form: the bytes dumps writes, what loads accepts, and the
fault it reports (offset and reason) for what it refuses."""
import struct

import pytest
from hypothesis import given, settings, strategies as st

import mokadu
from mokadu import DecodeError, EncodeError, Fault, Int8, Int16, Int32, RawStr, Record, Time, dumps, loads

MAGIC = "10203040"


def rec(total, body=""):
    """Hex of a record header declaring total, then body (hex)."""
    return bytes.fromhex(MAGIC + "%08x" % (total & 0xFFFFFFFF) + body.replace(" ", ""))


def nested(levels, innermost=b"\x10\x20\x30\x40\x00\x00\x00\x08"):
    """levels records, each holding the next under key 1, around innermost."""
    data = innermost
    for _ in range(levels):
        data = struct.pack(">Ii", 0x10203040, len(data) + 10) + b"\x01\x07" + data
    return data


WORKED = Record({1: Int8(5), 2: "hi", 3: Int32(-2), 7: Record({1: Int16(0x1234)})})
WORKED_HEX = ("10203040 00000025 010105 02150368 6900 0303fffffffe "
              "0707 10203040 0000000c 01021234")


def test_worked_example_is_written_and_read_byte_for_byte():
    assert dumps(WORKED) == bytes.fromhex(WORKED_HEX.replace(" ", ""))
    assert loads(bytes.fromhex(WORKED_HEX.replace(" ", ""))) == WORKED


def test_empty_record_is_eight_bytes():
    assert dumps(Record()) == bytes.fromhex("1020304000000008")
    assert loads(bytes.fromhex("1020304000000008")) == Record()


@pytest.mark.parametrize("value, head", [
    (Int8(255), "01 01 ff"), (Int16(0x1234), "01 02 1234"), (Int32(-1), "01 03 ffffffff"),
    (Time(-2**31), "01 04 80000000"), ("", "01 15 01 00"), ("abc", "01 15 04 616263 00"),
    ("é", "01 15 03 c3a9 00"), ("x" * 300, "01 25 012d"), (b"\x01", "01 16 01 01"),
    (b"\x00" * 255, "01 16 ff"), (b"\x00" * 256, "01 26 0100"), (b"\x00" * 65535, "01 26 ffff"),
    (b"\x00" * 65536, "01 36 00010000"), (b"\x00" * 70000, "01 36 00011170"),
    (Record({1: Int16(7)}), "01 07 10203040 0000000c 01020007"),
])
def test_each_kind_is_written_as_the_library_writes_it(value, head):
    data = dumps(Record({1: value}))
    head = bytes.fromhex(head.replace(" ", ""))
    assert data[8:8 + len(head)] == head
    assert struct.unpack(">i", data[4:8])[0] == len(data)
    assert loads(data) == Record({1: value})


def test_items_are_written_in_ascending_key_order_whatever_the_insertion_order():
    r = Record({200: Int8(1), 3: Int8(2), 77: Int8(3)})
    assert [dumps(r)[i] for i in (8, 11, 14)] == [3, 77, 200]


FAULTS = [
    (b"", 0, Fault.HEADER),
    (b"\x10\x20\x30", 0, Fault.HEADER),
    (rec(14, "0107 10203040"), 10, Fault.HEADER),
    (bytes.fromhex("1020304100000008"), 0, Fault.MAGIC),
    (bytes.fromhex("102030417fffffff"), 0, Fault.MAGIC),
    (rec(20, "0107 10203041 00000008 0000"), 10, Fault.MAGIC),
    (rec(0x7FFFFF80), 4, Fault.TOO_LARGE),
    (rec(-1 & 0x7FFFFFFF), 4, Fault.TOO_LARGE),
    (rec(18, "0107 10203040 7fffffff"), 14, Fault.TOO_LARGE),
    (rec(9), 4, Fault.TOTAL),
    (rec(0x7FFFFF7F), 4, Fault.TOTAL),
    (rec(20, "0107 10203040 0000000c 0000"), 14, Fault.TOTAL),
    (rec(9, "01"), 8, Fault.ITEM),
    (rec(12, "010105 01"), 11, Fault.ITEM),
    (rec(10, "0100"), 9, Fault.TYPE),
    (rec(10, "0108"), 9, Fault.TYPE),
    (rec(11, "01ff00"), 9, Fault.TYPE),
    (rec(11, "010500"), 9, Fault.WIDTH),
    (rec(10, "0105"), 9, Fault.WIDTH),
    (rec(11, "015600"), 9, Fault.WIDTH),
    (rec(11, "01f600"), 9, Fault.WIDTH),
    (rec(10, "0101"), 8, Fault.VALUE),
    (rec(11, "010200"), 8, Fault.VALUE),
    (rec(10, "0103 ffffffff"), 8, Fault.VALUE),
    (rec(13, "0104 000000"), 8, Fault.VALUE),
    (rec(10, "0115"), 8, Fault.LENGTH),
    (rec(11, "0125 00"), 8, Fault.LENGTH),
    (rec(13, "0136 000000"), 8, Fault.LENGTH),
    (rec(12, "011505 6869"), 8, Fault.DATA),
    (rec(14, "0146 00000005 00"), 8, Fault.DATA),
    (rec(14, "0116 ff 00 0000 00"), 8, Fault.DATA),
    (rec(14, "010105 010106"), 11, Fault.REPEATED),
    (rec(21, "010105 0107 10203040 00000008"), 11, Fault.REPEATED),
    (rec(24, "0107 10203040 0000000e 020106 020107"), 21, Fault.REPEATED),
    (nested(64), 640, Fault.DEPTH),
    # The first fault in stored order wins, depth first through nested
    # records: depth before the header, the nested record's own faults
    # before a repeated key, an earlier item's fault before a later one.
    (nested(64, b"\x10\x20"), 640, Fault.DEPTH),
    (rec(22, "010105 0107 10203041 00000008 00"), 13, Fault.MAGIC),
    (rec(24, "010105 0107 10203040 0000000b 0100 00"), 22, Fault.TYPE),
    (rec(12, "0100 0101"), 9, Fault.TYPE),
]


@pytest.mark.parametrize("data, offset, reason", FAULTS)
def test_refusals_report_the_offset_and_reason_of_the_first_fault(data, offset, reason):
    with pytest.raises(DecodeError) as e:
        loads(data)
    assert (e.value.offset, e.value.reason) == (offset, reason)
    assert str(e.value) == "byte %d: %s" % (offset, e.value.phrase)
    assert isinstance(e.value, ValueError)


def test_depth_of_64_is_read():
    r = loads(nested(63))
    for _ in range(63):
        r = r[1]
    assert r == Record()


@pytest.mark.parametrize("total", [0, 5, -1, -2**31])
def test_declared_total_of_8_or_less_reads_as_empty_and_is_kept(total):
    data = rec(total)
    r = loads(data)
    assert len(r) == 0 and r.declared_total == total
    assert dumps(r) == rec(8)
    assert dumps(r, exact=True) == data


def test_empty_nested_record_with_short_total_consumes_8_bytes():
    data = rec(21, "0107 10203040 00000000 020105")
    r = loads(data)
    assert r[1].declared_total == 0 and r[2] == Int8(5)
    assert dumps(r) == rec(21, "0107 10203040 00000008 020105")
    assert dumps(r, exact=True) == data


@pytest.mark.parametrize("body, key, value, type_byte", [
    ("0116 00", 1, b"", 0x16),
    ("01 15 02 6869", 1, RawStr(b"hi"), 0x15),
    ("01 15 03 ff fe 00", 1, RawStr(b"\xff\xfe\x00"), 0x15),
    ("01 15 04 61 00 62 00", 1, "a\x00b", 0x15),
    ("01 46 00000005 6869686900", 1, b"hihi\x00", 0x46),
    ("01 25 0003 686900", 1, "hi", 0x25),
    ("01 51 05", 1, Int8(5), 0x51),
    ("01 f3 00000001", 1, Int32(1), 0xF3),
    ("00 01 05", 0, Int8(5), 0x01),
    ("01 17 10203040 00000008", 1, Record(), 0x17),
])
def test_unusual_items_are_read_as_stored_and_written_back(body, key, value, type_byte):
    body = bytes.fromhex(body.replace(" ", ""))
    data = rec(8 + len(body)) + body
    r = loads(data)
    assert r[key] == value and type(r[key]) is type(value)
    assert r.type_byte(key) == type_byte
    assert dumps(r) == data


def test_input_order_and_trailing_bytes_are_kept_for_exact_writing():
    data = rec(14, "020106 010105") + b"tail"
    r = loads(data)
    assert list(r) == [2, 1] and r.trailing == b"tail"
    assert dumps(r) == rec(14, "010105 020106")
    assert dumps(r, exact=True) == data


def test_loads_takes_any_bytes_like_and_refuses_other_types():
    data = dumps(WORKED)
    assert loads(bytearray(data)) == loads(memoryview(data)) == WORKED
    with pytest.raises(TypeError):
        loads(data.hex())


def test_decode_error_pickles():
    import pickle
    e = pickle.loads(pickle.dumps(DecodeError(4, Fault.TOTAL)))
    assert (e.offset, e.reason, str(e)) == (4, Fault.TOTAL, "byte 4: declared total runs past the end of the input or of the enclosing record")


def deep(levels):
    r = Record()
    for _ in range(levels - 1):
        r = Record({3: r})
    return r


def test_dumps_refuses_nesting_deeper_than_64_naming_the_key_path():
    assert loads(dumps(deep(64))) == deep(64)
    with pytest.raises(EncodeError, match=r"^key (3/){63}3: nested records deeper than 64 levels"):
        dumps(deep(65))


def test_dumps_refuses_a_record_that_holds_itself():
    r = Record({1: Int8(1)})
    r[2] = Record({5: r})
    with pytest.raises(EncodeError, match="^key 2/5/2/5.*deeper than 64"):
        dumps(r)


def test_dumps_refuses_a_total_above_the_largest_without_writing_it():
    # 130 x 16 x 1 MiB through shared children: over 2 GiB described, 1 MiB held.
    middle = Record({k: Record({1: bytes(1 << 20)}) for k in range(1, 17)})
    middle = Record({k: middle[1] for k in range(1, 17)})
    each = 16 * ((1 << 20) + 6 + 8 + 2) + 8
    assert len(dumps(middle)) == each
    with pytest.raises(EncodeError, match="^key 9: record of %d bytes exceeds the largest total 2147483519"
                       % (130 * (each + 2) + 8)):
        dumps(Record({9: Record({k: middle for k in range(1, 131)})}))


def test_dumps_takes_only_records():
    with pytest.raises(TypeError):
        dumps({1: Int8(1)})


def test_dumps_refuses_a_value_smuggled_past_assignment():
    r = Record()
    r._items[4] = 5
    with pytest.raises(EncodeError, match="^key 4: int is not a record value") as e:
        dumps(r)
    assert e.value.path == (4,) and e.value.what == "int is not a record value"


# Any bytes: a record or a DecodeError, never another exception.
@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=64) | st.builds(lambda b: rec(8 + len(b)) + b, st.binary(max_size=40)))
def test_any_bytes_give_a_record_or_a_decode_error(data):
    try:
        r = loads(data)
    except DecodeError as e:
        assert 0 <= e.offset <= len(data)
    else:
        assert loads(dumps(r, exact=True)) == r


def test_faults_carry_the_library_codes():
    assert [int(f) for f in Fault] == list(range(1, 13)) + [100]  # and the package's own for max_items
    assert mokadu.MAX_TOTAL == 0x7FFFFF7F and mokadu.MAX_DEPTH == 64
