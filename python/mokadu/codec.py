"""The serialized form: ``loads`` reads exactly what the library's bounded
reader accepts and reports its refusals as the library does; ``dumps``
writes the bytes the library's writer writes for the same items.

Layout, all numbers big-endian: magic 10 20 30 40, total (signed, the 8
header bytes included), then items of key byte, type byte and value; nested
records are embedded whole.
"""
from __future__ import annotations

import os
import struct
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Tuple, cast

from .errors import DecodeError, EncodeError, Fault
from .record import MAX_DEPTH, MAX_TOTAL, Int8, Int16, Int32, RawStr, Record, Time, Value, _as_dict

__all__ = ["loads", "dumps", "ACCELERATED"]

# What loads reads: bytes, bytearray, memoryview, array.array, mmap.mmap or
# any other object of the buffer protocol.
Buffer = Any


_MAGIC = b"\x10\x20\x30\x40"
_MAGIC_WORD = 0x10203040
_s32 = struct.Struct(">i").unpack_from
_u32 = struct.Struct(">I").unpack_from
_new_int = int.__new__
_new = object.__new__
_set_raw = cast(Any, RawStr).data.__set__


def _record() -> Record:
    r = _new(Record)
    r._items = {}
    r._types = None
    r._declared = None
    r._trailing = b""
    return r


# Immutable, so shared, as the compiled reader shares them.
_INT8 = tuple(_new_int(Int8, v) for v in range(256))


def _raw(data: bytes) -> RawStr:
    r = _new(RawStr)
    _set_raw(r, data)
    return r


def _open(data: Any, start: int, limit: int, level: int) -> Tuple[Record, int, int]:
    """Header checks of the record at start, which must end by limit: the new
    record, its end and where its items begin (both start + 8 when it has
    none)."""
    if level > MAX_DEPTH:
        raise DecodeError(start, Fault.DEPTH)
    if limit - start < 8:
        raise DecodeError(start, Fault.HEADER)
    if data[start:start + 4] != _MAGIC:
        raise DecodeError(start, Fault.MAGIC)
    declared = _s32(data, start + 4)[0]
    record = _record()
    if declared <= 8:
        # A total of 8 or less reads as an empty record of 8 bytes.
        if declared != 8:
            record._declared = declared
        return record, start + 8, start + 8
    if declared > MAX_TOTAL:
        raise DecodeError(start + 4, Fault.TOO_LARGE)
    if declared > limit - start:
        raise DecodeError(start + 4, Fault.TOTAL)
    return record, start + declared, start + 8


def loads(data: Buffer, /, *, max_size: Optional[int] = None, max_items: Optional[int] = None) -> Record:
    """The record serialized in data (any object of the buffer protocol,
    read in place), or DecodeError. Bytes after the record are ignored, as
    the library's reader ignores them, and kept in the record's
    ``trailing``.

    For untrusted input, max_size bounds the record's declared total
    (refused as ``Fault.TOO_LARGE`` at byte 4, as a total above MAX_TOTAL
    is) and max_items the number of items, nested records' included
    (``Fault.ITEMS`` at the first item over). TypeError for arguments of
    the wrong type; MemoryError when memory runs out."""
    size_limit = MAX_TOTAL if max_size is None else _limit(max_size, "max_size", MAX_TOTAL)
    items_left = -1 if max_items is None else _limit(max_items, "max_items", -1)
    view = type(data) is not bytes
    if view:
        try:
            data = memoryview(data)
        except TypeError:
            raise TypeError("loads takes a bytes-like object, not %s" % type(data).__name__) from None
        if not data.c_contiguous:
            raise BufferError("memoryview: underlying buffer is not C-contiguous")
        if data.format != "B" or data.ndim != 1:
            data = data.cast("B")
    record, end = _decode(data, 0, len(data), size_limit, items_left, view)
    if end < len(data):
        record._trailing = bytes(data[end:])
    return record


