// Helpers shared by the record tests: serialized bytes of a record, records
// decoded from hand-written items, and a rich record of every kind.
#ifndef MOKADU_TESTS_XDATA_SUPPORT_H
#define MOKADU_TESTS_XDATA_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mokadu/xdata.h"
#include "xdata/record.h"

namespace xdata_test {

using Bytes = std::vector<uint8_t>;

// The record's serialized bytes (empty, with a test failure, when it cannot
// be serialized).
inline Bytes bytes_of(xdata *record) {
    uint32_t length = 0;
    void *flat = base_xdata_serialize(record, &length);
    EXPECT_NE(flat, nullptr);
    if (flat == nullptr) return {};
    Bytes out(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + length);
    _base_xdata_destroy_flat(&flat);
    return out;
}

// "10203040 0000000c 01" -> bytes; spaces are ignored.
inline Bytes hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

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
