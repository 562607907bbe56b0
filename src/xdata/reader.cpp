// The in-place reader of serialized records, and the check that every
// reader of the form goes through (see reader.h): open checks once and
// names the first fault; walks and look-ups then trust what was checked.
// Nothing here allocates, copies or locks.
#include <cstdint>
#include <cstring>

#include "mokadu/xdata.h"
#include "xdata/reader.h"
#include "xdata/wire.h"

namespace {

using xdata_wire::load32;

// Bytes of the value of a fixed-size type code, after key and type.
constexpr size_t value_width(uint8_t code) { return xdata_wire::fixed_size(code) - 2; }

// The checking pass. Offsets are from the first byte given to open; each
// level is bounded by its own extent, which lies within every enclosing one.
struct checker {
    const uint8_t *in;
    xdata_fault fault;

    bool fail(size_t offset, int reason) {
        fault.offset = offset;
        fault.reason = reason;
        return false;
    }

    // The record at start, of which avail bytes may be used; stores its
    // extent.
    bool check_record(size_t start, size_t avail, int level, uint32_t *extent) {
        if (level > XDATA_MAX_DEPTH) return fail(start, XDATA_FAULT_DEPTH);
        if (avail < XDATA_HEADER_SIZE) return fail(start, XDATA_FAULT_HEADER);
        const uint8_t *p = in + start;
        if (load32(p) != XDATA_MAGIC) return fail(start, XDATA_FAULT_MAGIC);
        const auto declared = static_cast<int32_t>(load32(p + 4));
        if (declared <= XDATA_HEADER_SIZE) {
            *extent = XDATA_HEADER_SIZE;
            return true;
        }
        if (declared > XDATA_MAX_TOTAL) return fail(start + 4, XDATA_FAULT_TOO_LARGE);
        const auto end = static_cast<size_t>(declared);
        if (end > avail) return fail(start + 4, XDATA_FAULT_TOTAL);

        uint64_t seen[4] = {0, 0, 0, 0}; // one bit per key
        size_t at = XDATA_HEADER_SIZE;   // from start
        while (at < end) {
            const size_t item = at;
            if (end - at < 2) return fail(start + item, XDATA_FAULT_ITEM);
            const uint8_t key = p[at];
            const uint8_t type = p[at + 1];
            at += 2;
            const size_t left = end - at;
            switch (type & XDATA_TYPE_MASK) {
            case XDATA_INT8:
                if (left < value_width(XDATA_INT8)) return fail(start + item, XDATA_FAULT_VALUE);
                at += value_width(XDATA_INT8);
                break;
            case XDATA_INT16:
                if (left < value_width(XDATA_INT16)) return fail(start + item, XDATA_FAULT_VALUE);
                at += value_width(XDATA_INT16);
                break;
            case XDATA_INT32:
            case XDATA_TIME:
                if (left < value_width(XDATA_INT32)) return fail(start + item, XDATA_FAULT_VALUE);
                at += value_width(XDATA_INT32);
                break;
            case XDATA_STR:
            case XDATA_BUFFER: {
                const size_t width = xdata_wire::field_width(type);
                if (width == 0) return fail(start + item + 1, XDATA_FAULT_WIDTH);
                if (left < width) return fail(start + item, XDATA_FAULT_LENGTH);
                const size_t length = xdata_wire::load_length(p + at, width);
                if (left - width < length) return fail(start + item, XDATA_FAULT_DATA);
                at += width + length;
                break;
            }
            case XDATA_SUBXDATA: {
                uint32_t used = 0;
                if (!check_record(start + at, left, level + 1, &used)) return false;
                at += used;
                break;
            }
            default:
                return fail(start + item + 1, XDATA_FAULT_TYPE);
            }
            uint64_t &word = seen[key >> 6];
            const uint64_t bit = uint64_t{1} << (key & 63);
            if (word & bit) return fail(start + item, XDATA_FAULT_REPEATED);
            word |= bit;
        }
        *extent = static_cast<uint32_t>(end);
        return true;
    }
};

} // namespace

bool xdata_check(const void *bytes, size_t length, uint32_t *extent, xdata_fault *fault) {
    checker c{static_cast<const uint8_t *>(bytes), {0, 0}};
    uint32_t used = 0;
    if (!c.check_record(0, length, 1, &used)) {
        if (fault != nullptr) *fault = c.fault;
        return false;
    }
    *extent = used;
    return true;
}

extern "C" MOKADU_API int base_xdata_reader_open(xdata_reader *reader, const void *bytes, size_t length,
                                                 xdata_fault *fault) {
    if (reader == nullptr || bytes == nullptr) return BASE_EINVAL;
    uint32_t extent = 0;
    reader->base_ = static_cast<const uint8_t *>(bytes);
    if (!xdata_check(bytes, length, &extent, fault)) {
        // A refused record reads as empty: next finds nothing.
        reader->end_ = 0;
        reader->next_ = 0;
        return BASE_EINVAL;
    }
    reader->end_ = extent;
    reader->next_ = XDATA_HEADER_SIZE;
    return BASE_OK;
}

extern "C" MOKADU_API int base_xdata_reader_next(xdata_reader *reader, xdata_entry *entry) {
    if (reader == nullptr || entry == nullptr) return BASE_EINVAL;
    if (reader->next_ >= reader->end_) return BASE_ENOTFOUND;
    reader->next_ += xdata_decode(reader->base_ + reader->next_, entry);
    return BASE_OK;
}

extern "C" MOKADU_API int base_xdata_reader_find(const xdata_reader *reader, int key, xdata_entry *entry) {
    if (reader == nullptr || entry == nullptr || key < 0 || key > 255) return BASE_EINVAL;
    for (uint32_t at = XDATA_HEADER_SIZE; at < reader->end_;) {
        const uint8_t *p = reader->base_ + at;
        if (p[0] == key) {
            xdata_decode(p, entry);
            return BASE_OK;
        }
        at += xdata_skip(p);
    }
    return BASE_ENOTFOUND;
}

extern "C" MOKADU_API int base_xdata_reader_nested(const xdata_entry *entry, xdata_reader *child) {
    if (entry == nullptr || child == nullptr || entry->type != XDATA_SUBXDATA || entry->data == nullptr)
        return BASE_EINVAL;
    child->base_ = static_cast<const uint8_t *>(entry->data);
    child->end_ = entry->length;
    child->next_ = XDATA_HEADER_SIZE;
    return BASE_OK;
}

extern "C" MOKADU_API const char *base_xdata_fault_text(int reason) {
    switch (reason) {
    case XDATA_FAULT_HEADER: return "fewer than 8 bytes left for a record header";
    case XDATA_FAULT_MAGIC: return "wrong magic (a record starts 10 20 30 40)";
    case XDATA_FAULT_TOO_LARGE: return "declared total larger than a record may be";
    case XDATA_FAULT_TOTAL: return "declared total runs past the end of the input or of the enclosing record";
    case XDATA_FAULT_ITEM: return "item header runs past the record's end";
    case XDATA_FAULT_TYPE: return "unknown type code";
    case XDATA_FAULT_WIDTH: return "unknown length-width code in a str or buffer item";
    case XDATA_FAULT_VALUE: return "integer or time value runs past the record's end";
    case XDATA_FAULT_LENGTH: return "length field runs past the record's end";
    case XDATA_FAULT_DATA: return "str or buffer bytes run past the record's end";
    case XDATA_FAULT_REPEATED: return "key repeated in one record";
    case XDATA_FAULT_DEPTH: return "nested records deeper than 64 levels";
    default: return "unknown fault";
    }
}