def _decode(data: Any, start: int, limit: int, size_limit: int, items_left: int, view: bool) -> Tuple[Record, int]:
    """The record at data[start:limit] and its end; fault offsets are
    data's own. items_left below 0: no item limit."""
    # (Without a bound of the caller's, _open refuses a total above MAX_TOTAL the same way.)
    if size_limit < MAX_TOTAL and limit - start >= 8 and data[start:start + 4] == _MAGIC and \
            _s32(data, start + 4)[0] > size_limit:
        raise DecodeError(start + 4, Fault.TOO_LARGE)
    record, end, pos = _open(data, start, limit, 1)
    top = record
    items = record._items
    level = 1
    counting = items_left >= 0
    stack: List[Any] = []  # enclosing records: (record, items, end, level, key, type, item offset)
    value: Any
    while True:
        while pos < end:
            at = pos
            if counting:
                items_left -= 1
                if items_left < 0:
                    raise DecodeError(at, Fault.ITEMS)
            if end - pos < 2:
                raise DecodeError(at, Fault.ITEM)
            key = data[pos]
            t = data[pos + 1]
            pos += 2
            code = t & 0x0F
            if code == 1:
                if pos >= end:
                    raise DecodeError(at, Fault.VALUE)
                value = _INT8[data[pos]]
                pos += 1
                default = 1
            elif code == 3 or code == 4:
                if end - pos < 4:
                    raise DecodeError(at, Fault.VALUE)
                value = _new_int(Int32 if code == 3 else Time, _s32(data, pos)[0])
                pos += 4
                default = code
            elif code == 5 or code == 6:
                width = t & 0xF0
                if width == 0x10:
                    if pos >= end:
                        raise DecodeError(at, Fault.LENGTH)
                    length = data[pos]
                    pos += 1
                elif width == 0x20:
                    if end - pos < 2:
                        raise DecodeError(at, Fault.LENGTH)
                    length = (data[pos] << 8) | data[pos + 1]
                    pos += 2
                elif width == 0x30 or width == 0x40:
                    if end - pos < 4:
                        raise DecodeError(at, Fault.LENGTH)
                    length = _u32(data, pos)[0]
                    pos += 4
                else:
                    raise DecodeError(at + 1, Fault.WIDTH)
                if end - pos < length:
                    raise DecodeError(at, Fault.DATA)
                start = pos
                pos += length
                if code == 6:
                    value = bytes(data[start:pos]) if view else data[start:pos]
                elif length and data[pos - 1] == 0:
                    try:
                        value = str(data[start:pos - 1], "utf-8")
                    except UnicodeDecodeError:
                        value = _raw(bytes(data[start:pos]))
                else:
                    value = _raw(bytes(data[start:pos]))
                default = code | (0x10 if length < 0x100 else 0x20 if length < 0x10000 else
                                  0x30 if length < 0x1000000 else 0x40)
            elif code == 2:
                if end - pos < 2:
                    raise DecodeError(at, Fault.VALUE)
                value = _new_int(Int16, (data[pos] << 8) | data[pos + 1])
                pos += 2
                default = 2
            elif code == 7:
                child, child_end, child_pos = _open(data, pos, end, level + 1)
                if child_pos < child_end:
                    # Read the child's items now; this item is finished
                    # when the child is.
                    stack.append((record, items, end, level, key, t, at))
                    record, items, end, pos = child, child._items, child_end, child_pos
                    level += 1
                    continue
                value = child
                pos = child_end
                default = 7
            else:
                raise DecodeError(at + 1, Fault.TYPE)
            if key in items:
                raise DecodeError(at, Fault.REPEATED)
            items[key] = value
            if t != default:
                if record._types is None:
                    record._types = {}
                record._types[key] = t
        if not stack:
            break
        # The nested record ends where its enclosing item does.
        child = record
        record, items, end, level, key, t, at = stack.pop()
        if key in items:
            raise DecodeError(at, Fault.REPEATED)
        items[key] = child
        if t != 7:
            if record._types is None:
                record._types = {}
            record._types[key] = t
    return top, end


def _limit(value: Optional[int], name: str, default: int) -> int:
    if value is None:
        return default
    if type(value) is not int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("%s is an int or None, not %s" % (name, type(value).__name__))
        value = int(value)
    if value < 0:
        raise ValueError("%s must not be negative" % name)
    return value


class _Refused(Exception):
    """A refusal deep in a record; the keys on its way out name the place."""

    def __init__(self, what: str, key: Optional[int] = None) -> None:
        super().__init__(what)
        self.what = what
        self.keys: List[int] = [] if key is None else [key]


_pack_bbb = struct.Struct(">BBB").pack
_pack_bbh = struct.Struct(">BBH").pack
_pack_bbi = struct.Struct(">BBi").pack
_pack_bbI = struct.Struct(">BBI").pack
_pack_bb = struct.Struct(">BB").pack
_pack_head = struct.Struct(">Ii").pack
_NUL = b"\x00"


