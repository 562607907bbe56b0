// The in-place reader of serialized records, and the check that every
// reader of the form goes through (see reader.h): open checks once and
// names the first fault; walks and look-ups then trust what was checked.
// Nothing here allocates, copies or locks.
#include <cstdint>
#include <cstring>

#include "base/hot.h"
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

    // Returns false so a check can record its fault and leave in one statement. Enclosing levels
    // pass that false up without calling fail again, so the innermost fault is the one reported.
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

        // Items first, repeated keys after: keys in ascending order (as
        // this library writes them) cannot repeat, so the key set is only
        // built, by a second walk, when they do not ascend. A repeat reports
        // as it would in one pass: before any fault that follows it.
        size_t reached = end;
        bool ascending = true;
        const bool whole = check_items(p, start, end, level, &reached, &ascending);
        if (!ascending) {
            if (const size_t item = first_repeat(p, reached)) return fail(start + item, XDATA_FAULT_REPEATED);
        }
        if (!whole) return false;
        *extent = static_cast<uint32_t>(end);
        return true;
    }

    // The items of the record at p (start from the first byte given) up to
    // end. False at the first fault other than a repeated key, with
    // *reached the offset of the item it lies in; the items before it are
    // whole. *ascending false when their keys do not strictly ascend.
    bool check_items(const uint8_t *p, size_t start, size_t end, int level, size_t *reached, bool *ascending) {
        const uint8_t *q = p + XDATA_HEADER_SIZE; // the item being checked
        const uint8_t *const e = p + end;
        int last = -1;
        bool up = true;
        // A fault at byte `at` of the item at q: the items before it are
        // whole.
        const auto bad = [&](size_t at, int reason) {
            *reached = static_cast<size_t>(q - p);
            *ascending = up;
            return fail(start + *reached + at, reason);
        };
        while (e - q >= 2) {
            const uint8_t key = q[0];
            const uint8_t type = q[1];
            const uint8_t *const v = q + 2;
            const size_t left = static_cast<size_t>(e - v);
            // Tests in place of a jump table: each predicts on its own, and
            // the next item's offset then waits on no load for fixed sizes.
            const uint8_t code = type & XDATA_TYPE_MASK;
            if (code == XDATA_INT8) {
                if (left < value_width(XDATA_INT8)) return bad(0, XDATA_FAULT_VALUE);
                q = v + value_width(XDATA_INT8);
            } else if (code == XDATA_INT32 || code == XDATA_TIME) {
                if (left < value_width(XDATA_INT32)) return bad(0, XDATA_FAULT_VALUE);
                q = v + value_width(XDATA_INT32);
            } else if (code == XDATA_STR || code == XDATA_BUFFER) {
                const size_t width = xdata_wire::field_width(type);
                if (width == 0) return bad(1, XDATA_FAULT_WIDTH);
                if (left < width) return bad(0, XDATA_FAULT_LENGTH);
                const size_t length = xdata_wire::load_length(v, static_cast<uint32_t>(width));
                if (left - width < length) return bad(0, XDATA_FAULT_DATA);
                q = v + width + length;
            } else if (code == XDATA_INT16) {
                if (left < value_width(XDATA_INT16)) return bad(0, XDATA_FAULT_VALUE);
                q = v + value_width(XDATA_INT16);
            } else if (code == XDATA_SUBXDATA) {
                const size_t item = static_cast<size_t>(q - p);
                uint32_t used = 0;
                if (!check_record(start + item + 2, left, level + 1, &used)) {
                    *reached = item;
                    *ascending = up;
                    return false;
                }
                q = v + used;
            } else {
                return bad(1, XDATA_FAULT_TYPE);
            }
            if (__builtin_expect(key <= last, 0)) up = false;
            last = key;
        }
        if (q != e) return bad(0, XDATA_FAULT_ITEM);
        *reached = end;
        *ascending = up;
        return true;
    }

    // The offset of the first item before reached (an offset in the checked
    // record at p) whose key an earlier item has; 0 when none has.
    static size_t first_repeat(const uint8_t *p, size_t reached) {
        uint64_t seen[4] = {0, 0, 0, 0}; // one bit per key
        for (size_t at = XDATA_HEADER_SIZE; at < reached; at += xdata_skip(p + at)) {
            uint64_t &word = seen[p[at] >> 6];
            const uint64_t bit = uint64_t{1} << (p[at] & 63);
            if (word & bit) return at;
            word |= bit;
        }
        return 0;
    }
};

} // namespace

MOKADU_HOT bool xdata_check(const void *bytes, size_t length, uint32_t *extent, xdata_fault *fault) {
    checker c{static_cast<const uint8_t *>(bytes), {0, 0}};
    uint32_t used = 0;
    if (!c.check_record(0, length, 1, &used)) {
        if (fault != nullptr) *fault = c.fault;
        return false;
    }
    *extent = used;
    return true;
}

extern "C" MOKADU_API MOKADU_HOT int base_xdata_reader_open(xdata_reader *reader, const void *bytes, size_t length,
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

extern "C" MOKADU_API MOKADU_HOT int base_xdata_reader_next(xdata_reader *reader, xdata_entry *entry) {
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
    // No second check is needed, since open already descended into this record. That holds only
    // for an entry filled by next or find while the bytes are unchanged.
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
    // Other codes get a text too, so the result is never null; all the texts are literals that the
    // caller must not free.
    default: return "unknown fault";
    }
}
