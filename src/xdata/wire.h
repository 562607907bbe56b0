// The serialized form, defined once: big-endian fields, the size of every
// item, the width rule of a str's or buffer's length field, and the item
// encoder. Records, insertion, the reader, recover, the writer, serialize
// and the xdata tool all size and write items through here, so that they
// agree byte for byte. Header-only and free of library state, so that the
// tool, which links to the shared library, can use it too.
//
// A record is its header (magic, then its total: the length of the whole
// record, these 8 bytes included) and its items back to back. An item is
// its key byte, its type byte (type code in the low nibble; for a str or
// buffer the width code of its length field in the high nibble) and its
// value: 1, 2 or 4 bytes for int8, int16, int32 and time; a length field
// and that many bytes for a str or buffer; a whole record for a nested one.
#ifndef MOKADU_SRC_XDATA_WIRE_H
#define MOKADU_SRC_XDATA_WIRE_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mokadu/xdata.h"

namespace xdata_wire {

inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohs(v);
}

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohl(v);
}

inline void store16(uint8_t *p, uint16_t v) {
    v = htons(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store32(uint8_t *p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, sizeof v);
}

// Stored bytes of an item of a fixed-size type (key, type byte, value) by
// the type byte; 0 for the other types.
constexpr uint32_t fixed_size(uint8_t type) {
    switch (type & XDATA_TYPE_MASK) {
    case XDATA_INT8: return 3;
    case XDATA_INT16: return 4;
    case XDATA_INT32:
    case XDATA_TIME: return 6;
    default: return 0;
    }
}

// Bytes of a str/buffer length field by the type byte's width code; 0 for a
// code that is none of the four. LEN24 and LEN32 both take 4 bytes.
constexpr uint32_t field_width(uint8_t type) {
    switch (type & XDATA_WIDTH_MASK) {
    case XDATA_LEN8: return 1;
    case XDATA_LEN16: return 2;
    case XDATA_LEN24:
    case XDATA_LEN32: return 4;
    default: return 0;
    }
}

// The width rule: the narrowest code whose field holds length. Insertion,
// the writer and the tool choose widths by it; a read item keeps the code
// it came with, which may be wider.
constexpr uint8_t width_code(uint64_t length) {
    return length < 256        ? XDATA_LEN8
           : length < 65536    ? XDATA_LEN16
           : length < 16777216 ? XDATA_LEN24
                               : XDATA_LEN32;
}

// Stored bytes of an item by its type byte and, for a str or buffer, its
// length, for a nested record its total; 0 for an invalid type or width
// code.
constexpr uint64_t item_size(uint8_t type, uint64_t length) {
    if (const uint32_t fixed = fixed_size(type)) return fixed;
    switch (type & XDATA_TYPE_MASK) {
    case XDATA_STR:
    case XDATA_BUFFER: {
        const uint32_t field = field_width(type);
        return field == 0 ? 0 : 2 + field + length;
    }
    case XDATA_SUBXDATA: return 2 + length;
    default: return 0;
    }
}

// Stored bytes of a str or buffer item of length bytes with the width rule's
// code.
constexpr uint64_t bytes_item_size(uint64_t length) {
    return item_size(static_cast<uint8_t>(XDATA_BUFFER | width_code(length)), length);
}

// The length field of the given width (1, 2 or 4) at p.
inline uint32_t load_length(const uint8_t *p, uint32_t width) {
    return width == 1 ? p[0] : width == 2 ? load16(p) : load32(p);
}

// The bytes a record starting at p takes, from its declared total: a total
// of 8 or less (negative included) reads as an empty record of 8 bytes.
inline uint32_t record_extent(const uint8_t *p) {
    const auto declared = static_cast<int32_t>(load32(p + 4));
    return declared <= XDATA_HEADER_SIZE ? uint32_t{XDATA_HEADER_SIZE} : static_cast<uint32_t>(declared);
}

// Whether the first n bytes at p (at most the magic's 4) agree with the
// magic: a record can start with them.
inline bool starts_magic(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n && i < 4; ++i)
        if (p[i] != static_cast<uint8_t>(XDATA_MAGIC >> (24 - 8 * i))) return false;
    return true;
}

// The field after an item's key and type byte, by type byte: its width
// (1, 2 or 4 bytes: an integer's value, or a str's or buffer's length field)
// with FIELD_BYTES set when that many data bytes follow it; 0 for a nested
// record or an invalid code.
constexpr uint8_t FIELD_BYTES = 0x80;
constexpr uint8_t field_of(uint8_t type) {
    const uint8_t code = type & XDATA_TYPE_MASK;
    if (const uint32_t fixed = fixed_size(type)) return static_cast<uint8_t>(fixed - 2);
    if ((code == XDATA_STR || code == XDATA_BUFFER) && field_width(type) != 0)
        return static_cast<uint8_t>(field_width(type) | FIELD_BYTES);
    return 0;
}

// field_of every type byte, for a walk over stored items of any kind: a
// table load in place of a branch on the kind.
struct field_table {
    uint8_t of[256];
    constexpr field_table() : of{} {
        for (int t = 0; t < 256; ++t) of[t] = field_of(static_cast<uint8_t>(t));
    }
};
inline constexpr field_table kFields;

// ---- the item encoder ----

inline void put_header(uint8_t *p, uint32_t total) {
    store32(p, XDATA_MAGIC);
    store32(p + 4, total);
}

// Any item but a nested record, field being field_of its type byte (not 0):
// key, type byte (stored whole), then the value, or the length field and
// length bytes (value is the length), at p, with the output ending at end.
// Returns the item's end, or null with nothing written when it does not fit.
inline uint8_t *put_item(uint8_t *p, const uint8_t *end, uint8_t key, uint8_t type, uint8_t field,
                         uint32_t value, const void *bytes) {
    const uint32_t width = field & 7u;
    const uint64_t n = (field & FIELD_BYTES) ? value : 0;
    if (static_cast<uint64_t>(end - p) < 2 + width + n) return nullptr;
    p[0] = key;
    p[1] = type;
    if (width == 1)
        p[2] = static_cast<uint8_t>(value);
    else if (width == 2)
        store16(p + 2, static_cast<uint16_t>(value));
    else
        store32(p + 2, value);
    p += 2 + width;
    if (n > 0) std::memcpy(p, bytes, n);
    return p + n;
}

} // namespace xdata_wire

#endif
