"""Shared fixtures: the package from this tree (or, when MOKADU_PACKAGE
names a directory, the package built there with its compiled module, by
`build_backend/mokadu_build.py package DIR`), and the oracle, a program of
the C build that says what the library and the xdata tool make of an input.
MOKADU_PURE_PYTHON=1 runs everything on the pure-Python path.

MOKADU_BUILD names the build directory (default: build/plain at the top of
the tree). When it is given, the oracle and the tool must be there; when it
is not and they are missing, the tests that compare with the library skip.
"""
import os
import pathlib
import struct
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent
PACKAGE = pathlib.Path(os.environ.get("MOKADU_PACKAGE") or HERE.parent).resolve()
sys.path.insert(0, str(PACKAGE))

CORPUS = TOP / "tests" / "fuzz" / "corpus" / "recover"
JSON_CORPUS = TOP / "tests" / "fuzz" / "json_corpus"


def build_dir():
    given = os.environ.get("MOKADU_BUILD")
    return pathlib.Path(given) if given else TOP / "build" / "plain", bool(given)


class Oracle:
    """One oracle process serving every request of the session in turn."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def _ask(self, op, payload):
        self.proc.stdin.write(op + struct.pack(">I", len(payload)) + payload)
        self.proc.stdin.flush()
        out = self.proc.stdout
        (count,) = struct.unpack(">I", out.read(4))
        fields = []
        for _ in range(count):
            (n,) = struct.unpack(">I", out.read(4))
            fields.append(out.read(n))
        return fields

    def read(self, data):
        """What the library and the tool make of serialized bytes."""
        f = self._ask(b"b", bytes(data))
        return Library(accepted=f[0] == b"1", written=f[1], json=f[2].decode("utf-8"),
                       fault=(int(f[3]), int(f[4])) if f[3] else None, fault_text=f[5].decode())

    def pack(self, text):
        """The bytes `xdata pack` makes of JSON text, or None and its message."""
        f = self._ask(b"j", text.encode("utf-8") if isinstance(text, str) else bytes(text))
        return (f[1], None) if f[0] == b"1" else (None, f[1].decode("utf-8", "replace"))

    def stream(self, chunks, max_record=0):
        """What the library's stream makes of chunks fed in turn: the records'
        bytes, the fault (offset, reason) or None, the pending bytes and the
        position."""
        payload = struct.pack(">II", max_record, len(chunks)) + b"".join(struct.pack(">I", len(c)) for c in chunks)
        f = self._ask(b"s", payload + b"".join(bytes(c) for c in chunks))
        if len(f) == 1:
            return None
        n = int(f[0])
        records = f[1:1 + n]
        offset, reason, pending, position = f[1 + n:]
        fault = (int(offset), int(reason)) if offset else None
        return LibraryStream(records, fault, pending, int(position))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class LibraryStream:
    def __init__(self, records, fault, pending, position):
        self.records, self.fault, self.pending, self.position = records, fault, pending, position

    def __repr__(self):
        return "LibraryStream(%r)" % self.__dict__


class Library:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __repr__(self):
        return "Library(%r)" % self.__dict__


@pytest.fixture(scope="session")
def build():
    path, required = build_dir()
    missing = [p for p in ("tests/xdata_oracle", "tools/xdata") if not (path / p).exists()]
    if missing:
        msg = "no %s in %s (build the C tests first)" % (", ".join(missing), path)
        if required:
            pytest.fail(msg)
        pytest.skip(msg)
    return path


@pytest.fixture(scope="session")
def oracle(build):
    o = Oracle(build / "tests" / "xdata_oracle")
    yield o
    o.close()


@pytest.fixture(scope="session")
def xdata_tool(build):
    return build / "tools" / "xdata"
