// mokadu._native: the package's compiled path. loads reads through the
// library's in-place reader (base_xdata_reader_*), dumps writes through its
// in-place writer (base_xdata_write_*); the library's sources are compiled
// into this module with hidden symbols, so the module needs no libmokadu.
//
// Whatever the library's writer cannot express (a stored type byte other
// than its own choice, a key out of order, a string holding a NUL, an item
// the record cannot hold, a record too deep or too long), dumps hands to the
// pure-Python writer, which writes those bytes or raises the package's own
// error: the two paths cannot differ on what they refuse. loads refuses what
// the reader refuses, with its offset and reason; a record over the caller's
// max_items is handed to the pure reader, which names the item.
//
// Records are built without running Python code: the Record's slots are
// filled through their member offsets, the integer kinds (int subclasses of
// no slots of their own) are copied from an int of the same value. So no
// caller code runs while the input buffer is held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "mokadu/xdata.h"

namespace {

struct Module {
    PyTypeObject *record = nullptr, *int8 = nullptr, *int16 = nullptr, *int32 = nullptr, *time = nullptr,
                 *rawstr = nullptr;
    PyObject *decode_error = nullptr; // DecodeError(offset, reason)
    PyObject *pure_loads = nullptr, *pure_dumps = nullptr;
    Py_ssize_t items = 0, types = 0, declared = 0, trailing = 0, raw = 0; // slot offsets
    PyObject *int8s[256] = {};
    PyObject *keys[256] = {}; // the ints 0..255
    PyObject *empty = nullptr; // b""
    PyObject *exact_kw = nullptr, *max_size_kw = nullptr, *max_items_kw = nullptr;
    bool ready = false;
};
Module M;

// A slot of an object, by the offset its member descriptor gives.
inline PyObject *&slot(PyObject *o, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset);
}

bool slot_offset(PyObject *type, const char *name, Py_ssize_t *offset) {
    PyObject *d = PyObject_GetAttrString(type, name);
    if (d == nullptr) return false;
    bool ok = Py_TYPE(d) == &PyMemberDescr_Type &&
              reinterpret_cast<PyMemberDescrObject *>(d)->d_member->type == T_OBJECT_EX;
    if (ok) *offset = reinterpret_cast<PyMemberDescrObject *>(d)->d_member->offset;
    Py_DECREF(d);
    if (!ok) PyErr_Format(PyExc_TypeError, "%s is not a slot", name);
    return ok;
}

// An instance of an int subclass that adds no slots (Int8, Int16, Int32,
// Time) holding v, laid out as the interpreter lays out an int of that
// value (as int.__new__(cls, v) makes it): its digits of PyLong_SHIFT bits,
// least significant first, and the count and sign in the size field (3.12
// and later: in lv_tag, the count shifted over three bits of sign).
PyObject *sized(PyTypeObject *type, long v) {
    unsigned long magnitude = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    digit digits[(sizeof(long) * 8 + PyLong_SHIFT - 1) / PyLong_SHIFT];
    Py_ssize_t n = 0;
    for (; magnitude != 0; magnitude >>= PyLong_SHIFT) digits[n++] = static_cast<digit>(magnitude & PyLong_MASK);
    const Py_ssize_t room = n == 0 ? 1 : n; // zero keeps one digit, 0
    // The class is a garbage-collected type (a class statement makes it
    // one), so the instance has the collector's header; it holds no
    // references, so it is left untracked.
    auto *o = PyObject_GC_NewVar(PyLongObject, type, room);
    if (o == nullptr) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    o->long_value.lv_tag = (static_cast<uintptr_t>(n) << 3) | (v == 0 ? 1U : v < 0 ? 2U : 0U);
    digit *to = o->long_value.ob_digit;
#else
    Py_SET_SIZE(o, v < 0 ? -n : n);
    digit *to = o->ob_digit;
#endif
    to[0] = 0;
    for (Py_ssize_t i = 0; i < n; ++i) to[i] = digits[i];
    return reinterpret_cast<PyObject *>(o);
}

