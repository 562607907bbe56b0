"""mokadu: libmokadu's serialized record (xdata) in Python.

Reads and writes the same bytes as the library (``loads``, ``dumps``), records
back to back (``Stream``, ``iter_load``, ``dump_all``) and the same JSON as
its ``xdata`` tool (``to_json``, ``from_json``)::

    >>> import mokadu
    >>> r = mokadu.Record({1: mokadu.Int8(5), 2: "hi"})
    >>> mokadu.dumps(r).hex(" ")
    '10 20 30 40 00 00 00 11 01 01 05 02 15 03 68 69 00'
    >>> mokadu.loads(bytes.fromhex("1020304000000011010105021503686900"))
    Record({1: Int8(5), 2: 'hi'})

``ACCELERATED`` is True when the compiled reader and writer (the library's
own, built with the package) are in use; MOKADU_PURE_PYTHON=1 in the
environment forces the pure-Python code, which gives the same results.
"""
from .codec import ACCELERATED, dumps, loads
from .errors import DecodeError, EncodeError, Error, Fault, JSONFormError
from .jsonform import from_json, to_json
from .record import MAX_DEPTH, MAX_TOTAL, Assignable, Int8, Int16, Int32, RawStr, Record, Time, Value
from .stream import Stream, dump_all, iter_load

__all__ = ["Record", "Int8", "Int16", "Int32", "Time", "RawStr", "Value", "Assignable", "loads", "dumps",
           "Stream", "iter_load", "dump_all", "Error", "DecodeError", "EncodeError", "JSONFormError", "Fault",
           "to_json", "from_json", "MAX_DEPTH", "MAX_TOTAL", "ACCELERATED"]
__version__ = "1.0.0"
