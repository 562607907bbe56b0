// Serialized records for the tool's tests: strings the library writes, and
// strings only a hand could write that the reader still accepts.
#ifndef MOKADU_TESTS_TOOLS_FIXTURES_H
#define MOKADU_TESTS_TOOLS_FIXTURES_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mokadu/xdata.h"
#include "../support/bytes.h"

namespace fixtures {

using test_bytes::Bytes;
using test_bytes::bytes_of;
using test_bytes::hex;

// Every kind, buffers at each width border, nesting three levels deep.
inline Bytes rich() {
    // Each record is filled before it goes into its parent. Inserting a child does not hand it
    // over, so inner and middle are still destroyed here through their own handles, once the bytes
    // have been taken.
    xdata *inner = base_xdata_create();
    base_xdata_insert_str(inner, 1, "deepest");
    base_xdata_insert_time(inner, 2, -1);
    xdata *middle = base_xdata_create();
    base_xdata_insert_subxdata(middle, 9, inner);
    base_xdata_insert_int16(middle, 10, 65535);
    xdata *r = base_xdata_create();
    base_xdata_insert_int8(r, 1, 255);
    base_xdata_insert_int16(r, 2, 0);
    base_xdata_insert_int32(r, 3, INT32_MIN);
    base_xdata_insert_time(r, 4, 1700000000);
    // The l after \xa9 is not a hex digit, so it ends the escape; a letter from a to f there would
    // be read as part of it. The quotes, backslash, newline and tab must be escaped in JSON.
    base_xdata_insert_str(r, 5, "h\xc3\xa9llo \"w\\orld\"\n\t");
    base_xdata_insert_str(r, 6, "");
    std::string long_text(300, 'x');
    base_xdata_insert_str(r, 7, long_text.c_str());
    int key = 20;
    for (int n : {1, 255, 256, 65535, 65536}) {
        Bytes data(static_cast<size_t>(n));
        // The cast keeps the low byte, so i = 37 gives 259 and stores 3. As 7 is odd, the pattern
        // goes through 256 different values before it repeats.
        for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
        base_xdata_insert_buffer(r, key++, n, data.data());
    }
    base_xdata_insert_subxdata(r, 255, middle);
    Bytes out = bytes_of(r);
    _base_xdata_destroy(&inner);
    _base_xdata_destroy(&middle);
    _base_xdata_destroy(&r);
    return out;
}

// A chain of nested records `levels` deep, the innermost holding an int8.
inline Bytes nested(int levels) {
    // Total 11 is the 8-byte header plus key 1, type 1 and the value 42. With levels of 1 or less
    // this record is returned as it is.
    Bytes b = hex("10203040 0000000B 01 01 2A");
    for (int i = 1; i < levels; ++i) {
        // Each wrapper adds 10 bytes: a header of 8, a key and a type byte. A nested record has no
        // length field, because its own header carries its size. Two levels give 11 + 10 = 21,
        // stored big-endian as 00 00 00 15.
        uint32_t total = static_cast<uint32_t>(b.size() + 10);
        Bytes outer = {0x10, 0x20, 0x30, 0x40, static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                       static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x07, 0x07};
        outer.insert(outer.end(), b.begin(), b.end());
        b = std::move(outer);
    }
    return b;
}

// Accepted strings whose bytes no insertion produces.
inline std::vector<std::pair<const char *, Bytes>> unusual() {
    // After the magic and the total, an item is a key, a type byte, a length for str and buffer,
    // and the data. The type's low nibble is the kind and its high nibble the width of the length
    // field: 0x45 is a str with a 4-byte length, so 8 + 2 + 4 + 3 gives the total 0x11.
    return {
        {"key zero", hex("10203040 0000000B 00 01 07")},
        {"int8 with a high nibble", hex("10203040 0000000B 05 51 07")},
        {"nested with a high nibble", hex("10203040 00000012 05 F7 10203040 00000008")},
        {"short str in a 4-byte field", hex("10203040 00000011 02 45 00000003 686900")},
        {"short buffer in a 2-byte field", hex("10203040 0000000E 02 26 0002 ABCD")},
        {"str without its NUL", hex("10203040 0000000D 02 15 02 6869")},
        {"str of length 0", hex("10203040 0000000B 02 15 00")},
        {"str with an inner NUL", hex("10203040 0000000F 02 15 04 61006200")},
        {"str of bytes that are not UTF-8", hex("10203040 0000000D 02 15 02 FF00")},
        {"buffer of length 0", hex("10203040 0000000B 02 16 00")},
        {"keys out of order", hex("10203040 0000000E 09 01 01 03 01 02")},
        {"declared total 0", hex("10203040 00000000")},
        {"declared total 5 with bytes after", hex("10203040 00000005 0101 05")},
        {"declared total with the top bit set", hex("10203040 80000010")},
        {"bytes after the record", hex("10203040 00000008 DEADBEEF")},
        {"nested with declared total 0", hex("10203040 00000012 07 07 10203040 00000000")},
    };
}

} // namespace fixtures

#endif
