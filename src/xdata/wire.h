// Byte-level helpers of the serialized form shared by the in-place reader
// and writer: big-endian loads and stores, and the length field of a str or
// buffer item by its width code.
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
// code that is none of the four.
constexpr uint32_t field_width(uint8_t type) {
    switch (type & XDATA_WIDTH_MASK) {
    case XDATA_LEN8: return 1;
    case XDATA_LEN16: return 2;
    case XDATA_LEN24:
    case XDATA_LEN32: return 4;
    default: return 0;
    }
}

// The length field of the given width at p.
inline uint32_t load_length(const uint8_t *p, uint32_t width) {
    return width == 1 ? p[0] : width == 2 ? load16(p) : load32(p);
}

} // namespace xdata_wire

#endif