void sized_dealloc(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    type->tp_free(o);
    Py_DECREF(type);
}

// A new Record in the form loads reads into: a tuple of its n values, then
// the bytes of their n keys. The caller fills in the values and the keys.
PyObject *new_record(Py_ssize_t n) {
    PyObject *r = M.record->tp_alloc(M.record, 0);
    if (r == nullptr) return nullptr;
    PyObject *items = PyTuple_New(n + 1);
    PyObject *keys = PyBytes_FromStringAndSize(nullptr, n);
    if (items == nullptr || keys == nullptr) {
        Py_XDECREF(items);
        Py_XDECREF(keys);
        Py_DECREF(r);
        return nullptr;
    }
    PyTuple_SET_ITEM(items, n, keys);
    slot(r, M.items) = items;
    Py_INCREF(Py_None);
    slot(r, M.types) = Py_None;
    Py_INCREF(Py_None);
    slot(r, M.declared) = Py_None;
    Py_INCREF(M.empty);
    slot(r, M.trailing) = M.empty;
    return r;
}

int32_t declared_total(const void *record) {
    const auto *p = static_cast<const uint8_t *>(record);
    return static_cast<int32_t>((uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7]);
}

uint8_t default_type(const xdata_entry &e) {
    if (e.type != XDATA_STR && e.type != XDATA_BUFFER) return e.type;
    const uint32_t n = e.length;
    return static_cast<uint8_t>(e.type | (n < 0x100 ? XDATA_LEN8 : n < 0x10000 ? XDATA_LEN16
                                              : n < 0x1000000 ? XDATA_LEN24 : XDATA_LEN32));
}

// An item read and not yet stored: its record's keys and values are made
// once the record's items are all read, at their number.
struct Pending {
    PyObject *value;
    uint8_t key;
    uint8_t type_byte; // stored only when not the library's own choice
    bool own_type;
};

// One load: the items the caller still allows (below 0: over the limit) and
// the stack of pending items, each record's above its parent's.
struct Reading {
    Py_ssize_t items_left;
    Pending *pending;
    size_t used, capacity;

    bool push(const Pending &p) {
        if (used == capacity) {
            const size_t grown = capacity * 2;
            void *bigger = PyMem_Realloc(pending, grown * sizeof(Pending));
            if (bigger == nullptr) return false;
            pending = static_cast<Pending *>(bigger);
            capacity = grown;
        }
        pending[used++] = p;
        return true;
    }

    void drop(size_t base) {
        while (used > base) Py_DECREF(pending[--used].value);
    }
};

// The module's stack of pending items, lent to one load at a time (a load
// started while one is under way, from a finalizer the collector runs, takes
// its own).
constexpr size_t kPendingStart = 1024;
Pending *shared_pending = nullptr;
size_t shared_capacity = 0;
bool shared_lent = false;

struct Lease {
    Reading rd;
    bool shared;
    explicit Lease(Py_ssize_t limit) : rd{limit, nullptr, 0, 0}, shared(!shared_lent && shared_pending != nullptr) {
        if (shared) {
            shared_lent = true;
            rd.pending = shared_pending;
            rd.capacity = shared_capacity;
        } else {
            rd.pending = static_cast<Pending *>(PyMem_Malloc(kPendingStart * sizeof(Pending)));
            rd.capacity = rd.pending != nullptr ? kPendingStart : 0;
        }
    }
    ~Lease() {
        rd.drop(0);
        if (shared) {
            shared_pending = rd.pending; // it may have grown
            shared_capacity = rd.capacity;
            shared_lent = false;
        } else {
            PyMem_Free(rd.pending);
        }
    }
    bool ok() const { return rd.pending != nullptr; }
};

