"""mokadu: libmokadu's serialized record (xdata) in pure Python.

Reads and writes the same bytes as the library (``loads``, ``dumps``) and the
same JSON as its ``xdata`` tool (``to_json``, ``from_json``)::

    >>> import mokadu
    >>> r = mokadu.Record({1: mokadu.Int8(5), 2: "hi"})
    >>> mokadu.dumps(r).hex(" ")
    '10 20 30 40 00 00 00 11 01 01 05 02 15 03 68 69 00'
    >>> mokadu.loads(bytes.fromhex("1020304000000011010105021503686900"))
    Record({1: Int8(5), 2: 'hi'})
"""
from .codec import DecodeError, Fault, dumps, loads
from .jsonform import JSONFormError, from_json, to_json
from .record import MAX_DEPTH, MAX_TOTAL, Int8, Int16, Int32, RawStr, Record, Time, Value

__all__ = ["Record", "Int8", "Int16", "Int32", "Time", "RawStr", "Value", "loads", "dumps", "DecodeError",
           "Fault", "to_json", "from_json", "JSONFormError", "MAX_DEPTH", "MAX_TOTAL"]
__version__ = "1.0.0"
