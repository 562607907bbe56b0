// Reading the serialized form: the one decision of what bytes are a valid
// record, and the decoding of an item that it has passed. Every reader of
// the form checks first and then decodes without further checks: recover,
// the in-place reader, streams.
#ifndef MOKADU_SRC_XDATA_READER_H
#define MOKADU_SRC_XDATA_READER_H

#include <cstddef>
#include <cstdint>

#include "mokadu/xdata.h"
#include "xdata/wire.h"

// Checks the record at bytes, of which at most length bytes may be read
// (SIZE_MAX: bounded only by the totals it declares). True when it is valid,
// with *extent the bytes it takes (8 for a declared total of 8 or less; bytes
// after it are not read). False otherwise, with *fault (when not null) the
// first fault: its offset from bytes and an XDATA_FAULT_ code. Reads nothing
// outside the record's declared extent and length; allocates nothing.
bool xdata_check(const void *bytes, size_t length, uint32_t *extent, xdata_fault *fault);

// Decodes the item at p of a record that xdata_check accepted into *entry
// (as base_xdata_reader_next gives it); returns the item's stored size.
inline uint32_t xdata_decode(const uint8_t *p, xdata_entry *entry) {
    using namespace xdata_wire;
    const uint8_t type = p[1];
    entry->key = p[0];
    entry->type = type & XDATA_TYPE_MASK;
    entry->type_byte = type;
    entry->length = 0;
    entry->value = 0;
    entry->data = nullptr;
    switch (type & XDATA_TYPE_MASK) {
    case XDATA_INT8: entry->value = p[2]; return fixed_size(XDATA_INT8);
    case XDATA_INT16: entry->value = load16(p + 2); return fixed_size(XDATA_INT16);
    case XDATA_INT32:
    case XDATA_TIME: entry->value = static_cast<int32_t>(load32(p + 2)); return fixed_size(XDATA_INT32);
    case XDATA_STR:
    case XDATA_BUFFER: {
        const uint32_t width = field_width(type);
        entry->length = load_length(p + 2, width);
        entry->data = p + 2 + width;
        return 2 + width + entry->length;
    }
    default: // XDATA_SUBXDATA: the check accepts no other code
        entry->length = record_extent(p + 2);
        entry->data = p + 2;
        return 2 + entry->length;
    }
}

// Stored size of the item at p of a checked record, without decoding it.
inline uint32_t xdata_skip(const uint8_t *p) {
    using namespace xdata_wire;
    const uint8_t type = p[1];
    switch (type & XDATA_TYPE_MASK) {
    case XDATA_STR:
    case XDATA_BUFFER: return static_cast<uint32_t>(item_size(type, load_length(p + 2, field_width(type))));
    case XDATA_SUBXDATA: return 2 + record_extent(p + 2);
    default: return fixed_size(type);
    }
}

#endif