// The Record of the record a reader is open on (already checked), or NULL:
// with an exception set, or without one when the caller's item limit is
// passed.
PyObject *build(const xdata_reader &start, Reading &rd) {
    xdata_reader r = start;
    xdata_entry e;
    const size_t base = rd.used;
    bool own_types = false;
    while (base_xdata_reader_next(&r, &e) == BASE_OK) {
        if (--rd.items_left < 0) {
            rd.drop(base);
            return nullptr;
        }
        PyObject *value = nullptr;
        switch (e.type) {
        case XDATA_INT8:
            value = M.int8s[e.value & 0xFF];
            Py_INCREF(value);
            break;
        case XDATA_INT16: value = sized(M.int16, static_cast<long>(e.value)); break;
        case XDATA_INT32: value = sized(M.int32, static_cast<long>(e.value)); break;
        case XDATA_TIME: value = sized(M.time, static_cast<long>(e.value)); break;
        case XDATA_STR: {
            const char *s = static_cast<const char *>(e.data);
            if (e.length > 0 && s[e.length - 1] == '\0') {
                value = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(e.length) - 1, nullptr);
                if (value == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
                else if (value == nullptr) break;
            }
            if (value == nullptr) { // not NUL-terminated UTF-8: the exact bytes
                PyObject *data = PyBytes_FromStringAndSize(s, static_cast<Py_ssize_t>(e.length));
                if (data == nullptr) break;
                value = M.rawstr->tp_alloc(M.rawstr, 0);
                if (value == nullptr) {
                    Py_DECREF(data);
                    break;
                }
                slot(value, M.raw) = data;
            }
            break;
        }
        case XDATA_BUFFER:
            value = PyBytes_FromStringAndSize(static_cast<const char *>(e.data), static_cast<Py_ssize_t>(e.length));
            break;
        case XDATA_SUBXDATA: {
            xdata_reader child;
            base_xdata_reader_nested(&e, &child);
            value = build(child, rd);
            if (value == nullptr) break;
            const int32_t declared = declared_total(e.data);
            if (declared < XDATA_HEADER_SIZE) {
                PyObject *d = PyLong_FromLong(declared);
                if (d == nullptr) {
                    Py_CLEAR(value);
                    break;
                }
                Py_SETREF(slot(value, M.declared), d);
            }
            break;
        }
        default: // the reader gives only the seven kinds
            PyErr_SetString(PyExc_SystemError, "reader gave an unknown kind");
            break;
        }
        if (value == nullptr) {
            rd.drop(base);
            return nullptr;
        }
        const bool own = e.type_byte != default_type(e);
        own_types |= own;
        if (!rd.push({value, e.key, e.type_byte, own})) {
            Py_DECREF(value);
            rd.drop(base);
            return PyErr_NoMemory();
        }
    }
    const auto n = static_cast<Py_ssize_t>(rd.used - base);
    PyObject *record = new_record(n);
    PyObject *types = record != nullptr && own_types ? PyDict_New() : nullptr;
    if (record == nullptr || (own_types && types == nullptr)) {
        Py_XDECREF(record);
        rd.drop(base);
        return nullptr;
    }
    if (types != nullptr) Py_SETREF(slot(record, M.types), types);
    PyObject *values = slot(record, M.items);
    char *keys = PyBytes_AS_STRING(PyTuple_GET_ITEM(values, n));
    for (size_t i = base; i < rd.used; ++i) {
        const Pending &p = rd.pending[i];
        if (p.own_type && PyDict_SetItem(types, M.keys[p.key], M.keys[p.type_byte]) < 0) {
            Py_DECREF(record);
            rd.drop(base);
            return nullptr;
        }
    }
    // The tuple takes the pending values' references.
    for (size_t i = base; i < rd.used; ++i) {
        keys[i - base] = static_cast<char>(rd.pending[i].key);
        PyTuple_SET_ITEM(values, static_cast<Py_ssize_t>(i - base), rd.pending[i].value);
    }
    rd.used = base;
    return record;
}

