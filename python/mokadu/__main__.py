"""python3 -m mokadu [FILE|-]: prints the serialized record in FILE (or
standard input) as JSON, as ``xdata json`` does. Exit status: 0 done, 1
invalid data or an unreadable file, 2 wrong usage."""
import sys

from . import DecodeError, to_json

USAGE = ("usage: python3 -m mokadu [FILE|-]\n"
         "Prints the serialized record in FILE (or standard input) as JSON, like 'xdata json'.\n")


def main(argv=None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args and args[0] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return 0
    if len(args) > 1 or (args and args[0].startswith("-") and args[0] != "-"):
        sys.stderr.write(USAGE)
        return 2
    path = args[0] if args else "-"
    name = "<stdin>" if path == "-" else path
    try:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
    except OSError as e:
        sys.stderr.write("mokadu: %s: %s\n" % (path, e.strerror or e))
        return 1
    try:
        text = to_json(data)
    except DecodeError as e:
        sys.stderr.write("mokadu: %s: %s\n" % (name, e))
        return 1
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
