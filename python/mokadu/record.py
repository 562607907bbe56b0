"""The record model: a mutable mapping from key to typed value, and the value
types for the kinds a Python int cannot tell apart.

Strings are ``str`` (stored as UTF-8 with their NUL), buffers ``bytes`` and
nested records ``Record``; ``RawStr`` carries the exact bytes of a decoded
string that is not NUL-terminated UTF-8.
"""
from __future__ import annotations

import datetime as _dt
from collections.abc import Iterable, Iterator, Mapping, MutableMapping
from typing import Any, Dict, List, Optional, Tuple, Union, cast, overload

__all__ = ["Int8", "Int16", "Int32", "Time", "RawStr", "Record", "Value", "Assignable",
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

    def __new__(cls, value: int = 0) -> "_Sized":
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

    def __new__(cls, value: Union[int, _dt.datetime] = 0) -> "Time":
        if isinstance(value, _dt.datetime):
            value = _seconds(value)
        return cast("Time", _Sized.__new__(cls, value))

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
    data: bytes

    def __init__(self, data: Union[bytes, bytearray, memoryview]) -> None:
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("RawStr takes bytes, not %s" % type(data).__name__)
        object.__setattr__(self, "data", bytes(data))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("RawStr is immutable")

    def __eq__(self, other: object) -> bool:
        return type(other) is RawStr and other.data == self.data

    def __hash__(self) -> int:
        return hash((RawStr, self.data))

    def __reduce__(self) -> Tuple[Any, ...]:
        return (RawStr, (self.data,))

    def __repr__(self) -> str:
        return "RawStr(%r)" % (self.data,)


# What a record holds, and what assignment takes: a Value, a timezone-aware
# datetime (a Time), a bytearray or memoryview (bytes), or a plain int under
# a key that holds an integer kind (stored as that kind).
Value = Union[Int8, Int16, Int32, Time, str, bytes, RawStr, "Record"]
Assignable = Union[Value, _dt.datetime, bytearray, memoryview, int]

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
    return cast(_Sized, value).code


def stored_length(value: Value) -> int:
    """Length field of a string or buffer item (a str counts its NUL)."""
    t = type(value)
    if t is str:
        return len(cast(str, value).encode("utf-8")) + 1
    if t is RawStr:
        return len(cast(RawStr, value).data)
    return len(cast(bytes, value))


_KINDS = (Int8, Int16, Int32, Time)


def normalize(key: int, value: object, old: object = None) -> Value:
    """The stored form of a value offered under key (which holds old), or
    TypeError/ValueError naming the key. Strings holding a NUL and empty
    buffers are refused, as the library's insertions refuse them (RawStr
    gives exact bytes, NULs included); a plain int takes the integer kind
    the key holds."""
    t = type(value)
    if t is str or (t is not RawStr and isinstance(value, str)):
        text = str.__str__(cast(str, value))
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as e:
            raise ValueError("key %d: str is not encodable as UTF-8 (%s)" % (key, e.reason)) from None
        if "\x00" in text:
            raise ValueError("key %d: a str holding a NUL, which ends the library's strings "
                             "(RawStr gives exact bytes)" % key)
        return text
    if t is Int8 or t is Int16 or t is Int32 or t is Time:
        return cast(Value, value)
    if isinstance(value, Record):
        return value
    if isinstance(value, _Sized):
        for cls in _KINDS:
            if isinstance(value, cls):
                return cast(Value, int.__new__(cls, value))
    if isinstance(value, RawStr):
        if not value.data:
            raise ValueError("key %d: an empty RawStr (a string item holds at least its NUL)" % key)
        return _text_or_raw(value.data)
    if isinstance(value, _dt.datetime):
        try:
            return Time(value)
        except ValueError as e:
            raise ValueError("key %d: %s" % (key, e)) from None
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        if not data:
            raise ValueError("key %d: an empty buffer (the library stores buffers of 1 byte or more)" % key)
        return data
    if isinstance(value, int) and not isinstance(value, bool):
        if isinstance(old, _Sized):
            cls = type(old)
            try:
                return cast(Value, cls(value))
            except ValueError as e:
                raise ValueError("key %d: %s" % (key, e)) from None
        raise TypeError("key %d: a plain int has no kind; give Int8, Int16, Int32 or Time "
                        "(or assign it to a key that holds one)" % key)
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


def _pairs(record: "Record") -> Iterable[Tuple[int, Value]]:
    """The items of record, in its order, in either form."""
    items = record._items
    return cast(Dict[int, Value], items).items() if type(items) is dict else zip(items[-1], items)


def _as_dict(record: "Record") -> Dict[int, Value]:
    """The items of record as a dict: its own, or a new one of the same
    items in the same order."""
    items = record._items
    return cast(Dict[int, Value], items) if type(items) is dict else dict(zip(items[-1], items))


KIND_NAMES = (None, "int8", "int16", "int32", "time", "str", "buffer", "xdata")

Items = Union[Mapping[int, Assignable], Iterable[Tuple[int, Assignable]], None]


class Record(MutableMapping[int, Value]):
    """A record: at most one typed value per key 1..255 (key 0 only in decoded
    input). Built in Python, its keys stay in ascending order, the order the
    library writes them; a decoded record keeps the order it was stored in.

    Assigning replaces whatever the key held; a plain int assigned to a key
    holding Int8, Int16, Int32 or Time takes that kind (``r[1] = r[1] + 1``),
    if it is in range. Nested records are held by reference, like any Python
    container. Besides its items a record keeps what only unusual bytes hold,
    so that it writes back the bytes it was read from: stored type bytes
    other than the library's choice (``type_byte``), the declared total of an
    empty record read with a total of 8 or less other than 8
    (``declared_total``), and the bytes after an outermost record
    (``trailing``); the constructor takes all three, as ``repr`` shows them.
    """
    # _items holds the items in one of two forms: a dict, or, as the
    # compiled reader builds it, a tuple of the values followed by the
    # bytes of their keys, in stored order, a quarter of a dict's memory.
    # The first change turns the tuple into the dict of the same items in
    # the same order. Nothing else tells the forms apart: iteration goes
    # over the keys as they are when it starts, in both. One slot holds
    # either form, so that a reader in another thread sees the one or the
    # other, never half of a change.
    __slots__ = ("_items", "_types", "_declared", "_trailing")
    _items: Any  # Dict[int, Value], or (*values, keys)
    _types: Optional[Dict[int, int]]  # None while no item has a type byte of its own
    _declared: Optional[int]
    _trailing: bytes

    @overload
    def __init__(self, items: Optional[Mapping[int, Assignable]] = None, /, *,
                 types: Optional[Mapping[int, int]] = None, declared_total: Optional[int] = None,
                 trailing: Union[bytes, bytearray, memoryview] = b"") -> None: ...

    @overload
    def __init__(self, items: Iterable[Tuple[int, Assignable]], /, *,
                 types: Optional[Mapping[int, int]] = None, declared_total: Optional[int] = None,
                 trailing: Union[bytes, bytearray, memoryview] = b"") -> None: ...

    def __init__(self, items: Items = None, /, *, types: Optional[Mapping[int, int]] = None,
                 declared_total: Optional[int] = None,
                 trailing: Union[bytes, bytearray, memoryview] = b"") -> None:
        self._items = {}
        self._types = None
        self._declared = None
        self._trailing = b""
        if items is not None:
            pairs = items.items() if isinstance(items, Mapping) else items
            for key, value in pairs:
                self[key] = value
        if types:
            for key, tb in types.items():
                self.set_type_byte(key, tb)
        self.declared_total = declared_total
        self.trailing = trailing

    # -- mapping --
    def __getitem__(self, key: int) -> Value:
        items = self._items
        if type(items) is dict:
            return cast(Value, items[key])
        if type(key) is int and 0 <= key <= 255:
            i = items[-1].find(key)
            if i < 0:
                raise KeyError(key)
            return cast(Value, items[i])
        return cast(Value, dict(zip(items[-1], items))[key])  # what a dict makes of any other key

    def _thaw(self) -> Dict[int, Value]:
        """The items as a dict, the form a record is changed in."""
        items = self._items
        if type(items) is not dict:
            items = self._items = dict(zip(items[-1], items))
        return cast(Dict[int, Value], items)

    def __setitem__(self, key: int, value: Assignable) -> None:
        key = check_key(key)
        if value is self:
            raise ValueError("key %d: a record cannot hold itself" % key)
        items = self._thaw()
        old = items.get(key)
        stored = normalize(key, value, old)
        if old is None and items and key < next(reversed(items)):
            items[key] = stored
            self._items = dict(sorted(items.items()))  # built records keep the library's key order
        else:
            items[key] = stored
        if self._types:
            self._types.pop(key, None)
        self._declared = None

    @property
    def declared_total(self) -> Optional[int]:
        """The total an empty record was read with when it was 8 or less
        other than 8 (such a record reads as empty); None otherwise. Kept
        only while the record is empty, and only by dumps(exact=True) and
        the JSON form."""
        return self._declared

    @declared_total.setter
    def declared_total(self, total: Optional[int]) -> None:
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
        del self._thaw()[key]
        if self._types:
            self._types.pop(key, None)

    def __iter__(self) -> Iterator[int]:
        """The keys the record holds now: the loop may change the record."""
        items = self._items
        return iter(tuple(items) if type(items) is dict else items[-1])

    def __len__(self) -> int:
        items = self._items
        return len(items) if type(items) is dict else len(items) - 1

    def __contains__(self, key: object) -> bool:
        items = self._items
        if type(items) is dict:
            return key in items
        if type(key) is int:
            return 0 <= key <= 255 and items[-1].find(key) >= 0
        return key in dict(zip(items[-1], items))

    def __eq__(self, other: object) -> bool:
        """Same keys, each with the same kind, value and type byte; the same
        declared total and trailing bytes. Order does not count. Records of
        any depth compare, and records that hold themselves: two records are
        equal when nothing reachable tells them apart."""
        if not isinstance(other, Record):
            return NotImplemented
        seen = set()
        todo: List[Tuple[Record, Record]] = [(self, other)]
        while todo:
            a, b = todo.pop()
            if a is b or (id(a), id(b)) in seen:
                continue
            seen.add((id(a), id(b)))
            if (a._types or None) != (b._types or None):
                return False
            if a._declared != b._declared or a._trailing != b._trailing:
                return False
            pairs: Iterable[Tuple[Value, Value]]
            x, y = a._items, b._items
            if type(x) is tuple and type(y) is tuple and x[-1] == y[-1]:
                pairs = zip(x, y)  # the same keys in the same order (and, last, the keys themselves)
            else:
                x, y = _as_dict(a), _as_dict(b)
                if x.keys() != y.keys():
                    return False
                pairs = ((v, y[k]) for k, v in x.items())
            for v, w in pairs:
                if isinstance(v, Record) and isinstance(w, Record):
                    todo.append((v, w))
                elif type(v) is not type(w) or v != w:
                    return False
        return True

    __hash__ = None  # type: ignore[assignment]  # mutable

    # -- type bytes --
    def type_byte(self, key: int) -> int:
        """The type byte the item under key is written with: type code in the
        low nibble, width code in the high nibble for strings and buffers."""
        value = self[key]
        stored = self._types.get(key) if self._types else None
        if stored is not None:
            return stored
        code = kind_code(value)
        if code in (5, 6):
            return code | default_width(stored_length(value))
        return code

    def set_type_byte(self, key: int, type_byte: Optional[int]) -> None:
        """Write the item under key with type_byte (None: the library's choice).
        It must name the item's kind and, for a string or buffer, a width code
        whose field holds the length. Assigning the key a value drops it."""
        value = self[key]
        if type_byte is None:
            if self._types:
                self._types.pop(key, None)
            return
        check_type_byte(key, value, type_byte)
        if self._types:
            self._types.pop(key, None)
        if type_byte != self.type_byte(key):
            if self._types is None:
                self._types = {}
            self._types[key] = type_byte

    # -- copies, pickles, repr --
    def copy(self) -> "Record":
        """A shallow copy (nested records shared), with the type bytes and
        what the record keeps of its bytes."""
        r = Record()
        items = self._items
        r._items = dict(items) if type(items) is dict else items  # a tuple is never changed
        r._types = dict(self._types) if self._types else None
        r._declared = self._declared
        r._trailing = self._trailing
        return r

    __copy__ = copy

    def __deepcopy__(self, memo: Dict[int, Any]) -> "Record":
        return _rebuild(_flatten(self))

    def __reduce__(self) -> Tuple[Any, ...]:
        # A flat table, so that pickling needs no recursion however deep the
        # record, and a record holding itself comes back holding itself.
        return (_rebuild, (_flatten(self),))

    def __repr__(self) -> str:
        return _repr(self)


# One record of a flattened tree: its items as (key, value, -1) or, for a
# nested record, (key, None, index of that record), then its type bytes, its
# declared total and its trailing bytes.
_Node = Tuple[List[Tuple[int, Optional[Value], int]], Optional[Dict[int, int]], Optional[int], bytes]


def _flatten(record: Record) -> List[_Node]:
    index = {id(record): 0}
    order = [record]
    table: List[_Node] = []
    for r in order:  # grows as nested records are met
        items: List[Tuple[int, Optional[Value], int]] = []
        for k, v in _pairs(r):
            if isinstance(v, Record):
                i = index.get(id(v))
                if i is None:
                    i = index[id(v)] = len(order)
                    order.append(v)
                items.append((k, None, i))
            else:
                items.append((k, v, -1))
        table.append((items, dict(r._types) if r._types else None, r._declared, r._trailing))
    return table


def _rebuild(table: List[_Node]) -> Record:
    records = [Record() for _ in table]
    for r, (items, types, declared, trailing) in zip(records, table):
        r._items = {k: (records[i] if i >= 0 else cast(Value, v)) for k, v, i in items}
        r._types = types
        r._declared = declared
        r._trailing = trailing
    return records[0]


def _value_repr(value: Value) -> str:
    if isinstance(value, str) and "\x00" in value:
        return repr(RawStr(value.encode("utf-8") + b"\x00"))
    return repr(value)


def _read_back(record: Record) -> Optional[str]:
    """loads(b"...") for a record holding what only bytes can hold and the
    constructor refuses (key 0, an empty buffer or string item); None for
    any other record, and for one that cannot be written (it holds itself)."""
    for k, v in _pairs(record):
        if k == 0 or (type(v) is bytes and not v) or (type(v) is RawStr and not v.data):
            break
    else:
        return None
    from .codec import dumps  # codec imports this module
    from .errors import Error
    try:
        return "loads(%r)" % (dumps(record, exact=True),)
    except Error:
        return None


def _repr(record: Record) -> str:
    """Record({...}, types={...}, declared_total=..., trailing=...), nested
    records written out in place and a record inside itself as Record(...);
    built without recursion, so that any depth prints."""
    out: List[str] = []
    active = set()
    # Each frame: a record, its items still to print, whether one was printed.
    stack: List[Tuple[Record, Iterator[Tuple[int, Value]]]] = []

    def enter(r: Record) -> None:
        active.add(id(r))
        out.append("Record({")
        stack.append((r, iter(list(_pairs(r)))))

    text = _read_back(record)
    if text is not None:
        return text
    enter(record)
    first = True
    while stack:
        r, it = stack[-1]
        for k, v in it:
            out.append(("" if first else ", ") + "%d: " % k)
            first = False
            if isinstance(v, Record):
                if id(v) in active:
                    out.append("Record(...)")
                    continue
                text = _read_back(v)
                if text is not None:
                    out.append(text)
                    continue
                enter(v)
                first = True
                break
            out.append(_value_repr(v))
        else:
            stack.pop()
            active.discard(id(r))
            extra = ""
            if r._types:
                extra += ", types={%s}" % ", ".join("%d: 0x%02x" % kv for kv in r._types.items())
            if r._declared is not None:
                extra += ", declared_total=%d" % r._declared
            if r._trailing:
                extra += ", trailing=%r" % (r._trailing,)
            out.append("}%s)" % extra)
            first = False
    return "".join(out)
