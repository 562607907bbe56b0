"""The package's errors: one base, ``Error`` (a ``ValueError``), and one
class for each way in: bytes that are not a record (``DecodeError``), a
record that cannot be written (``EncodeError``), JSON that is not the
tool's form of a record (``JSONFormError``)."""
from __future__ import annotations

from enum import IntEnum
from typing import Any, Tuple

__all__ = ["Error", "DecodeError", "EncodeError", "JSONFormError", "Fault"]


class Fault(IntEnum):
    """Why bytes were refused: the library's fault codes (XDATA_FAULT_*),
    and ITEMS for input over the caller's ``max_items``."""
    HEADER = 1      # fewer than 8 bytes left for a record header
    MAGIC = 2       # magic is not 10 20 30 40
    TOO_LARGE = 3   # declared total above MAX_TOTAL (or the caller's max_size)
    TOTAL = 4       # declared total runs past the input or the enclosing record
    ITEM = 5        # fewer than 2 bytes left for an item's key and type
    TYPE = 6        # type code none of the seven
    WIDTH = 7       # string or buffer width code none of the four
    VALUE = 8       # an integer or time value runs past the record's end
    LENGTH = 9      # a length field runs past the record's end
    DATA = 10       # string or buffer bytes run past the record's end
    REPEATED = 11   # key already seen in the same record
    DEPTH = 12      # nesting deeper than MAX_DEPTH
    ITEMS = 100     # the package's own: more items than the caller's max_items


# The library's words for each fault (base_xdata_fault_text).
_PHRASES = {
    Fault.HEADER: "fewer than 8 bytes left for a record header",
    Fault.MAGIC: "wrong magic (a record starts 10 20 30 40)",
    Fault.TOO_LARGE: "declared total larger than a record may be",
    Fault.TOTAL: "declared total runs past the end of the input or of the enclosing record",
    Fault.ITEM: "item header runs past the record's end",
    Fault.TYPE: "unknown type code",
    Fault.WIDTH: "unknown length-width code in a str or buffer item",
    Fault.VALUE: "integer or time value runs past the record's end",
    Fault.LENGTH: "length field runs past the record's end",
    Fault.DATA: "str or buffer bytes run past the record's end",
    Fault.REPEATED: "key repeated in one record",
    Fault.DEPTH: "nested records deeper than 64 levels",
    Fault.ITEMS: "more items than max_items allows",
}


class Error(ValueError):
    """Every refusal of the package's own: catch this one to catch them all."""


class DecodeError(Error):
    """Bytes that are not a record. ``offset`` is the byte where the fault
    lies (counted from the first byte of a stream, for ``Stream``),
    ``reason`` its ``Fault`` code, ``phrase`` the library's words for it;
    the message is "byte OFFSET: PHRASE", as the xdata tool says it."""

    def __init__(self, offset: int, reason: int) -> None:
        self.offset = offset
        self.reason = Fault(reason)
        self.phrase = _PHRASES[self.reason]
        super().__init__("byte %d: %s" % (offset, self.phrase))

    def __reduce__(self) -> Tuple[Any, ...]:
        return (DecodeError, (self.offset, int(self.reason)))


class EncodeError(Error):
    """A record ``dumps`` cannot write. ``path`` is the keys from the
    outermost record down to the refused place (empty for the record
    itself), ``what`` the reason; the message is "key 1/7: WHAT"."""

    def __init__(self, path: Tuple[int, ...], what: str) -> None:
        self.path = tuple(path)
        self.what = what
        where = "/".join(str(k) for k in self.path)
        super().__init__(("key %s: " % where if where else "") + what)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (EncodeError, (self.path, self.what))


class JSONFormError(Error):
    """JSON that is not the tool's form of a record; ``path`` is the JSON
    pointer of the place ("" for the document)."""

    def __init__(self, path: str, what: str) -> None:
        self.path = path
        self.what = what
        super().__init__("%s: %s" % (path, what) if path else what)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (JSONFormError, (self.path, self.what))
