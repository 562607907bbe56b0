"""python3 -m mokadu [--seq] [FILE|-]: prints the serialized record in FILE
(or standard input) as JSON, as ``xdata json`` does; with --seq, the
records back to back in it as JSON Lines (one compact record per line,
each written as soon as it has been read), as ``xdata json --seq`` does.
Input is bounded as the tool bounds it: a record's declared extent and at
most 1 MiB after it; with --seq, the largest record and one read chunk.
Exit status: 0 done, 1 invalid data or an unreadable file, 2 wrong usage."""
import sys
from typing import IO, List, Optional

from . import DecodeError, Stream, to_json
from .record import MAX_TOTAL
from .stream import end_of_input

USAGE = ("usage: python3 -m mokadu [--seq] [FILE|-]\n"
         "Prints the serialized record in FILE (or standard input) as JSON, like 'xdata json';\n"
         "with --seq, the records back to back in it as JSON Lines, like 'xdata json --seq'.\n")

MAX_TRAILING = 1 << 20  # bytes after the record that the tool reads
CHUNK = 1 << 16


def read_upto(f: IO[bytes], want: int, have: bytes = b"") -> bytes:
    """have and what f gives until want bytes are in or it ends; reads grow
    with the bytes that came, never ahead of them."""
    parts = [have]
    n = len(have)
    while n < want:
        chunk = f.read(min(want - n, max(CHUNK, n)))
        if not chunk:
            break
        parts.append(chunk)
        n += len(chunk)
    return b"".join(parts)


def one(f: IO[bytes], name: str) -> int:
    data = read_upto(f, 8)
    if len(data) == 8 and data[:4] == b"\x10\x20\x30\x40":
        declared = int.from_bytes(data[4:8], "big", signed=True)
        if declared > MAX_TOTAL:
            sys.stderr.write("mokadu: %s: byte 4: declared total %d exceeds the largest a record may have (%d)\n"
                             % (name, declared, MAX_TOTAL))
            return 1
        limit = max(declared, 8) + MAX_TRAILING
        data = read_upto(f, limit + 1, data)
        if len(data) > limit:
            sys.stderr.write("mokadu: %s: byte %d: more than %d bytes after the record's end, more than the "
                             "tool reads\n" % (name, max(declared, 8), MAX_TRAILING))
            return 1
    try:
        text = to_json(data)
    except DecodeError as e:
        sys.stderr.write("mokadu: %s: %s\n" % (name, e))
        return 1
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")
    sys.stdout.flush()
    return 0


def seq(f: IO[bytes], name: str, live: bool) -> int:
    stream = Stream()
    out = sys.stdout.buffer
    count = 0
    read = getattr(f, "read1", None) or f.read
    try:
        while True:
            chunk = read(CHUNK)
            if not chunk:
                break
            stream.feed(chunk)
            for record in stream:
                out.write(to_json(record, indent=None).encode("utf-8") + b"\n")
                count += 1
                if live:
                    out.flush()
        end_of_input(stream)
    except DecodeError as e:
        out.flush()
        sys.stderr.write("mokadu: %s: record %d at byte %d: %s\n" % (name, count + 1, e.offset, e.phrase))
        return 1
    out.flush()
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args and args[0] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return 0
    sequence = bool(args) and args[0] == "--seq"
    if sequence:
        args = args[1:]
    if len(args) > 1 or (args and args[0].startswith("-") and args[0] != "-"):
        sys.stderr.write(USAGE)
        return 2
    path = args[0] if args else "-"
    name = "<stdin>" if path == "-" else path
    try:
        if path == "-":
            return seq(sys.stdin.buffer, name, True) if sequence else one(sys.stdin.buffer, name)
        with open(path, "rb") as f:
            return seq(f, name, False) if sequence else one(f, name)
    except OSError as e:
        sys.stderr.write("mokadu: %s: %s\n" % (path, e.strerror or e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