// The cyclic collector waits while a large input is built: the records and
// dicts a load makes hold no cycles and none of them is garbage until the
// load returns, so collections in between would only walk them again and
// again. The collector runs as usual from the next allocation after.
struct Collector {
    bool paused = false;
    explicit Collector(size_t length) {
#if PY_VERSION_HEX >= 0x030A0000
        if (length >= (size_t{1} << 16)) paused = PyGC_Disable() == 1;
#else
        (void)length;
#endif
    }
    ~Collector() {
#if PY_VERSION_HEX >= 0x030A0000
        if (paused) PyGC_Enable();
#endif
    }
};

PyObject *raise_fault(size_t offset, int reason) {
    PyObject *e = PyObject_CallFunction(M.decode_error, "ni", static_cast<Py_ssize_t>(offset), reason);
    if (e != nullptr) {
        PyErr_SetObject(M.decode_error, e);
        Py_DECREF(e);
    }
    return nullptr;
}

bool not_ready() {
    if (M.ready) return false;
    PyErr_SetString(PyExc_RuntimeError, "mokadu._native is not set up");
    return true;
}

// A limit argument: None for no limit, else a non-negative int.
bool limit_arg(PyObject *o, const char *name, Py_ssize_t none, Py_ssize_t *out) {
    if (o == nullptr || o == Py_None) {
        *out = none;
        return true;
    }
    if (!PyLong_Check(o) || PyBool_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s is an int or None, not %s", name, Py_TYPE(o)->tp_name);
        return false;
    }
    Py_ssize_t v = PyLong_AsSsize_t(o);
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        v = _PyLong_Sign(o) < 0 ? -1 : PY_SSIZE_T_MAX;
    }
    if (v < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
        return false;
    }
    *out = v;
    return true;
}

PyObject *loads(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (not_ready()) return nullptr;
    PyObject *data = nargs > 0 ? args[0] : nullptr, *max_size = nullptr, *max_items = nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "loads() takes 1 positional argument but %zd were given", nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Compare(name, M.max_size_kw) == 0) max_size = args[nargs + i];
        else if (PyUnicode_Compare(name, M.max_items_kw) == 0) max_items = args[nargs + i];
        else {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "loads() got an unexpected keyword argument '%U'", name);
            return nullptr;
        }
    }
    Py_ssize_t size_limit, item_limit;
    if (!limit_arg(max_size, "max_size", XDATA_MAX_TOTAL, &size_limit) ||
        !limit_arg(max_items, "max_items", PY_SSIZE_T_MAX, &item_limit))
        return nullptr;
    if (!PyObject_CheckBuffer(data)) {
        PyErr_Format(PyExc_TypeError, "loads takes a bytes-like object, not %s", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    const auto *bytes = static_cast<const uint8_t *>(view.buf);
    const auto length = static_cast<size_t>(view.len);
    static const uint8_t none = 0;
    if (bytes == nullptr) bytes = &none;
    PyObject *result = nullptr;
    // A declared total above the caller's bound is refused as the reader
    // refuses one above the largest a record may have.
    if (length >= 8 && std::memcmp(bytes, "\x10\x20\x30\x40", 4) == 0 && declared_total(bytes) > size_limit) {
        PyBuffer_Release(&view);
        return raise_fault(4, XDATA_FAULT_TOO_LARGE);
    }
    xdata_reader reader;
    xdata_fault fault{0, 0};
    if (base_xdata_reader_open(&reader, bytes, length, &fault) != BASE_OK) {
        PyBuffer_Release(&view);
        return raise_fault(fault.offset, fault.reason);
    }
    Lease lease(item_limit);
    if (!lease.ok()) {
        PyBuffer_Release(&view);
        return PyErr_NoMemory();
    }
    {
        Collector paused(length);
        result = build(reader, lease.rd);
    }
    if (result != nullptr) {
        const int32_t declared = declared_total(bytes);
        const size_t extent = declared <= XDATA_HEADER_SIZE ? XDATA_HEADER_SIZE : static_cast<size_t>(declared);
        if (declared < XDATA_HEADER_SIZE) {
            PyObject *d = PyLong_FromLong(declared);
            if (d != nullptr) Py_SETREF(slot(result, M.declared), d);
            else Py_CLEAR(result);
        }
        if (result != nullptr && extent < length) {
            PyObject *tail = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes) + extent,
                                                       static_cast<Py_ssize_t>(length - extent));
            if (tail != nullptr) Py_SETREF(slot(result, M.trailing), tail);
            else Py_CLEAR(result);
        }
    }
    PyBuffer_Release(&view);
    if (result == nullptr && !PyErr_Occurred()) // over max_items: the pure reader names the item
        return PyObject_Vectorcall(M.pure_loads, args, nargs, kwnames);
    return result;
}

