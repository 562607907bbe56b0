"""The xdata tool's JSON form of a record, character for character as
``xdata json`` prints it and taking what ``xdata pack`` takes.

A record is an object of keys in decimal, each item ``{"KIND": VALUE}``
with an optional ``"type"`` (a stored type byte other than the library's
choice); strings that are not NUL-terminated UTF-8 are ``{"base64": ...}``,
buffers padded base64; ``"#total"`` keeps an empty record's declared total
of 8 or less other than 8, ``"#trailing"`` the bytes after the outermost
record.
"""
from __future__ import annotations

import base64
import binascii
import json
import re
from typing import Any, Dict, List, Optional, Tuple, Union

from .codec import loads
from .errors import EncodeError, JSONFormError
from .record import (INT32_MAX, INT32_MIN, KIND_NAMES, MAX_DEPTH, MAX_TOTAL, Int8, Int16, Int32, RawStr,
                     Record, Time, _pairs, _text_or_raw, default_width)

__all__ = ["to_json", "from_json"]

# The most JSON text `xdata pack` reads.
MAX_JSON = 64 << 20


def to_json(source: Any, *, indent: Optional[int] = 2) -> str:
    """The JSON text of a record, or of serialized bytes (any object of the
    buffer protocol, read with loads, so DecodeError for bytes that are not
    a record), as ``xdata json`` prints it (without its final newline):
    items in the order the record's bytes hold them (ascending keys for a
    record built in Python, the stored order for a decoded one). indent=None
    gives the compact one-line form of ``xdata json --seq``. EncodeError for
    a record nested deeper than MAX_DEPTH; TypeError for anything else."""
    if not isinstance(source, Record):
        try:
            memoryview(source)
        except TypeError:
            raise TypeError("to_json takes a Record or a bytes-like object, not %s"
                            % type(source).__name__) from None
        source = loads(source)
    doc = _doc(source, 1)
    if source.trailing:
        doc["#trailing"] = _b64(source.trailing)
    if indent is None:
        return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
    return json.dumps(doc, indent=indent, ensure_ascii=False)


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _doc(record: Record, level: int) -> Dict[str, Any]:
    if level > MAX_DEPTH:
        raise EncodeError((), "nested records deeper than %d levels" % MAX_DEPTH)
    doc: Dict[str, Any] = {}
    if not len(record):
        if record.declared_total is not None and record.declared_total != 8:
            doc["#total"] = record.declared_total
        return doc
    types = record._types or {}
    value: Any
    for key, value in _pairs(record):
        t = type(value)
        item: Dict[str, Any]
        if t is str:
            item = {"str": value}
        elif t is bytes:
            item = {"buffer": _b64(value)}
        elif t is RawStr:
            data = value.data
            text = None
            if data[-1:] == b"\x00":
                try:
                    text = data[:-1].decode("utf-8")
                except UnicodeDecodeError:
                    pass
            item = {"str": text} if text is not None else {"str": {"base64": _b64(data)}}
        elif isinstance(value, Record):
            try:
                item = {"xdata": _doc(value, level + 1)}
            except EncodeError as e:
                raise EncodeError((key,) + e.path, e.what) from None
        else:
            item = {str(KIND_NAMES[value.code]): int(value)}
        tb = types.get(key)
        if tb is not None:
            item["type"] = tb
        doc[str(key)] = item
    return doc


class _Object(List[Tuple[str, Any]]):
    """A JSON object's members in document order."""


def _members(pairs: List[Tuple[str, Any]]) -> _Object:
    seen = set()
    for name, _ in pairs:
        if name in seen:
            raise JSONFormError("", 'member "%s" repeated in one object' % name)
        seen.add(name)
    return _Object(pairs)


def _no_constant(name: str) -> None:
    raise JSONFormError("", "%s is not JSON" % name)


_PADDED_B64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\Z")


def _unb64(text: Any, path: str, what: str) -> bytes:
    if type(text) is not str or not _PADDED_B64.match(text):
        raise JSONFormError(path, what)
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error:
        raise JSONFormError(path, what) from None


def _int(value: Any, path: str, low: int, high: int) -> int:
    if type(value) is not int:
        raise JSONFormError(path, "not an integer")
    if not low <= value <= high:
        raise JSONFormError(path, "%d out of range %d..%d" % (value, low, high))
    return value


def _token(name: str) -> str:
    return name.replace("~", "~0").replace("/", "~1")


def _key_of(name: str) -> int:
    if not name or len(name) > 3 or (len(name) > 1 and name[0] == "0") or not all("0" <= c <= "9" for c in name):
        return -1
    k = int(name)
    return k if k <= 255 else -1


_KINDS = {name: code for code, name in enumerate(KIND_NAMES) if name}
_INT_KINDS = {1: (Int8, 0, 0xFF), 2: (Int16, 0, 0xFFFF), 3: (Int32, INT32_MIN, INT32_MAX),
              4: (Time, INT32_MIN, INT32_MAX)}


