// The 20-item benchmark record shared by the record benchmarks: its native
// values, the record built from them (serialize, the writer), the
// equivalent msgpack and CBOR maps, and the walks that read every value
// back (the in-place reader's, libcbor's streaming callbacks).
#ifndef MOKADU_BENCH_RECORD_H
#define MOKADU_BENCH_RECORD_H

#include <cbor.h>
#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mokadu/xdata.h"

namespace bench_record {

// Becomes a five-item map under keys 1 to 5, in member order, in each of the three encodings.
struct nested_values {
    uint8_t small;
    uint16_t medium;
    int32_t wide;
    std::string text;
    int32_t when;
};

// The arrays hold 6 + 4 + 2 + 4 strings, two buffers and two nested records: 20 items. The msgpack
// and CBOR map headers spell that 20 out, so adding an element here means changing both.
struct sample {
    uint8_t small[6] = {0, 1, 7, 42, 99, 127};
    int32_t wide[4] = {-1, 100000, -2000000000, 2147483647};
    int32_t when[2] = {1700000000, 1234567890};
    std::string text[4] = {"hello", "a string of 17 ch", "twenty-five characters...",
                           "forty characters of text for the record"};
    std::vector<uint8_t> buffer100 = std::vector<uint8_t>(100, 0x5A);
    std::vector<uint8_t> buffer1000 = std::vector<uint8_t>(1000, 0xA5);
    nested_values nested[2] = {{3, 300, -30, "nested one", 1600000000}, {4, 400, 40, "nested two", 1500000000}};
};

// Built on the first call and shared from then on, so later encodings don't pay for constructing
// the strings and vectors.
inline const sample &values() {
    static const sample s;
    return s;
}

// Keys: 1..6 small ints, 7..10 int32, 11..12 times, 13..16 strings, 17..18
// buffers, 19..20 nested records (keys 1..5 inside).
inline xdata *build_xdata() {
    const sample &v = values();
    xdata *r = base_xdata_create();
    // Keys come only from the running counter, so the order of the loops below fixes which key
    // each value gets.
    int key = 1;
    for (uint8_t x : v.small) base_xdata_insert_int8(r, key++, x);
    for (int32_t x : v.wide) base_xdata_insert_int32(r, key++, x);
    for (int32_t x : v.when) base_xdata_insert_time(r, key++, x);
    for (const std::string &s : v.text) base_xdata_insert_str(r, key++, s.c_str());
    base_xdata_insert_buffer(r, key++, 100, v.buffer100.data());
    base_xdata_insert_buffer(r, key++, 1000, v.buffer1000.data());
    for (const nested_values &n : v.nested) {
        xdata *child = base_xdata_create();
        base_xdata_insert_int8(child, 1, n.small);
        base_xdata_insert_int16(child, 2, n.medium);
        base_xdata_insert_int32(child, 3, n.wide);
        base_xdata_insert_str(child, 4, n.text.c_str());
        base_xdata_insert_time(child, 5, n.when);
        base_xdata_insert_subxdata(r, key++, child);
        // The child still belongs to this function after the insertion, so each pass destroys its
        // own.
        _base_xdata_destroy(&child);
    }
    // The caller owns the record and must destroy it, as xdata_bytes does.
    return r;
}

// msgpack-c picks the shortest form that fits the value: -1 takes one byte, 100000 takes five.
inline void msgpack_int(msgpack_packer *pk, int32_t x) { msgpack_pack_int32(pk, x); }

inline void msgpack_text(msgpack_packer *pk, const std::string &s) {
    // The header announces the length and the body follows separately, so both calls must be given
    // the same size.
    msgpack_pack_str(pk, s.size());
    msgpack_pack_str_body(pk, s.data(), s.size());
}

inline void pack_msgpack(msgpack_packer *pk) {
    const sample &v = values();
    // A msgpack map has a count but no end mark, so exactly 20 key and value pairs must follow.
    msgpack_pack_map(pk, 20);
    unsigned key = 1;
    // The comma operator guarantees that the key is written before its value.
    for (uint8_t x : v.small) msgpack_pack_unsigned_int(pk, key++), msgpack_pack_uint8(pk, x);
    for (int32_t x : v.wide) msgpack_pack_unsigned_int(pk, key++), msgpack_int(pk, x);
    for (int32_t x : v.when) msgpack_pack_unsigned_int(pk, key++), msgpack_int(pk, x);
    for (const std::string &s : v.text) msgpack_pack_unsigned_int(pk, key++), msgpack_text(pk, s);
    for (const std::vector<uint8_t> *b : {&v.buffer100, &v.buffer1000}) {
        msgpack_pack_unsigned_int(pk, key++);
        msgpack_pack_bin(pk, b->size());
        msgpack_pack_bin_body(pk, b->data(), b->size());
    }
    for (const nested_values &n : v.nested) {
        msgpack_pack_unsigned_int(pk, key++);
        msgpack_pack_map(pk, 5);
        msgpack_pack_unsigned_int(pk, 1), msgpack_pack_uint8(pk, n.small);
        msgpack_pack_unsigned_int(pk, 2), msgpack_pack_uint16(pk, n.medium);
        msgpack_pack_unsigned_int(pk, 3), msgpack_int(pk, n.wide);
        msgpack_pack_unsigned_int(pk, 4), msgpack_text(pk, n.text);
        msgpack_pack_unsigned_int(pk, 5), msgpack_int(pk, n.when);
    }
}

// libcbor's streaming encoders into one caller block of a known bound.
struct cbor_out {
    unsigned char *buffer;
    // The offset of the next free byte, and so the encoded length once encoding is done.
    size_t size, used = 0;
    // libcbor's encoders return the bytes they wrote, or 0 if the item didn't fit; a 0 leaves the
    // position where it was.
    void add(size_t written) { used += written; }
    unsigned char *at() { return buffer + used; }
    size_t left() const { return size - used; }
};

// CBOR stores a negative x as the unsigned number -1 - x, so -30 is written as 29 under the
// negative type. The 32-bit encoders always write five bytes, however small the value.
inline void cbor_int(cbor_out *o, int32_t x) {
    if (x >= 0)
        o->add(cbor_encode_uint32(static_cast<uint32_t>(x), o->at(), o->left()));
    else
        o->add(cbor_encode_negint32(static_cast<uint32_t>(-1 - static_cast<int64_t>(x)), o->at(), o->left()));
}

// Keys up to 23 fit in CBOR's initial byte, so the keys 1 to 20 used here cost one byte each. The
// cast limits keys to 255.
inline void cbor_key(cbor_out *o, unsigned key) {
    o->add(cbor_encode_uint8(static_cast<uint8_t>(key), o->at(), o->left()));
}

inline void cbor_text(cbor_out *o, const std::string &s) {
    // This writes only the type and length; the body is copied behind it and counted by a second
    // add.
    o->add(cbor_encode_string_start(s.size(), o->at(), o->left()));
    std::memcpy(o->at(), s.data(), s.size());
    o->add(s.size());
}

// Must exceed the whole encoded record, since the string and buffer bodies are copied without
// asking left(). Those bodies come to 1206 bytes, and the headers, keys and integers add little
// more.
inline constexpr size_t kCborBound = 4096;

// Writes the same keys and values in the same order as pack_msgpack, at the position where o
// stands.
inline void encode_cbor(cbor_out *o) {
    const sample &v = values();
    o->add(cbor_encode_map_start(20, o->at(), o->left()));
    unsigned key = 1;
    for (uint8_t x : v.small) cbor_key(o, key++), o->add(cbor_encode_uint8(x, o->at(), o->left()));
    for (int32_t x : v.wide) cbor_key(o, key++), cbor_int(o, x);
    for (int32_t x : v.when) cbor_key(o, key++), cbor_int(o, x);
    for (const std::string &s : v.text) cbor_key(o, key++), cbor_text(o, s);
    for (const std::vector<uint8_t> *b : {&v.buffer100, &v.buffer1000}) {
        cbor_key(o, key++);
        o->add(cbor_encode_bytestring_start(b->size(), o->at(), o->left()));
        std::memcpy(o->at(), b->data(), b->size());
        o->add(b->size());
    }
    for (const nested_values &n : v.nested) {
        cbor_key(o, key++);
        o->add(cbor_encode_map_start(5, o->at(), o->left()));
        cbor_key(o, 1), o->add(cbor_encode_uint8(n.small, o->at(), o->left()));
        // Goes through the 32-bit path, so 300 takes five bytes here, while msgpack packs it as a
        // 16-bit value.
        cbor_key(o, 2), cbor_int(o, n.medium);
        cbor_key(o, 3), cbor_int(o, n.wide);
        cbor_key(o, 4), cbor_text(o, n.text);
        cbor_key(o, 5), cbor_int(o, n.when);
    }
}

inline std::vector<uint8_t> xdata_bytes() {
    xdata *r = build_xdata();
    uint32_t length = 0;
    void *flat = base_xdata_serialize(r, &length);
    // The bytes are copied out before the flat block is released, so the result doesn't depend on
    // either the block or the record.
    std::vector<uint8_t> out(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + length);
    _base_xdata_destroy_flat(&flat);
    _base_xdata_destroy(&r);
    return out;
}

inline std::vector<uint8_t> msgpack_bytes() {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    // The packer hands each piece to msgpack_sbuffer_write, which grows sb as needed, so no bound
    // is required as for CBOR.
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    pack_msgpack(&pk);
    std::vector<uint8_t> out(sb.data, sb.data + sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

inline std::vector<uint8_t> cbor_bytes() {
    // The encoders need a block of fixed size, so the vector starts at the full bound and is cut
    // to the bytes used afterwards.
    std::vector<uint8_t> out(kCborBound);
    cbor_out o{out.data(), out.size()};
    encode_cbor(&o);
    out.resize(o.used);
    return out;
}

// Every value of a record and its nested records, folded into one number
// so that none of the reads can be left out.
inline uint64_t read_all(const xdata_reader &start) {
    // Walking a copy leaves the caller's reader at its start, so it can be passed in again for
    // another walk.
    xdata_reader r = start;
    xdata_entry e;
    uint64_t sum = 0;
    // Any result other than BASE_OK ends the walk, so the sum alone doesn't tell the end of the
    // record from a failed read.
    while (base_xdata_reader_next(&r, &e) == BASE_OK) {
        switch (e.type) {
        case XDATA_STR:
        // Only the first byte of the data is touched, so the cost doesn't grow with the length. A
        // 100-byte buffer of 0x5A adds 100 + 90 = 190. The data must not be empty.
        case XDATA_BUFFER: sum += e.length + static_cast<const uint8_t *>(e.data)[0]; break;
        case XDATA_SUBXDATA: {
            xdata_reader child;
            base_xdata_reader_nested(&e, &child);
            // The nested record's sum comes back through recursion, one level per depth of
            // nesting.
            sum += read_all(child);
            break;
        }
        default: sum += static_cast<uint64_t>(e.value); break;
        }
    }
    return sum;
}

// libcbor's streaming decoder: one call per data item, each value handed
// to a callback that folds it in, as read_all does.
struct cbor_sum {
    uint64_t sum = 0;
};
// The decoder reports map keys through the same integer callbacks as values, so keys are summed
// too. read_all leaves them out, and the two totals are not meant to match.
inline void cbor_u8(void *c, uint8_t v) { static_cast<cbor_sum *>(c)->sum += v; }
inline void cbor_u16(void *c, uint16_t v) { static_cast<cbor_sum *>(c)->sum += v; }
inline void cbor_u32(void *c, uint32_t v) { static_cast<cbor_sum *>(c)->sum += v; }
inline void cbor_u64(void *c, uint64_t v) { static_cast<cbor_sum *>(c)->sum += v; }
// Reads p[0], so strings and byte strings must hold at least one byte, as those in the sample do.
inline void cbor_bytes_cb(void *c, cbor_data p, size_t n) { static_cast<cbor_sum *>(c)->sum += n + p[0]; }
inline void cbor_map(void *c, size_t n) { static_cast<cbor_sum *>(c)->sum += n; }

inline const cbor_callbacks &cbor_summing() {
    static const cbor_callbacks callbacks = [] {
        // Starting from libcbor's no-op set gives every item kind a valid function to call, even
        // those not replaced below.
        cbor_callbacks c = cbor_empty_callbacks;
        c.uint8 = cbor_u8;
        c.uint16 = cbor_u16;
        c.uint32 = cbor_u32;
        c.uint64 = cbor_u64;
        // Negative items arrive as the stored number -1 - x, so -30 adds 29, and the unsigned
        // callbacks serve for them unchanged.
        c.negint8 = cbor_u8;
        c.negint16 = cbor_u16;
        c.negint32 = cbor_u32;
        c.negint64 = cbor_u64;
        c.string = cbor_bytes_cb;
        c.byte_string = cbor_bytes_cb;
        c.map_start = cbor_map;
        return c;
    }();
    return callbacks;
}

} // namespace bench_record

#endif