// Writes record's items into w; 1 when done, 0 when the pure writer must
// take the record, -1 with an exception set.
int write_record(xdata_writer *w, PyObject *record, bool exact) {
    PyObject *types = slot(record, M.types);
    if (types == nullptr || (types != Py_None && (!PyDict_CheckExact(types) || PyDict_GET_SIZE(types) != 0)))
        return 0;
    if (exact && slot(record, M.declared) != Py_None) return 0;
    PyObject *items = slot(record, M.items);
    if (items == nullptr) return 0;
    // The items as read (a tuple of the values, then the bytes of their
    // keys) or as built (a dict).
    const bool as_read = PyTuple_CheckExact(items);
    const uint8_t *key_bytes = nullptr;
    Py_ssize_t n = 0;
    if (as_read) {
        n = PyTuple_GET_SIZE(items) - 1;
        PyObject *keys = n >= 0 ? PyTuple_GET_ITEM(items, n) : nullptr;
        if (keys == nullptr || !PyBytes_CheckExact(keys) || PyBytes_GET_SIZE(keys) != n) return 0;
        key_bytes = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(keys));
    } else if (!PyDict_CheckExact(items)) {
        return 0;
    }
    // One item: 1 when written, 0 when the pure writer must take the record,
    // -1 with an exception set. Inlined into both loops: called, it costs
    // dumps a tenth of its time.
    auto put = [w, exact](int ik, PyObject *value) __attribute__((always_inline)) -> int {
        PyTypeObject *t = Py_TYPE(value);
        int rc;
        if (t == &PyUnicode_Type) {
            Py_ssize_t n;
            const char *s = PyUnicode_AsUTF8AndSize(value, &n);
            if (s == nullptr) {
                PyErr_Clear();
                return 0;
            }
            if (std::strlen(s) != static_cast<size_t>(n)) return 0;
            rc = base_xdata_write_str(w, ik, s);
        } else if (t == M.int8) {
            rc = base_xdata_write_int8(w, ik, static_cast<uint8_t>(PyLong_AsLong(value)));
        } else if (t == M.int32) {
            rc = base_xdata_write_int32(w, ik, static_cast<int32_t>(PyLong_AsLong(value)));
        } else if (t == &PyBytes_Type) {
            const Py_ssize_t n = PyBytes_GET_SIZE(value);
            if (n < 1 || n > INT32_MAX) return 0;
            rc = base_xdata_write_buffer(w, ik, static_cast<int>(n), PyBytes_AS_STRING(value));
        } else if (t == M.int16) {
            rc = base_xdata_write_int16(w, ik, static_cast<uint16_t>(PyLong_AsLong(value)));
        } else if (t == M.time) {
            rc = base_xdata_write_time(w, ik, static_cast<time_t>(PyLong_AsLong(value)));
        } else if (PyObject_TypeCheck(value, M.record)) {
            if (base_xdata_write_begin(w, ik) != BASE_OK) return 0;
            const int done = write_record(w, value, exact);
            if (done <= 0) return done;
            rc = base_xdata_write_end(w);
        } else {
            return 0;
        }
        return rc == BASE_OK ? 1 : 0; // not written: a key out of order, a total past the largest
    };
    if (as_read) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const int done = key_bytes[i] == 0 ? 0 : put(key_bytes[i], PyTuple_GET_ITEM(items, i));
            if (done <= 0) return done;
        }
        return 1;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(items, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key)) return 0;
        const long k = PyLong_AsLong(key);
        if (k < 1 || k > 255) {
            PyErr_Clear();
            return 0;
        }
        const int done = put(static_cast<int>(k), value);
        if (done <= 0) return done;
    }
    return 1;
}

