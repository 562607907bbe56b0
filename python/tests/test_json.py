"""The xdata tool's JSON form: the text to_json gives, what from_json takes
and the place it names when it refuses."""
import json

import pytest

from mokadu import (Int8, Int16, Int32, JSONFormError, RawStr, Record, Time, dumps, from_json,
                    to_json)

WORKED_JSON = """{
  "1": {
    "int8": 5
  },
  "2": {
    "str": "hi"
  },
  "3": {
    "int32": -2
  },
  "7": {
    "xdata": {
      "1": {
        "int16": 4660
      }
    }
  }
}"""


def worked():
    return Record({1: Int8(5), 2: "hi", 3: Int32(-2), 7: Record({1: Int16(0x1234)})})


def test_worked_example_as_the_tool_prints_it():
    assert to_json(worked()) == WORKED_JSON
    assert to_json(dumps(worked())) == WORKED_JSON
    assert from_json(WORKED_JSON) == worked()


def test_every_kind_and_what_only_unusual_bytes_hold():
    r = Record({1: Time(1700000000), 2: b"\xde\xad\xbe\xef\x00\x2a", 3: RawStr(b"\xff"), 4: "tab\t\"é\x7f\x01",
                5: Record()})
    r.set_type_byte(1, 0x54)
    r.set_type_byte(2, 0x46)
    r[5].declared_total = -3
    r.trailing = b"\x00\x01"
    doc = json.loads(to_json(r))
    assert doc == {"1": {"time": 1700000000, "type": 0x54}, "2": {"buffer": "3q2+7wAq", "type": 0x46},
                   "3": {"str": {"base64": "/w=="}}, "4": {"str": "tab\t\"é\x7f\x01"},
                   "5": {"xdata": {"#total": -3}}, "#trailing": "AAE="}
    assert '"tab\\t\\"é\x7f\\u0001"' in to_json(r)
    back = from_json(to_json(r))
    assert back == r
    assert dumps(back, exact=True) == dumps(r, exact=True)


def test_json_keeps_member_order_and_key_zero():
    r = from_json('{"9": {"int8": 1}, "0": {"int8": 2}}')
    assert list(r) == [9, 0]
    assert dumps(r, exact=True)[8:] == bytes.fromhex("090101 000102")
    assert list(json.loads(to_json(r))) == ["9", "0"]


@pytest.mark.parametrize("text, value, type_byte", [
    ('{"1": {"str": {"base64": "aGkA"}}}', "hi", 0x15),
    ('{"1": {"str": {"base64": ""}}}', RawStr(b""), 0x15),
    ('{"1": {"type": 69, "str": "hi"}}', "hi", 0x45),
    ('{"1": {"buffer": "", "type": 22}}', b"", 0x16),
    ('{"1": {"xdata": {}, "type": 247}}', Record(), 0xF7),
    ('{"1": {"int8": 0, "type": 1}}', Int8(0), 0x01),
    ('{"1": {"int32": -0}}', Int32(0), 0x03),
])
def test_from_json_takes_every_spelling_the_tool_takes(text, value, type_byte):
    r = from_json(text)
    assert r[1] == value and type(r[1]) is type(value) and r.type_byte(1) == type_byte


