"""The record model: a mutable mapping from key to typed value, and the value
types for the kinds a Python int cannot tell apart.

Strings are ``str`` (stored as UTF-8 with their NUL), buffers ``bytes`` and
nested records ``Record``; ``RawStr`` carries the exact bytes of a decoded
string that is not NUL-terminated UTF-8.
"""
from __future__ import annotations

import datetime as _dt
from collections.abc import Iterator, Mapping, MutableMapping
from typing import Union

__all__ = ["Int8", "Int16", "Int32", "Time", "RawStr", "Record", "Value",
           "MAX_DEPTH", "MAX_TOTAL"]

MAX_DEPTH = 64             # XDATA_MAX_DEPTH: a record without nested records has depth 1
MAX_TOTAL = 0x7FFFFF7F     # XDATA_MAX_TOTAL: the largest serialized length of a record
INT32_MIN = -0x80000000
INT32_MAX = 0x7FFFFFFF

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


class _Sized(int):
    """The integer kinds: an int in the kind's range."""
    __slots__ = ()
    code = 0
    low = high = 0

    def __new__(cls, value: int = 0):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("%s takes an int, not %s" % (cls.__name__, type(value).__name__))
        if not cls.low <= value <= cls.high:
            raise ValueError("%s %d out of range %d..%d" % (cls.__name__, value, cls.low, cls.high))
        return int.__new__(cls, value)

    def __repr__(self) -> str:
        return "%s(%d)" % (type(self).__name__, self)


class Int8(_Sized):
    """An unsigned 8-bit integer item (0..255)."""
    __slots__ = ()
    code = 1
    low, high = 0, 0xFF


class Int16(_Sized):
    """An unsigned 16-bit integer item (0..65535)."""
    __slots__ = ()
    code = 2
    low, high = 0, 0xFFFF


class Int32(_Sized):
    """A signed 32-bit integer item."""
    __slots__ = ()
    code = 3
    low, high = INT32_MIN, INT32_MAX


class Time(_Sized):
    """A time item: signed 32-bit seconds since 1970-01-01 UTC.

    Made from the seconds or from a timezone-aware ``datetime``; ``.datetime``
    gives it back in UTC, ``int(t)`` the raw seconds.
    """
    __slots__ = ()
    code = 4
    low, high = INT32_MIN, INT32_MAX

    def __new__(cls, value: Union[int, _dt.datetime] = 0) -> Time:
        if isinstance(value, _dt.datetime):
            value = _seconds(value)
        return _Sized.__new__(cls, value)

    @property
    def datetime(self) -> _dt.datetime:
        return _EPOCH + _dt.timedelta(seconds=int(self))


def _seconds(value: _dt.datetime) -> int:
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError("a naive datetime has no defined instant; give it a tzinfo (e.g. timezone.utc)")
    delta = value - _EPOCH
    if delta.microseconds:
        raise ValueError("a time has whole seconds; %s has a fraction" % value.isoformat())
    return delta.days * 86400 + delta.seconds


class RawStr:
    """A string item given by its exact stored bytes, for strings that are not
    UTF-8 text followed by one NUL (a decoded string without its NUL, or in
    another encoding). ``data`` includes the NUL if the item has one."""
    __slots__ = ("data",)

    def __init__(self, data: Union[bytes, bytearray, memoryview]) -> None:
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("RawStr takes bytes, not %s" % type(data).__name__)
        object.__setattr__(self, "data", bytes(data))

    def __setattr__(self, name, value):
        raise AttributeError("RawStr is immutable")

    def __eq__(self, other: object) -> bool:
        return type(other) is RawStr and other.data == self.data

    def __hash__(self) -> int:
        return hash((RawStr, self.data))

    def __reduce__(self):
        return (RawStr, (self.data,))

    def __repr__(self) -> str:
        return "RawStr(%r)" % (self.data,)


Value = Union[Int8, Int16, Int32, Time, str, bytes, RawStr, "Record"]

# Width codes (high nibble) of a string or buffer item and the bytes of their
# length field.
_FIELD = {0x10: 1, 0x20: 2, 0x30: 4, 0x40: 4}
_FIELD_MAX = {0x10: 0xFF, 0x20: 0xFFFF, 0x30: 0xFFFFFFFF, 0x40: 0xFFFFFFFF}


