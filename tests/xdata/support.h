// Helpers shared by the record tests: records decoded from hand-written
// items, a rich record of every kind, and the byte helpers of support/bytes.h.
#ifndef MOKADU_TESTS_XDATA_SUPPORT_H
#define MOKADU_TESTS_XDATA_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mokadu/xdata.h"
#include "support/bytes.h"
#include "xdata/record.h"

namespace xdata_test {

using test_bytes::Bytes;
using test_bytes::bytes_of;
using test_bytes::hex;

inline int32_t total_of(xdata *record) { return xdata_header_of(record)->total; }

// A serialized record holding the given item bytes (key, type, value...).
inline Bytes encoded(const Bytes &items) {
    const uint32_t total = 8 + static_cast<uint32_t>(items.size());
    Bytes out;
    out.reserve(total);
    for (uint32_t word : {uint32_t(XDATA_MAGIC), total})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(word >> shift));
    for (uint8_t b : items) out.push_back(b);
    return out;
}

inline xdata *decoded(const Bytes &items) {
    const Bytes flat = encoded(items);
    return base_xdata_recover_len(flat.data(), flat.size());
}

// Every kind, the width borders of strings and buffers (a 65,536-byte buffer
// when wide is set), and `levels` levels of records nested under key 10.
inline xdata *make_rich(int levels, bool wide = true) {
    xdata *r = base_xdata_create();
    EXPECT_EQ(base_xdata_insert_int8(r, 1, 200), BASE_OK);
    EXPECT_EQ(base_xdata_insert_int16(r, 2, 60000), BASE_OK);
    EXPECT_EQ(base_xdata_insert_int32(r, 3, -123456), BASE_OK);
    EXPECT_EQ(base_xdata_insert_time(r, 4, -86400), BASE_OK);
    EXPECT_EQ(base_xdata_insert_str(r, 5, "hello"), BASE_OK);
    EXPECT_EQ(base_xdata_insert_str(r, 6, ""), BASE_OK);
    const Bytes b255(255, 0xA5), b256(256, 0x5A), b65536(65536, 0x33);
    EXPECT_EQ(base_xdata_insert_buffer(r, 7, 255, b255.data()), BASE_OK);
    EXPECT_EQ(base_xdata_insert_buffer(r, 8, 256, b256.data()), BASE_OK);
    EXPECT_EQ(base_xdata_insert_str(r, 9, std::string(300, 'x').c_str()), BASE_OK);
    if (wide) {
        EXPECT_EQ(base_xdata_insert_buffer(r, 11, 65536, b65536.data()), BASE_OK);
    }
    EXPECT_EQ(base_xdata_insert_int8(r, 255, 7), BASE_OK);
    if (levels > 1) {
        xdata *inner = make_rich(levels - 1, wide);
        EXPECT_EQ(base_xdata_insert_subxdata(r, 10, inner), BASE_OK);
        _base_xdata_destroy(&inner);
    }
    return r;
}

} // namespace xdata_test

#endif