@pytest.mark.parametrize("text, path, match", [
    ('[]', "", "a record must be a JSON object"),
    ('{"1": {"int8": 5}, "1": {"int8": 6}}', "", 'member "1" repeated'),
    ('{"1": {"int8": 5, "int8": 6}}', "", 'member "int8" repeated'),
    ('{"1": 5}', "/1", "an item must be an object"),
    ('{"1": {}}', "/1", "an item needs a kind"),
    ('{"1": {"type": 1}}', "/1", "an item needs a kind"),
    ('{"1": {"int64": 5}}', "/1/int64", 'unknown kind "int64"'),
    ('{"1": {"int8": 5, "int16": 6}}', "/1", "one kind, not two"),
    ('{"1": {"int8": 256}}', "/1/int8", "256 out of range 0..255"),
    ('{"1": {"int8": -1}}', "/1/int8", "out of range"),
    ('{"1": {"int16": 65536}}', "/1/int16", "out of range"),
    ('{"1": {"int32": 2147483648}}', "/1/int32", "out of range"),
    ('{"1": {"time": -2147483649}}', "/1/time", "out of range"),
    ('{"1": {"int8": 5.0}}', "/1/int8", "not an integer"),
    ('{"1": {"int8": true}}', "/1/int8", "not an integer"),
    ('{"1": {"int8": "5"}}', "/1/int8", "not an integer"),
    ('{"1": {"int8": 1, "type": 2}}', "/1/type", "not of kind int8"),
    ('{"1": {"int8": 1, "type": 256}}', "/1/type", "out of range"),
    ('{"1": {"str": "a", "type": 5}}', "/1/type", "bad width code 0x00"),
    ('{"1": {"buffer": "", "type": 86}}', "/1/type", "bad width code 0x50"),
    ('{"1": {"str": "%s", "type": 21}}' % ("x" * 255), "/1/type", "cannot hold a length of 256"),
    ('{"1": {"str": 5}}', "/1/str", "a str is a JSON string"),
    ('{"1": {"str": {"base64": "aGk", "x": 1}}}', "/1/str", "a str is a JSON string"),
    ('{"1": {"str": {"base64": "aGk"}}}', "/1/str/base64", "not padded base64"),
    ('{"1": {"str": "\\ud800"}}', "/1/str", "not valid Unicode"),
    ('{"1": {"buffer": "AAA"}}', "/1/buffer", "padded base64"),
    ('{"1": {"buffer": "AA=A"}}', "/1/buffer", "padded base64"),
    ('{"1": {"buffer": "AA AA"}}', "/1/buffer", "padded base64"),
    ('{"1": {"buffer": 5}}', "/1/buffer", "padded base64"),
    ('{"1": {"xdata": []}}', "/1/xdata", "a record must be a JSON object"),
    ('{"01": {"int8": 5}}', "/01", "a member name is a key 0..255"),
    ('{"256": {"int8": 5}}', "/256", "a member name is a key"),
    ('{"a/b": {"int8": 5}}', "/a~1b", "a member name is a key"),
    ('{"#total": 5, "1": {"int8": 5}}', "/#total", "only an empty record"),
    ('{"#total": 9}', "/#total", "out of range"),
    ('{"#total": null}', "/#total", "not an integer"),
    ('{"1": {"xdata": {"#trailing": ""}}}', "/1/xdata/#trailing", "only the outermost record"),
    ('{"#trailing": "A"}', "/#trailing", "not a padded base64 string"),
    ('{"1": {"int8": NaN}}', "", "NaN is not JSON"),
    ('{"1": ', "", "Expecting value"),
    ('', "", "Expecting value"),
    ('[' * 100000, "", ""),
    ('{"1": {"int32": %s}}' % ("9" * 5000), "", "digits"),
])
def test_from_json_refuses_what_the_tool_refuses_naming_the_place(text, path, match):
    with pytest.raises(JSONFormError, match=match) as e:
        from_json(text)
    assert e.value.path == path
    assert isinstance(e.value, ValueError)


def deep_json(levels):
    text = "{}"
    for _ in range(levels - 1):
        text = '{"1": {"xdata": %s}}' % text
    return text


def test_from_json_takes_64_levels_and_refuses_65():
    assert len(dumps(from_json(deep_json(64)))) == 8 + 63 * 10
    with pytest.raises(JSONFormError, match="deeper than 64") as e:
        from_json(deep_json(65))
    assert e.value.path == "/1/xdata" * 64


def test_from_json_takes_bytes_with_or_without_a_bom():
    assert from_json(b'\xef\xbb\xbf{"1": {"str": "\xc3\xa9"}}') == Record({1: "é"})
    with pytest.raises(JSONFormError, match="invalid UTF-8"):
        from_json(b'{"1": {"str": "\xff"}}')
    with pytest.raises(TypeError):
        from_json(5)


def test_to_json_of_bytes_refuses_what_loads_refuses():
    from mokadu import DecodeError
    with pytest.raises(DecodeError):
        to_json(b"\x10\x20\x30\x40\x00\x00\x00\x09")
    with pytest.raises(TypeError):
        to_json({})


def test_from_json_reads_at_most_what_pack_reads(xdata_tool, tmp_path):
    import subprocess
    big = '{"1": {"buffer": "%s"}}' % ("A" * ((64 << 20) - 20))  # 64 MiB and 1 byte
    assert len(big) == (64 << 20) + 1
    for text in (big, big.encode()):
        with pytest.raises(JSONFormError, match="more than 67108864 bytes of JSON"):
            from_json(text)
    (tmp_path / "big.json").write_text(big)
    tool = subprocess.run([str(xdata_tool), "pack", "-o", str(tmp_path / "out"), str(tmp_path / "big.json")],
                          capture_output=True, text=True)
    assert tool.returncode == 1 and "more than 67108864 bytes of JSON" in tool.stderr
    assert len(dumps(from_json(big[:-7] + '"}}'))) > 47 << 20  # under the limit: read


def test_to_json_lists_keys_as_the_tool_does_for_the_same_bytes():
    r = Record()
    for k in (9, 2, 5):
        r[k] = Int8(k)
    assert list(json.loads(to_json(r))) == ["2", "5", "9"]
    assert to_json(r) == to_json(dumps(r))
    stored = bytes.fromhex("1020304000000011 090109 020102 050105")  # keys out of order, as stored
    assert list(json.loads(to_json(stored))) == ["9", "2", "5"]
    assert to_json(r, indent=None) == '{"2":{"int8":2},"5":{"int8":5},"9":{"int8":9}}'