// The writer's output between calls: most records fit, and their bytes are
// copied out once. A record larger than this is written straight into its
// bytes object.
constexpr size_t kScratch = size_t{1} << 16;
alignas(64) uint8_t scratch[kScratch];

PyObject *pure_dumps(PyObject *record, bool exact) {
    if (!exact) return PyObject_CallOneArg(M.pure_dumps, record);
    PyObject *args[] = {record, Py_True};
    PyObject *names = PyTuple_Pack(1, M.exact_kw);
    if (names == nullptr) return nullptr;
    PyObject *r = PyObject_Vectorcall(M.pure_dumps, args, 1, names);
    Py_DECREF(names);
    return r;
}

PyObject *dumps(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (not_ready()) return nullptr;
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "dumps() takes 1 positional argument but %zd were given", nargs);
        return nullptr;
    }
    PyObject *record = args[0];
    bool exact = false;
    for (Py_ssize_t i = 0; kwnames != nullptr && i < PyTuple_GET_SIZE(kwnames); ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Compare(name, M.exact_kw) != 0) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "dumps() got an unexpected keyword argument '%U'", name);
            return nullptr;
        }
        int t = PyObject_IsTrue(args[nargs + i]);
        if (t < 0) return nullptr;
        exact = t != 0;
    }
    if (!PyObject_TypeCheck(record, M.record)) return pure_dumps(record, exact); // its TypeError
    if (exact && PyBytes_GET_SIZE(slot(record, M.trailing)) != 0) return pure_dumps(record, exact);
    xdata_writer w;
    base_xdata_writer_init(&w, scratch, kScratch);
    int done = write_record(&w, record, exact);
    if (done < 0) return nullptr;
    size_t length = 0;
    if (done == 0) return pure_dumps(record, exact);
    int rc = base_xdata_writer_finish(&w, &length);
    if (rc == BASE_OK)
        return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(scratch), static_cast<Py_ssize_t>(length));
    if (rc != BASE_ENOMEM) return pure_dumps(record, exact);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (out == nullptr) return nullptr;
    base_xdata_writer_init(&w, PyBytes_AS_STRING(out), length);
    done = write_record(&w, record, exact);
    size_t again = 0;
    if (done == 1 && base_xdata_writer_finish(&w, &again) == BASE_OK && again == length) return out;
    Py_DECREF(out);
    return done < 0 ? nullptr : pure_dumps(record, exact);
}