def default_width(length: int) -> int:
    """The width code the library picks for a string or buffer length."""
    if length < 0x100:
        return 0x10
    if length < 0x10000:
        return 0x20
    if length < 0x1000000:
        return 0x30
    return 0x40


def kind_code(value: Value) -> int:
    t = type(value)
    if t is str or t is RawStr:
        return 5
    if t is bytes:
        return 6
    if isinstance(value, Record):
        return 7
    return value.code


def stored_length(value: Value) -> int:
    """Length field of a string or buffer item (a str counts its NUL)."""
    t = type(value)
    if t is str:
        return len(value.encode("utf-8")) + 1
    if t is RawStr:
        return len(value.data)
    return len(value)


def normalize(key: int, value: object) -> Value:
    """The stored form of a value offered under key, or TypeError/ValueError
    naming the key."""
    t = type(value)
    if t is RawStr:
        return _text_or_raw(value.data)
    if t in _EXACT:
        if t is str:
            try:
                value.encode("utf-8")
            except UnicodeEncodeError as e:
                raise ValueError("key %d: str is not encodable as UTF-8 (%s)" % (key, e.reason)) from None
        return value
    if isinstance(value, Record):
        return value
    if isinstance(value, _Sized):
        for cls in (Int8, Int16, Int32, Time):
            if isinstance(value, cls):
                return int.__new__(cls, value)
    if isinstance(value, RawStr):
        return _text_or_raw(value.data)
    if isinstance(value, _dt.datetime):
        try:
            return Time(value)
        except ValueError as e:
            raise ValueError("key %d: %s" % (key, e)) from None
    if isinstance(value, str):
        return normalize(key, str.__str__(value))
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, int) and not isinstance(value, bool):
        raise TypeError("key %d: a plain int has no kind; give Int8, Int16, Int32 or Time" % key)
    raise TypeError("key %d: %s is not a record value (Int8, Int16, Int32, Time, str, bytes, RawStr, Record)"
                    % (key, t.__name__))


def _text_or_raw(data: bytes) -> Union[str, RawStr]:
    """The str of NUL-terminated UTF-8 bytes (the same item), else RawStr."""
    if data[-1:] == b"\x00":
        try:
            return data[:-1].decode("utf-8")
        except UnicodeDecodeError:
            pass
    return RawStr(data)


_EXACT = frozenset((Int8, Int16, Int32, Time, str, bytes, RawStr))


def check_key(key: object) -> int:
    """key as an int 1..255, else TypeError or ValueError."""
    if type(key) is not int:
        if isinstance(key, bool) or not isinstance(key, int):
            raise TypeError("a key is an int 1..255, not %s" % type(key).__name__)
        key = int(key)
    if not 1 <= key <= 255:
        raise ValueError("key %d out of range 1..255" % key)
    return key


def check_type_byte(key: int, value: Value, type_byte: int) -> int:
    """type_byte if it fits the value's kind and length, else ValueError."""
    if type(type_byte) is not int or not 0 <= type_byte <= 255:
        raise ValueError("key %d: a type byte is an int 0..255" % key)
    code = kind_code(value)
    if type_byte & 0x0F != code:
        raise ValueError("key %d: type byte 0x%02x is not of kind %s" % (key, type_byte, KIND_NAMES[code]))
    if code in (5, 6):
        width = type_byte & 0xF0
        if width not in _FIELD:
            raise ValueError("key %d: bad width code 0x%02x" % (key, width))
        length = stored_length(value)
        if length > _FIELD_MAX[width]:
            raise ValueError("key %d: width code 0x%02x cannot hold a length of %d" % (key, width, length))
    return type_byte


KIND_NAMES = (None, "int8", "int16", "int32", "time", "str", "buffer", "xdata")