def _write(record: Record, parts: List[Any], level: int, exact: bool) -> int:
    """Appends record's header and items to parts; returns its length."""
    if level > MAX_DEPTH:
        raise _Refused("nested records deeper than %d levels" % MAX_DEPTH)
    head = len(parts)
    parts.append(None)
    append = parts.append
    items = record._items
    if type(items) is not dict:
        items = _as_dict(record)
    types = record._types
    size = 8
    for key in (items if exact else sorted(items)):
        value: Any = items[key]
        t = type(value)
        tb = types.get(key) if types else None
        if t is str:
            text = value.encode("utf-8")
            n = len(text) + 1
            if n < 0x100 and tb is None:
                append(_pack_bbb(key, 0x15, n))
                size += n + 3
            else:
                size += _length(key, 5, tb, n, append)
            append(text)
            append(_NUL)
        elif t is Int8:
            append(_pack_bbb(key, tb or 1, value))
            size += 3
        elif t is Int32 or t is Time:
            append(_pack_bbi(key, tb or t.code, value))
            size += 6
        elif t is bytes:
            n = len(value)
            if n < 0x100 and tb is None:
                append(_pack_bbb(key, 0x16, n))
                size += n + 3
            else:
                size += _length(key, 6, tb, n, append)
            append(value)
        elif t is Int16:
            append(_pack_bbh(key, tb or 2, value))
            size += 4
        elif isinstance(value, Record):
            append(_pack_bb(key, tb or 7))
            try:
                size += 2 + _write(value, parts, level + 1, exact)
            except _Refused as e:
                e.keys.append(key)
                raise
        elif t is RawStr:
            n = len(value.data)
            size += _length(key, 5, tb, n, append)
            append(value.data)
        else:
            raise _Refused("%s is not a record value" % t.__name__, key)
    if size > MAX_TOTAL:
        raise _Refused("record of %d bytes exceeds the largest total %d" % (size, MAX_TOTAL))
    total = size
    if exact and size == 8 and record._declared is not None:
        total = record._declared
    parts[head] = _pack_head(_MAGIC_WORD, total)
    return size


def _length(key: int, code: int, tb: Optional[int], n: int, append: Callable[[bytes], None]) -> int:
    """Appends the key, type byte and length field of a string or buffer of n
    bytes; returns the item's size."""
    if n > MAX_TOTAL:
        raise _Refused("%d bytes exceed the largest total %d" % (n, MAX_TOTAL), key)
    width = tb & 0xF0 if tb else (0x10 if n < 0x100 else 0x20 if n < 0x10000 else
                                   0x30 if n < 0x1000000 else 0x40)
    if width == 0x10:
        append(_pack_bbb(key, tb or code | width, n))
        return n + 3
    if width == 0x20:
        append(_pack_bbh(key, tb or code | width, n))
        return n + 4
    append(_pack_bbI(key, tb or code | width, n))
    return n + 6


def dumps(record: Record, /, *, exact: bool = False) -> bytes:
    """The bytes the library's writer writes for record: items in ascending
    key order, each with its type byte. With exact=True, the bytes the record
    was read from instead: items in the record's order, an empty record's
    declared total and the outermost record's trailing bytes as kept.

    EncodeError, naming the key path, for nesting deeper than MAX_DEPTH (a
    record holding itself included), a total above MAX_TOTAL or an item that
    is not a record value; TypeError when record is not a Record."""
    if not isinstance(record, Record):
        raise TypeError("dumps takes a Record, not %s" % type(record).__name__)
    parts: List[Any] = []
    try:
        _write(record, parts, 1, exact)
    except _Refused as e:
        raise EncodeError(tuple(reversed(e.keys)), e.what) from None
    if exact and record._trailing:
        parts.append(record._trailing)
    return b"".join(parts)


_pure_loads = loads
_pure_dumps = dumps

# The compiled path, unless MOKADU_PURE_PYTHON=1 (or it was not built).
ACCELERATED = False
if not TYPE_CHECKING and os.environ.get("MOKADU_PURE_PYTHON", "") != "1":
    try:
        from . import _native
        # setup refuses (TypeError) an interpreter whose objects are not laid
        # out as the module expects: the pure path then serves.
        _native.setup(Record, Int8, Int16, Int32, Time, RawStr, DecodeError, _pure_loads, _pure_dumps)
    except (ImportError, TypeError):
        pass
    else:
        loads = _native.loads
        dumps = _native.dumps
        ACCELERATED = True