// setup(Record, Int8, Int16, Int32, Time, RawStr, DecodeError, pure_loads,
// pure_dumps): the package's own types and its pure reader and writer.
PyObject *setup(PyObject *, PyObject *args) {
    PyObject *t[7], *pl, *pd;
    if (!PyArg_ParseTuple(args, "OOOOOOOOO", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &pl, &pd))
        return nullptr;
    if (M.ready) Py_RETURN_NONE;
    for (PyObject *o : t)
        if (!PyType_Check(o)) return PyErr_Format(PyExc_TypeError, "setup takes types");
    PyTypeObject **types[] = {&M.record, &M.int8, &M.int16, &M.int32, &M.time, &M.rawstr};
    for (int i = 0; i < 6; ++i) {
        Py_INCREF(t[i]);
        *types[i] = reinterpret_cast<PyTypeObject *>(t[i]);
    }
    for (PyTypeObject *s : {M.int8, M.int16, M.int32, M.time})
        if (!PyType_IsSubtype(s, &PyLong_Type) || s->tp_basicsize != PyLong_Type.tp_basicsize ||
            s->tp_itemsize != PyLong_Type.tp_itemsize || s->tp_dictoffset != 0)
            return PyErr_Format(PyExc_TypeError, "%s must be an int subclass without slots", s->tp_name);
    Py_INCREF(t[6]);
    M.decode_error = t[6];
    Py_INCREF(pl);
    M.pure_loads = pl;
    Py_INCREF(pd);
    M.pure_dumps = pd;
    PyObject *rec = t[0], *raw = t[5];
    if (!slot_offset(rec, "_items", &M.items) || !slot_offset(rec, "_types", &M.types) ||
        !slot_offset(rec, "_declared", &M.declared) || !slot_offset(rec, "_trailing", &M.trailing) ||
        !slot_offset(raw, "data", &M.raw))
        return nullptr;
    shared_pending = static_cast<Pending *>(PyMem_Malloc(kPendingStart * sizeof(Pending)));
    if (shared_pending == nullptr) return PyErr_NoMemory();
    shared_capacity = kPendingStart;
    M.empty = PyBytes_FromStringAndSize(nullptr, 0);
    M.exact_kw = PyUnicode_InternFromString("exact");
    M.max_size_kw = PyUnicode_InternFromString("max_size");
    M.max_items_kw = PyUnicode_InternFromString("max_items");
    if (!M.empty || !M.exact_kw || !M.max_size_kw || !M.max_items_kw) return nullptr;
    for (long v = 0; v < 256; ++v)
        if ((M.int8s[v] = sized(M.int8, v)) == nullptr || (M.keys[v] = PyLong_FromLong(v)) == nullptr)
            return nullptr;
    // The four kinds' instances hold nothing but their digits: they are
    // released straight away, without the general path of a class
    // statement's instances (finalizers, slots, weak references), which
    // they do not use. Subclasses keep the general path.
    for (PyTypeObject *s : {M.int8, M.int16, M.int32, M.time})
        if (s->tp_dealloc != nullptr && s->tp_del == nullptr && s->tp_finalize == nullptr &&
            s->tp_weaklistoffset == 0)
            s->tp_dealloc = sized_dealloc;
    M.ready = true;
    Py_RETURN_NONE;
}

// ---- mokadu.Stream over the library's stream ----

struct StreamObject {
    PyObject_HEAD
    xdata_stream *stream;
};