class Record(MutableMapping):
    """A record: at most one typed value per key 1..255 (key 0 only in decoded
    input), in insertion order (input order for decoded records).

    Assigning replaces whatever the key held. Nested records are held by
    reference, like any Python container. Besides its items a record keeps
    what only unusual bytes hold, so that it writes back the bytes it was read
    from: stored type bytes other than the library's choice (``type_byte``),
    the declared total of an empty record read with a total of 8 or less other
    than 8 (``declared_total``), and the bytes after an outermost record
    (``trailing``).
    """
    __slots__ = ("_items", "_types", "_declared", "_trailing")

    def __init__(self, items: Union[Mapping, None] = None, /) -> None:
        self._items: dict = {}
        self._types: dict = {}
        self._declared: Union[int, None] = None
        self._trailing: bytes = b""
        if items is not None:
            for key, value in (items.items() if isinstance(items, Mapping) else items):
                self[key] = value

    # -- mapping --
    def __getitem__(self, key: int) -> Value:
        return self._items[key]

    def __setitem__(self, key: int, value: Value) -> None:
        key = check_key(key)
        if value is self:
            raise ValueError("key %d: a record cannot hold itself" % key)
        self._items[key] = normalize(key, value)
        if self._types:
            self._types.pop(key, None)
        self._declared = None

    @property
    def declared_total(self) -> Union[int, None]:
        """The total an empty record was read with when it was 8 or less
        other than 8 (such a record reads as empty); None otherwise. Kept
        only while the record is empty, and only by dumps(exact=True) and
        the JSON form."""
        return self._declared

    @declared_total.setter
    def declared_total(self, total: Union[int, None]) -> None:
        if total is not None:
            if type(total) is not int or not INT32_MIN <= total <= 8:
                raise ValueError("a declared total is None or an int %d..8" % INT32_MIN)
            if total == 8:
                total = None
        self._declared = total

    @property
    def trailing(self) -> bytes:
        """Bytes after an outermost record, which readers ignore; written
        only by dumps(exact=True) and the JSON form."""
        return self._trailing

    @trailing.setter
    def trailing(self, data: Union[bytes, bytearray, memoryview]) -> None:
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("trailing bytes are bytes, not %s" % type(data).__name__)
        self._trailing = bytes(data)

    def __delitem__(self, key: int) -> None:
        del self._items[key]
        self._types.pop(key, None)

    def __iter__(self) -> Iterator[int]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def __contains__(self, key: object) -> bool:
        return key in self._items

    def __eq__(self, other: object) -> bool:
        """Same keys, each with the same kind, value and type byte; the same
        declared total and trailing bytes. Order does not count."""
        if not isinstance(other, Record):
            return NotImplemented
        if self is other:
            return True
        a, b = self._items, other._items
        if a.keys() != b.keys() or self._types != other._types:
            return False
        if self._declared != other._declared or self._trailing != other._trailing:
            return False
        return all(type(a[k]) is type(b[k]) and a[k] == b[k] for k in a)

    __hash__ = None  # mutable

    # -- type bytes --
    def type_byte(self, key: int) -> int:
        """The type byte the item under key is written with: type code in the
        low nibble, width code in the high nibble for strings and buffers."""
        value = self._items[key]
        stored = self._types.get(key)
        if stored is not None:
            return stored
        code = kind_code(value)
        if code in (5, 6):
            return code | default_width(stored_length(value))
        return code

    def set_type_byte(self, key: int, type_byte: Union[int, None]) -> None:
        """Write the item under key with type_byte (None: the library's choice).
        It must name the item's kind and, for a string or buffer, a width code
        whose field holds the length. Assigning the key a value drops it."""
        value = self._items[key]
        if type_byte is None:
            self._types.pop(key, None)
            return
        check_type_byte(key, value, type_byte)
        self._types.pop(key, None)
        if type_byte != self.type_byte(key):
            self._types[key] = type_byte

    # -- the rest --
    def copy(self) -> Record:
        """A shallow copy (nested records shared), with the type bytes and
        what the record keeps of its bytes."""
        r = Record()
        r._items = dict(self._items)
        r._types = dict(self._types)
        r._declared = self._declared
        r._trailing = self._trailing
        return r

    def __repr__(self) -> str:
        return _repr(self, set())


def _repr(record: Record, active: set) -> str:
    if id(record) in active:
        return "Record(...)"
    active.add(id(record))
    try:
        parts = []
        for k, v in record._items.items():
            parts.append("%d: %s" % (k, _repr(v, active) if isinstance(v, Record) else repr(v)))
        extra = ""
        if record._types:
            extra += ", types={%s}" % ", ".join("%d: 0x%02x" % kv for kv in record._types.items())
        if record.declared_total is not None:
            extra += ", declared_total=%d" % record.declared_total
        if record.trailing:
            extra += ", trailing=%r" % (record.trailing,)
        return "Record({%s}%s)" % (", ".join(parts), extra)
    finally:
        active.discard(id(record))