def from_json(text: Union[str, bytes, bytearray]) -> Record:
    """The record that the tool's JSON form describes, or JSONFormError (a
    ValueError) naming the place as a JSON pointer where ``xdata pack``
    would refuse it. ``dumps(from_json(text), exact=True)`` is what ``xdata
    pack`` writes. Like pack, it reads at most 64 MiB of JSON."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text)
        if len(text) > MAX_JSON:
            raise JSONFormError("", "more than %d bytes of JSON, more than pack reads" % MAX_JSON)
        if text.startswith(b"\xef\xbb\xbf"):
            text = text[3:]
        try:
            text = text.decode("utf-8")
        except UnicodeDecodeError as e:
            raise JSONFormError("", "invalid UTF-8 at byte %d" % e.start) from None
    elif not isinstance(text, str):
        raise TypeError("from_json takes str or bytes, not %s" % type(text).__name__)
    elif len(text) > MAX_JSON // 4 and len(text.encode("utf-8", "surrogatepass")) > MAX_JSON:
        raise JSONFormError("", "more than %d bytes of JSON, more than pack reads" % MAX_JSON)
    try:
        doc = json.loads(text, object_pairs_hook=_members, parse_constant=_no_constant)
    except JSONFormError:
        raise
    except json.JSONDecodeError as e:
        raise JSONFormError("", "%s at line %d, column %d" % (e.msg, e.lineno, e.colno)) from None
    except RecursionError:
        raise JSONFormError("", "nested too deeply") from None
    except ValueError as e:  # e.g. an integer of more digits than int() takes
        raise JSONFormError("", str(e)) from None
    record, _ = _record(doc, "", 1)
    if type(doc) is _Object:
        for name, value in doc:
            if name == "#trailing":
                record.trailing = _unb64(value, "/#trailing", "not a padded base64 string")
    return record


_NONE: Any = object()  # no "#total" member


def _record(doc: Any, path: str, level: int) -> Tuple[Record, int]:
    """The record of a JSON object and its serialized length."""
    if type(doc) is not _Object:
        raise JSONFormError(path, "a record must be a JSON object of keys")
    if level > MAX_DEPTH:
        raise JSONFormError(path, "nested records deeper than %d levels" % MAX_DEPTH)
    record = Record()
    items = record._items
    declared = _NONE
    size = 8
    for name, value in doc:
        mpath = path + "/" + _token(name)
        if name == "#total":
            declared = value
            continue
        if name == "#trailing":
            if level != 1:
                raise JSONFormError(mpath, "only the outermost record has trailing bytes")
            continue
        key = _key_of(name)
        if key < 0:
            raise JSONFormError(mpath, 'a member name is a key 0..255 in decimal, "#total" or "#trailing"')
        items[key], tb, n = _item(value, mpath, level)
        size += n
        if tb is not None:
            record.set_type_byte(key, tb)
    if size > MAX_TOTAL:
        raise JSONFormError(path, "record longer than %d bytes" % MAX_TOTAL)
    if declared is not _NONE:
        d = _int(declared, path + "/#total", INT32_MIN, 8)
        if items:
            raise JSONFormError(path + "/#total", "only an empty record declares its own total")
        if d != 8:
            record.declared_total = d
    return record, size


def _item(item: Any, path: str, level: int) -> Tuple[Any, Optional[int], int]:
    """An item's value, its type byte if given, and its serialized size."""
    if type(item) is not _Object:
        raise JSONFormError(path, 'an item must be an object such as {"int8": 5}')
    code = 0
    value = type_byte = None
    for name, member in item:
        if name == "type":
            type_byte = member
            continue
        c = _KINDS.get(name, 0)
        if c == 0:
            raise JSONFormError(path + "/" + _token(name), 'unknown kind "%s"' % name)
        if code:
            raise JSONFormError(path, "an item holds one kind, not two")
        code, value = c, member
    if code == 0:
        raise JSONFormError(path, "an item needs a kind (int8, int16, int32, time, str, buffer, xdata)")
    vpath = path + "/" + str(KIND_NAMES[code])
    result: Any
    if code == 5:
        if type(value) is str:
            try:
                data = value.encode("utf-8")
            except UnicodeEncodeError:
                raise JSONFormError(vpath, "not valid Unicode (a lone surrogate)") from None
            result, n = value, len(data) + 1
        elif type(value) is _Object and len(value) == 1 and value[0][0] == "base64" and type(value[0][1]) is str:
            data = _unb64(value[0][1], vpath + "/base64", "not padded base64")
            result, n = _text_or_raw(data), len(data)
        else:
            raise JSONFormError(vpath, 'a str is a JSON string or {"base64": "..."}')
    elif code == 6:
        result = _unb64(value, vpath, "a buffer is a padded base64 string")
        n = len(result)
    elif code == 7:
        result, size = _record(value, vpath, level + 1)
    else:
        cls, low, high = _INT_KINDS[code]
        # The type byte is checked before the value, as the tool does.
        if type_byte is not None:
            _type(type_byte, code, 0, path)
        result = int.__new__(cls, _int(value, vpath, low, high))
    if type_byte is not None:
        tb = _type(type_byte, code, n if code in (5, 6) else 0, path)
    else:
        tb = None
    if code in (5, 6):
        if n > 0xFFFFFFFF:
            raise JSONFormError(vpath, "longer than a length field can hold")
        field = {0x10: 1, 0x20: 2}.get((tb or default_width(n)) & 0xF0, 4)
        return result, tb, 2 + field + n
    if code == 7:
        return result, tb, 2 + size
    return result, tb, 2 + (1 if code == 1 else 2 if code == 2 else 4)


def _type(value: Any, code: int, length: int, path: str) -> int:
    tb = _int(value, path + "/type", 0, 255)
    if tb & 0x0F != code:
        raise JSONFormError(path + "/type", "type byte 0x%02x is not of kind %s" % (tb, KIND_NAMES[code]))
    if code in (5, 6):
        width = tb & 0xF0
        if width not in (0x10, 0x20, 0x30, 0x40):
            raise JSONFormError(path + "/type", "bad width code 0x%02x" % width)
        if (width == 0x10 and length > 0xFF) or (width == 0x20 and length > 0xFFFF):
            raise JSONFormError(path + "/type", "width code 0x%02x cannot hold a length of %d" % (width, length))
    return tb
