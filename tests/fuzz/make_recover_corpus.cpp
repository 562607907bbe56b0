// Writes the seed corpus of the reader's fuzzer into the directory given:
// the worked example, every kind at its width borders, three levels of
// nesting, and the odd forms the reader accepts. Run it again whenever the
// seeds should change and commit the result.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/worked_example.h"

namespace {

// Set once in main before the first write; write_file joins it and a seed's name with a slash.
std::string g_dir;
// Seeds that failed to serialize or to write. The run goes on past a failure, and main turns a
// count above zero into exit status 1.
int g_failures = 0;

// Opening with "wb" empties an existing file, so a rerun replaces a seed of the same name. The
// directory itself is not created here.
void write_file(const std::string &name, const void *bytes, size_t length) {
    const std::string path = g_dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    // The null test comes first, so fwrite never gets a null stream, and one call adds at most one
    // failure whichever step went wrong.
    if (f == nullptr || std::fwrite(bytes, 1, length, f) != length) ++g_failures;
    if (f != nullptr) std::fclose(f);
}

// Takes over record: callers pass a freshly built one and must not use it afterwards.
void write_record(const std::string &name, xdata *record) {
    uint32_t length = 0;
    void *flat = base_xdata_serialize(record, &length);
    if (flat == nullptr) {
        ++g_failures;
    } else {
        write_file(name, flat, length);
        _base_xdata_destroy_flat(&flat);
    }
    // Outside the branches, so the record is given back even when it could not be serialized.
    _base_xdata_destroy(&record);
}

// A record holding one value under key 1, stored by the given insertion.
template <class Value>
xdata *one(int (*insert)(xdata *, int, Value), Value v) {
    xdata *r = base_xdata_create();
    insert(r, 1, v);
    return r;
}

// A string item whose length (NUL included) is length.
xdata *one_str(int length) {
    // length must be at least 1, as 0 would wrap to a huge size_t. A length of 1 gives the empty
    // string, and 256 gives 255 characters and the NUL.
    const std::string s(static_cast<size_t>(length - 1), 's');
    xdata *r = base_xdata_create();
    base_xdata_insert_str(r, 2, s.c_str());
    return r;
}

xdata *one_buffer(int length) {
    std::vector<uint8_t> b(static_cast<size_t>(length));
    // The pattern repeats every 256 bytes: byte 255 is 255, byte 256 is 0 again.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    xdata *r = base_xdata_create();
    base_xdata_insert_buffer(r, 3, length, b.data());
    return r;
}

// inner sits at two depths: inside middle under key 9, and directly in outer under key 255, the
// highest key.
xdata *three_levels() {
    xdata *inner = base_xdata_create();
    base_xdata_insert_str(inner, 1, "inner");
    base_xdata_insert_int32(inner, 2, 42);
    xdata *middle = base_xdata_create();
    base_xdata_insert_int16(middle, 1, 7);
    base_xdata_insert_subxdata(middle, 9, inner);
    base_xdata_insert_buffer(middle, 10, 3, "abc");
    xdata *outer = base_xdata_create();
    base_xdata_insert_time(outer, 1, 1700000000);
    base_xdata_insert_subxdata(outer, 2, middle);
    base_xdata_insert_subxdata(outer, 255, inner);
    // Inserting a record leaves the caller's own handle to be destroyed, so inner goes only after
    // its second insertion, and outer alone is handed on.
    _base_xdata_destroy(&inner);
    _base_xdata_destroy(&middle);
    return outer;
}

xdata *every_kind() {
    xdata *child = base_xdata_create();
    base_xdata_insert_int8(child, 1, 1);
    xdata *r = base_xdata_create();
    // The top bit is set here and in the next value, so a signed reading would show: 0x80 is 128
    // unsigned but -128 as a signed byte.
    base_xdata_insert_int8(r, 1, 0x80);
    base_xdata_insert_int16(r, 2, 0x8000);
    base_xdata_insert_int32(r, 3, -123456);
    base_xdata_insert_time(r, 4, 0);
    base_xdata_insert_str(r, 5, "string");
    // The length is passed explicitly because the first byte is 0; the literal's own closing NUL
    // is left out.
    base_xdata_insert_buffer(r, 6, 4, "\x00\x01\x02\x03");
    base_xdata_insert_subxdata(r, 7, child);
    _base_xdata_destroy(&child);
    return r;
}

// Bytes written to the file name exactly as listed, without passing through the library's
// serializer.
struct raw_seed {
    const char *name;
    std::vector<uint8_t> bytes;
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];

    write_record("empty", base_xdata_create());
    write_record("worked_example", xdata_worked_example());
    write_record("every_kind", every_kind());
    write_record("nested_three_levels", three_levels());
    // The value type is spelled out because a plain 0 is an int, which would clash with the
    // uint8_t deduced from the insertion.
    write_record("int8_0", one<uint8_t>(base_xdata_insert_int8, 0));
    write_record("int8_255", one<uint8_t>(base_xdata_insert_int8, 255));
    write_record("int16_0", one<uint16_t>(base_xdata_insert_int16, 0));
    write_record("int16_65535", one<uint16_t>(base_xdata_insert_int16, 65535));
    write_record("int32_min", one<int32_t>(base_xdata_insert_int32, INT32_MIN));
    write_record("int32_minus_1", one<int32_t>(base_xdata_insert_int32, -1));
    write_record("int32_max", one<int32_t>(base_xdata_insert_int32, INT32_MAX));
    write_record("time_min", one<time_t>(base_xdata_insert_time, INT32_MIN));
    write_record("time_max", one<time_t>(base_xdata_insert_time, INT32_MAX));
    // Both sides of each length-field border: 255 is the last length to fit one byte, 65535 the
    // last to fit two.
    for (int length : {1, 255, 256, 65535, 65536}) {
        write_record("str_" + std::to_string(length), one_str(length));
        write_record("buffer_" + std::to_string(length), one_buffer(length));
    }

    // Forms only a byte string can hold: kept widths and nibbles, key 0,
    // empty buffers, strings without their NUL, short declared totals.
    const raw_seed raw[] = {
        {"len32_short", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x13, 1, 0x46, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}},
        {"len24_short", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x0F, 1, 0x35, 0, 0, 0, 1, 0}},
        {"int8_high_nibble", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x0B, 1, 0x51, 7}},
        {"key_zero", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x0B, 0, 0x01, 7}},
        {"buffer_empty", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x0B, 1, 0x16, 0}},
        {"str_without_nul", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x0D, 1, 0x15, 2, 'h', 'i'}},
        {"total_top_bit", {0x10, 0x20, 0x30, 0x40, 0x80, 0, 0, 0}},
        {"nested_short_total", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x12, 7, 7, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 5}},
    };
    // In key_zero the declared total 0x0B is 11, the seed's full size; in nested_short_total the
    // outer total 0x12 matches its 18 bytes, while the inner record declares only 5 of its 8.
    for (const raw_seed &s : raw) write_file(s.name, s.bytes.data(), s.bytes.size());

    if (g_failures != 0) {
        std::fprintf(stderr, "%d seeds could not be written\n", g_failures);
        return 1;
    }
    return 0;
}
