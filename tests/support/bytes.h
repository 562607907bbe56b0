// Serialized records as byte vectors, for the record tests and the tool's
// tests alike: the bytes of a record, and bytes written out as hex.
#ifndef MOKADU_TESTS_SUPPORT_BYTES_H
#define MOKADU_TESTS_SUPPORT_BYTES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mokadu/xdata.h"

namespace test_bytes {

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

} // namespace test_bytes

#endif