PyObject *stream_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (not_ready()) return nullptr;
    static const char *names[] = {"max_record", nullptr};
    PyObject *limit = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Stream", const_cast<char **>(names), &limit)) return nullptr;
    size_t max_record = 0;
    if (limit != Py_None) {
        if (!PyLong_Check(limit) || PyBool_Check(limit))
            return PyErr_Format(PyExc_TypeError, "max_record is an int or None, not %s", Py_TYPE(limit)->tp_name);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(limit, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (overflow < 0 || (overflow == 0 && (v < 0 || (v > 0 && v < XDATA_HEADER_SIZE))))
            return PyErr_Format(PyExc_ValueError, "max_record is 0 (no limit) or 8 or more, not %S", limit);
        max_record = overflow > 0 || v > XDATA_MAX_TOTAL ? XDATA_MAX_TOTAL : static_cast<size_t>(v);
    }
    auto *self = reinterpret_cast<StreamObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->stream = base_xdata_stream_create(max_record);
    if (self->stream == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

void stream_dealloc(PyObject *o) {
    auto *self = reinterpret_cast<StreamObject *>(o);
    _base_xdata_stream_destroy(&self->stream);
    PyTypeObject *type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type); // a heap type: each instance holds a reference to it
}

PyObject *stream_feed(PyObject *o, PyObject *data) {
    auto *self = reinterpret_cast<StreamObject *>(o);
    if (!PyObject_CheckBuffer(data))
        return PyErr_Format(PyExc_TypeError, "feed takes a bytes-like object, not %s", Py_TYPE(data)->tp_name);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    const size_t length = static_cast<size_t>(view.len);
    int rc = BASE_OK;
    if (length > 0) {
        if (base_xdata_stream_pending(self->stream, nullptr) + length > XDATA_MAX_TOTAL) {
            PyBuffer_Release(&view);
            return PyErr_Format(PyExc_MemoryError, "a stream buffers at most %d bytes", XDATA_MAX_TOTAL);
        }
        rc = base_xdata_stream_feed(self->stream, view.buf, length);
    }
    PyBuffer_Release(&view);
    if (rc == BASE_ENOMEM) return PyErr_NoMemory();
    if (rc != BASE_OK) {
        PyErr_SetString(PyExc_SystemError, "the stream refused its bytes");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *stream_next(PyObject *o) {
    auto *self = reinterpret_cast<StreamObject *>(o);
    xdata_reader reader;
    xdata_fault fault{0, 0};
    const int rc = base_xdata_stream_next(self->stream, &reader, &fault);
    if (rc == BASE_ENOTFOUND) return nullptr; // the iteration ends, for now
    if (rc != BASE_OK) return raise_fault(fault.offset, fault.reason);
    Lease lease(PY_SSIZE_T_MAX);
    if (!lease.ok()) return PyErr_NoMemory();
    PyObject *record = build(reader, lease.rd);
    if (record == nullptr) return nullptr;
    size_t extent = 0;
    const void *first = base_xdata_reader_bytes(&reader, &extent);
    const int32_t declared = declared_total(first);
    if (declared < XDATA_HEADER_SIZE) {
        PyObject *d = PyLong_FromLong(declared);
        if (d == nullptr) {
            Py_DECREF(record);
            return nullptr;
        }
        Py_SETREF(slot(record, M.declared), d);
    }
    return record;
}

PyObject *stream_pending(PyObject *o, void *) {
    const void *bytes = nullptr;
    const size_t n = base_xdata_stream_pending(reinterpret_cast<StreamObject *>(o)->stream, &bytes);
    return PyBytes_FromStringAndSize(static_cast<const char *>(bytes), static_cast<Py_ssize_t>(n));
}

PyObject *stream_position(PyObject *o, void *) {
    return PyLong_FromUnsignedLongLong(base_xdata_stream_position(reinterpret_cast<StreamObject *>(o)->stream));
}

PyMethodDef stream_methods[] = {
    {"feed", stream_feed, METH_O,
     "feed(data): copies data (any bytes-like object) in behind the bytes already fed."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef stream_getset[] = {
    {"pending", stream_pending, nullptr,
     "The bytes fed and not yet handed out: the start of the next record, or from the faulty record on.",
     nullptr},
    {"position", stream_position, nullptr,
     "The bytes consumed by the records handed out: the offset of the pending bytes' first byte.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject *StreamType = nullptr;

bool ready_stream_type() {
    static char doc[] = "Stream(max_record=None): records back to back, read as their bytes arrive (the "
                        "library's stream). Iterating gives each whole record buffered; DecodeError at a "
                        "fault, its offset counted from the first byte fed.";
    static PyType_Slot slots[] = {
        {Py_tp_doc, doc},
        {Py_tp_new, reinterpret_cast<void *>(stream_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(stream_dealloc)},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(stream_next)},
        {Py_tp_methods, stream_methods},
        {Py_tp_getset, stream_getset},
        {0, nullptr}};
    static PyType_Spec stream_type_spec = {"mokadu.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, slots};
    StreamType = PyType_FromSpec(&stream_type_spec);
    return StreamType != nullptr;
}

PyMethodDef methods[] = {
    {"setup", setup, METH_VARARGS, "setup(...): the package's types and pure reader and writer (called once)."},
    {"loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loads)), METH_FASTCALL | METH_KEYWORDS,
     "loads(data, *, max_size=None, max_items=None): the record serialized in data."},
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumps)), METH_FASTCALL | METH_KEYWORDS,
     "dumps(record, *, exact=False): the record's serialized bytes."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "mokadu._native",
                      "The compiled reader and writer of mokadu (the library's own).", -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit__native(void) {
    if (!ready_stream_type()) return nullptr;
    PyObject *m = PyModule_Create(&module);
    if (m == nullptr) return nullptr;
    if (PyModule_AddObject(m, "Stream", StreamType) < 0) {
        Py_DECREF(StreamType);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
