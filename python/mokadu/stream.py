"""Records back to back: a file of records, a pipe, a socket.

``Stream`` takes bytes in pieces cut anywhere (``feed``) and gives back the
whole records among them as they complete (iterate it); ``iter_load`` reads
a binary file that way, ``dump_all`` writes records to one back to back.

Framing is the library's: a record's extent is its declared total (8 for a
total of 8 or less). A wrong magic is refused as soon as a differing byte
is there and a declared total above ``max_record`` once the 8 header bytes
are, before anything of its body is buffered; any other fault once the
whole record is there. A fault is a ``DecodeError`` whose offset counts
from the first byte ever fed; the stream then stays at it (every later
``next`` raises the same), and ``pending`` holds the bytes from the faulty
record on, for a caller that chooses what to keep and feeds a new stream.
"""
from __future__ import annotations

from typing import IO, TYPE_CHECKING, Any, Iterable, Iterator, Optional

from . import codec
from .codec import ACCELERATED, _decode, _s32
from .errors import DecodeError, Fault
from .record import MAX_TOTAL, Record

__all__ = ["Stream", "iter_load", "dump_all"]

_MAGIC = b"\x10\x20\x30\x40"


class PureStream:
    """A stream of records, read as its bytes arrive (the pure-Python path).

    max_record bounds the declared total of each record (None or 0: the
    largest a record may have); 1 to 7 are refused (no record is that
    short). A stream belongs to one thread at a time."""

    __slots__ = ("_buf", "_start", "_position", "_limit", "_fault")

    def __init__(self, max_record: Optional[int] = None) -> None:
        if max_record is None:
            max_record = 0
        if type(max_record) is not int:
            if isinstance(max_record, bool) or not isinstance(max_record, int):
                raise TypeError("max_record is an int or None, not %s" % type(max_record).__name__)
            max_record = int(max_record)
        if max_record < 0 or 0 < max_record < 8:
            raise ValueError("max_record is 0 (no limit) or 8 or more, not %d" % max_record)
        self._limit = MAX_TOTAL if max_record == 0 or max_record > MAX_TOTAL else max_record
        self._buf = b""
        self._start = 0
        self._position = 0
        self._fault: Optional[DecodeError] = None

    def feed(self, data: Any) -> None:
        """Copies data (any bytes-like object) in behind the bytes already
        fed. MemoryError when the bytes buffered would pass MAX_TOTAL (feed
        less, and read the records first)."""
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError("feed takes a bytes-like object, not %s" % type(data).__name__) from None
        with view:
            n = view.nbytes
            if n == 0:
                return
            if len(self._buf) - self._start + n > MAX_TOTAL:
                raise MemoryError("a stream buffers at most %d bytes" % MAX_TOTAL)
            chunk = view.tobytes()
        if self._start:
            self._buf = self._buf[self._start:] + chunk
            self._start = 0
        else:
            self._buf += chunk

    def __iter__(self) -> Iterator[Record]:
        return self

    def __next__(self) -> Record:
        """The next whole record, consumed; StopIteration while none is
        buffered whole; DecodeError at a fault (and at every call after)."""
        if self._fault is not None:
            raise self._fault
        buf, start = self._buf, self._start
        avail = len(buf) - start
        try:
            if avail < 8:
                n = min(avail, 4)
                if n and buf[start:start + n] != _MAGIC[:n]:
                    raise DecodeError(start, Fault.MAGIC)
                raise StopIteration
            if buf[start:start + 4] != _MAGIC:
                raise DecodeError(start, Fault.MAGIC)
            declared = _s32(buf, start + 4)[0]
            if declared > self._limit:
                raise DecodeError(start + 4, Fault.TOO_LARGE)
            extent = declared if declared > 8 else 8
            if extent > avail:
                raise StopIteration
            record, _ = _decode(buf, start, start + extent, MAX_TOTAL, -1, False)
        except DecodeError as e:
            self._fault = DecodeError(e.offset - start + self._position, e.reason)
            raise self._fault from None
        self._start = start + extent
        self._position += extent
        if self._start == len(buf):
            self._buf, self._start = b"", 0
        return record

    @property
    def pending(self) -> bytes:
        """The bytes fed and not yet handed out: the start of the next
        record, or from the faulty record on."""
        return self._buf[self._start:]

    @property
    def position(self) -> int:
        """The bytes consumed by the records handed out: the offset of the
        pending bytes' first byte in all that was fed."""
        return self._position


Stream = PureStream
if not TYPE_CHECKING and ACCELERATED:
    Stream = codec._native.Stream


def iter_load(file: IO[bytes], chunk_size: int = 1 << 16, *, max_record: Optional[int] = None) -> Iterator[Record]:
    """The records of a binary file object, each as soon as it has been
    read whole. DecodeError (offset from the file position at the call) at
    a fault, and at the end for bytes that do not make a whole record."""
    if type(chunk_size) is not int or chunk_size < 1:
        raise ValueError("chunk_size is an int of 1 or more")
    stream = Stream(max_record)
    read = getattr(file, "read1", None) or file.read
    while True:
        chunk = read(chunk_size)
        if not chunk:
            break
        stream.feed(chunk)
        yield from stream
    end_of_input(stream)


def end_of_input(stream: Any) -> None:
    """DecodeError for bytes left at the end of the input: the fault the
    reader finds in them (a record cut short), offset in the stream."""
    rest = stream.pending
    if rest:
        try:
            codec.loads(rest)
        except DecodeError as e:
            raise DecodeError(stream.position + e.offset, e.reason) from None
        raise DecodeError(stream.position, Fault.TOTAL)  # unreachable: a whole record was not handed out


def dump_all(records: Iterable[Record], file: IO[bytes]) -> int:
    """Writes each record's bytes (as dumps writes them) to a binary file
    object, back to back; returns the number of bytes written."""
    total = 0
    for record in records:
        data = codec.dumps(record)
        file.write(data)
        total += len(data)
    return total
