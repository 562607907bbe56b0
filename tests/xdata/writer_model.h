// The same sequence of writes made two ways: through the in-place writer,
// and through the insertions on records (a nested record built on its own
// and inserted when it ends), for the writer's tests and its fuzzer.
#ifndef MOKADU_TESTS_XDATA_WRITER_MODEL_H
#define MOKADU_TESTS_XDATA_WRITER_MODEL_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "mokadu/xdata.h"

namespace writer_model {

enum class op_kind { int8, int16, int32, time, str, buffer, begin, end };

struct op {
    op_kind kind;
    int key;
    int64_t value;      // the integer kinds and time
    std::string bytes;  // str (without its NUL) and buffer
};

// Applies o to the writer; returns the writer's code.
inline int apply(xdata_writer *w, const op &o) {
    switch (o.kind) {
    case op_kind::int8: return base_xdata_write_int8(w, o.key, static_cast<uint8_t>(o.value));
    case op_kind::int16: return base_xdata_write_int16(w, o.key, static_cast<uint16_t>(o.value));
    case op_kind::int32: return base_xdata_write_int32(w, o.key, static_cast<int32_t>(o.value));
    case op_kind::time: return base_xdata_write_time(w, o.key, static_cast<time_t>(o.value));
    case op_kind::str: return base_xdata_write_str(w, o.key, o.bytes.c_str());
    case op_kind::buffer:
        return base_xdata_write_buffer(w, o.key, static_cast<int>(o.bytes.size()), o.bytes.data());
    case op_kind::begin: return base_xdata_write_begin(w, o.key);
    case op_kind::end: return base_xdata_write_end(w);
    }
    return BASE_EINVAL;
}

// The record side: a stack of open records, the outermost first, and the
// key each nested one goes under in its parent.
struct records {
    std::vector<xdata *> open;
    std::vector<int> keys;
    records() { open.push_back(base_xdata_create()); }
    ~records() {
        for (xdata *&r : open) _base_xdata_destroy(&r);
    }
    records(const records &) = delete;
    records &operator=(const records &) = delete;

    // Applies o with the insertions; returns their code (for begin: of the
    // record's creation; for end: of the nested record's insertion).
    int apply(const op &o) {
        xdata *r = open.back();
        switch (o.kind) {
        case op_kind::int8: return base_xdata_insert_int8(r, o.key, static_cast<uint8_t>(o.value));
        case op_kind::int16: return base_xdata_insert_int16(r, o.key, static_cast<uint16_t>(o.value));
        case op_kind::int32: return base_xdata_insert_int32(r, o.key, static_cast<int32_t>(o.value));
        case op_kind::time: return base_xdata_insert_time(r, o.key, static_cast<time_t>(o.value));
        case op_kind::str: return base_xdata_insert_str(r, o.key, o.bytes.c_str());
        case op_kind::buffer:
            return base_xdata_insert_buffer(r, o.key, static_cast<int>(o.bytes.size()), o.bytes.data());
        case op_kind::begin: {
            xdata *child = base_xdata_create();
            if (child == nullptr) return BASE_ENOMEM;
            open.push_back(child);
            keys.push_back(o.key);
            return BASE_OK;
        }
        case op_kind::end: {
            if (open.size() < 2) return BASE_EINVAL;
            xdata *child = open.back();
            open.pop_back();
            const int rc = base_xdata_insert_subxdata(open.back(), keys.back(), child);
            keys.pop_back();
            _base_xdata_destroy(&child);
            return rc;
        }
        }
        return BASE_EINVAL;
    }

    // The outermost record's serialized bytes (every nested one closed).
    std::vector<uint8_t> bytes() const {
        uint32_t n = 0;
        void *flat = base_xdata_serialize(open.front(), &n);
        std::vector<uint8_t> out(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + n);
        _base_xdata_destroy_flat(&flat);
        return out;
    }
};

} // namespace writer_model

#endif
