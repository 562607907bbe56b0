// The serialized form: exact bytes, the reader's bounds, round trips and
// allocation failure on both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "xdata/support.h"
#include "xdata/worked_example.h"

// Checks the serialized form in both directions: records are built, written to a flat block,
// compared with exact bytes, read back and written again. Two small helpers carry most of this,
// one turning a record into a byte vector and freeing the flat block, the other reading a vector
// with its length as the bound. Malformed and unusual inputs sit in a table that drives one
// parameterized test, while other tests inject allocation failures, corrupt totals, or write while
// other threads insert. The reader declared here takes no input length and reports how many bytes
// it used; its signature is repeated by hand and must match the definition.
xdata *xdata_read(const void *bytes, int32_t *consumed);

namespace {

using xdata_test::Bytes;

using xdata_test::hex;

// Gives an empty vector when the writer refuses the record. A valid record is at least 8 bytes
// long, so the two outcomes cannot be confused. The checks are EXPECTs because a fatal ASSERT
// cannot be used in a function that returns a value.
Bytes serialize(xdata *record) {
    uint32_t length = 0;
    void *flat = base_xdata_serialize(record, &length);
    if (flat == nullptr) return {};
    Bytes out(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + length);
    EXPECT_EQ(_base_xdata_destroy_flat(&flat), BASE_OK);
    EXPECT_EQ(flat, nullptr);
    return out;
}

xdata *recover(const Bytes &bytes) { return base_xdata_recover_len(bytes.data(), bytes.size()); }

int32_t total_of(xdata *record) { return xdata_header_of(record)->total; }

// After the magic comes the total, 0x25 = 37: header 8, int8 3, the string "hi" with its NUL 6,
// int32 6 and the nested record 2 + 12. The nested record repeats the same layout with its own
// total, 0x0C.
const char *const kWorkedExample =
    "10203040 00000025 010105 0215036869 00 0303FFFFFFFE"
    "0707 10203040 0000000C 01021234";

// A record with every kind, every width border and three levels of nesting.
xdata *rich_record(bool with_len32) {
    // The records are built from the inside out, and each one is complete before it is inserted
    // into the next.
    xdata *inner = base_xdata_create();
    EXPECT_EQ(base_xdata_insert_int8(inner, 1, 0xFF), BASE_OK);
    EXPECT_EQ(base_xdata_insert_str(inner, 2, "innermost"), BASE_OK);
    xdata *middle = base_xdata_create();
    EXPECT_EQ(base_xdata_insert_int16(middle, 1, 0xFFFF), BASE_OK);
    EXPECT_EQ(base_xdata_insert_subxdata(middle, 200, inner), BASE_OK);
    EXPECT_EQ(base_xdata_insert_time(middle, 3, -1), BASE_OK);

    xdata *record = base_xdata_create();
    EXPECT_EQ(base_xdata_insert_int8(record, 1, 0), BASE_OK);
    EXPECT_EQ(base_xdata_insert_int16(record, 2, 0x8001), BASE_OK);
    EXPECT_EQ(base_xdata_insert_int32(record, 3, INT32_MIN), BASE_OK);
    EXPECT_EQ(base_xdata_insert_int32(record, 4, INT32_MAX), BASE_OK);
    EXPECT_EQ(base_xdata_insert_time(record, 5, 1700000000), BASE_OK);
    EXPECT_EQ(base_xdata_insert_str(record, 6, ""), BASE_OK);
    // Insertion counts the NUL, so each text is one shorter than the stored length it is meant to
    // reach.
    const std::string s254(254, 'a'), s255(255, 'b'), s65534(65534, 'c'), s65535(65535, 'd');
    EXPECT_EQ(base_xdata_insert_str(record, 7, s254.c_str()), BASE_OK);   // length 255
    EXPECT_EQ(base_xdata_insert_str(record, 8, s255.c_str()), BASE_OK);   // length 256
    EXPECT_EQ(base_xdata_insert_str(record, 9, s65534.c_str()), BASE_OK); // 65535
    EXPECT_EQ(base_xdata_insert_str(record, 10, s65535.c_str()), BASE_OK); // 65536
    Bytes buf(16777216);
    // The pattern repeats only every 256 bytes, so bytes shifted by a small offset show up in a
    // comparison.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7);
    const int lengths[] = {1, 255, 256, 65535, 65536, 16777215, 16777216};
    int key = 20;
    for (int n : lengths) {
        // Without with_len32 both large buffers are left out, 16777215 as well as 16777216. The
        // five that remain use keys 20 to 24 and the whole record stays near 263 KB, which matters
        // to the test that reads it once per allocation.
        if (n > 70000 && !with_len32) continue;
        EXPECT_EQ(base_xdata_insert_buffer(record, key++, n, buf.data()), BASE_OK);
    }
    EXPECT_EQ(base_xdata_insert_subxdata(record, 255, middle), BASE_OK);
    // Insertion leaves inner and middle with the caller, so they have to be destroyed here.
    _base_xdata_destroy(&inner);
    _base_xdata_destroy(&middle);
    return record;
}

TEST(serial, worked_example_is_exact_and_reads_back) {
    xdata *record = xdata_worked_example();
    ASSERT_EQ(total_of(record), 37);
    const Bytes expected = hex(kWorkedExample);
    EXPECT_EQ(serialize(record), expected);
    _base_xdata_destroy(&record);

    xdata *back = recover(expected);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(total_of(back), 37);
    uint8_t i8 = 0;
    int32_t i32 = 0;
    char *str = nullptr;
    EXPECT_EQ(base_xdata_get_int8(back, 1, &i8), BASE_OK);
    EXPECT_EQ(i8, 5);
    // The string handed out belongs to the caller, who has to release it with base_free.
    EXPECT_EQ(base_xdata_get_str(back, 2, &str), BASE_OK);
    EXPECT_STREQ(str, "hi");
    EXPECT_EQ(base_free(&str), BASE_OK);
    EXPECT_EQ(base_xdata_get_int32(back, 3, &i32), BASE_OK);
    EXPECT_EQ(i32, -2);
    xdata *child = base_xdata_get_subxdata(back, 7);
    ASSERT_NE(child, nullptr);
    uint16_t i16 = 0;
    EXPECT_EQ(base_xdata_get_int16(child, 1, &i16), BASE_OK);
    EXPECT_EQ(i16, 0x1234);
    EXPECT_EQ(total_of(child), 12);
    // A child read from bytes stays its parent's: read-only, not destroyable.
    EXPECT_EQ(base_xdata_insert_int8(child, 2, 1), BASE_EINVAL);
    _base_xdata_destroy(&child);
    EXPECT_NE(child, nullptr);
    // Writing the record again shows that the refused insertion and the refused destroy changed
    // nothing.
    EXPECT_EQ(serialize(back), expected);
    _base_xdata_destroy(&back);
}

TEST(serial, empty_record_is_eight_bytes) {
    xdata *record = base_xdata_create();
    uint32_t length = 0;
    void *flat = base_xdata_serialize(record, &length);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + 8), hex("10203040 00000008"));
    // This reader gets no length and finds the end of the record through the total in the header.
    xdata *back = base_xdata_recover(flat);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(total_of(back), 8);
    EXPECT_EQ(avl_count(back), 0);
    _base_xdata_destroy_flat(&flat);
    _base_xdata_destroy(&back);
    _base_xdata_destroy(&record);
}

TEST(serial, items_come_out_in_ascending_key_order) {
    xdata *record = base_xdata_create();
    for (int key : {200, 3, 255, 1, 17}) ASSERT_EQ(base_xdata_insert_int8(record, key, static_cast<uint8_t>(key)), BASE_OK);
    // The total 0x17 is 23 = 8 + 5 * 3. Each item is key, type 01 and a value equal to its key, so
    // key 200 appears as C801C8, whatever the order of insertion.
    EXPECT_EQ(serialize(record), hex("10203040 00000017 010101 030103 110111 C801C8 FF01FF"));
    _base_xdata_destroy(&record);
}

TEST(serial, length_fields_follow_the_width_code) {
    xdata *record = base_xdata_create();
    const std::string s300(300, 'x');
    Bytes big(70000, 0xAB);
    ASSERT_EQ(base_xdata_insert_str(record, 1, s300.c_str()), BASE_OK);
    ASSERT_EQ(base_xdata_insert_buffer(record, 2, 70000, big.data()), BASE_OK);
    const Bytes out = serialize(record);
    ASSERT_EQ(out.size(), static_cast<size_t>(total_of(record)));
    // Key 1, type 0x25 and a two-byte length: 0x012D is 301, the 300 letters and the NUL.
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), hex("0125012D"));
    // The second item starts behind the header, the first item's 4 leading bytes and its 301 bytes
    // of text, at offset 313.
    const size_t at = 8 + 4 + 301;
    // 70000 is 0x11170. Width code 3 stores it in four bytes, not three.
    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 6), hex("0236 00011170"));
    _base_xdata_destroy(&record);
}

// Every kind of item after a 1-byte integer and at the very end of a record:
// integers and lengths go out whole when room is left behind them and field
// by field at the end, and the bytes are the same either way.
TEST(serial, every_item_kind_is_exact_in_the_middle_and_at_the_end) {
    struct kind_case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        int (*insert)(xdata *record, int key);
        const char *bytes; // the item under key 2
    };
    const kind_case cases[] = {
        {"int8", [](xdata *r, int k) { return base_xdata_insert_int8(r, k, 0x7F); }, "02017F"},
        {"int16", [](xdata *r, int k) { return base_xdata_insert_int16(r, k, 0xBEEF); }, "0202BEEF"},
        {"int32", [](xdata *r, int k) { return base_xdata_insert_int32(r, k, -2); }, "0203FFFFFFFE"},
        {"time", [](xdata *r, int k) { return base_xdata_insert_time(r, k, 1); }, "020400000001"},
        {"str", [](xdata *r, int k) { return base_xdata_insert_str(r, k, "ab"); }, "021503616200"},
        {"buffer", [](xdata *r, int k) { return base_xdata_insert_buffer(r, k, 3, "\1\2\3"); }, "021603010203"},
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes item = hex(c.bytes);
        for (bool alone : {true, false}) {
            xdata *record = base_xdata_create();
            if (!alone) {
                ASSERT_EQ(base_xdata_insert_int8(record, 1, 0xAA), BASE_OK);
            }
            ASSERT_EQ(c.insert(record, 2), BASE_OK);
            // The largest total here is 8 + 3 + 6 = 17, so it fits the last byte of the total
            // field and the three bytes before it stay zero.
            const auto total = static_cast<uint8_t>(8 + (alone ? 0 : 3) + item.size());
            Bytes expected = {0x10, 0x20, 0x30, 0x40, 0, 0, 0, total};
            if (!alone) expected.insert(expected.end(), {0x01, 0x01, 0xAA});
            expected.insert(expected.end(), item.begin(), item.end());
            EXPECT_EQ(serialize(record), expected) << (alone ? "alone" : "after an int8");
            _base_xdata_destroy(&record);
        }
    }
}

struct read_case {
    const char *name;
    const char *input;
    const char *written; // what the record read writes back: "" for null,
                         // "=" for the input itself
};

// The rows pin down what the reader accepts. A declared total that is below 8 as a signed number,
// such as 5 or 0x80000000, gives an empty record that is written back with total 8. Type bytes are
// kept as read, even with a wider length code than needed. Items may arrive in any key order and
// are sorted, but a repeated key is refused. An item must end within the total of its own record:
// in int32_beyond_total the item would end at 14 while the total is 10, so it fails although the
// bytes are there.
const read_case kReadCases[] = {
    {"empty", "10203040 00000008", "="},
    {"total_zero", "10203040 00000000", "10203040 00000008"},
    {"total_five", "10203040 00000005", "10203040 00000008"},
    {"total_top_bit", "10203040 80000000", "10203040 00000008"},
    {"total_minus_one", "10203040 FFFFFFFF", "10203040 00000008"},
    {"wrong_magic", "10203041 00000008", ""},
    {"wrong_magic_first_byte", "00203040 00000008", ""},
    {"shorter_than_header", "10203040 000000", ""},
    {"declared_beyond_input", "10203040 0000000C 010105", ""},
    {"bytes_after_total_ignored", "10203040 0000000B 010105 FFFF", "10203040 0000000B 010105"},
    {"int32_beyond_total", "10203040 0000000A 0103 FFFFFFFE", ""},
    {"item_header_cut", "10203040 00000009 01", ""},
    {"int16_cut", "10203040 0000000B 010212", ""},
    {"buffer_length_zero", "10203040 0000000B 011600", "="},
    {"string_without_nul", "10203040 0000000D 01150268 69", "="},
    {"len32_code_kept", "10203040 00000013 0146 00000005 0102030405", "="},
    {"len24_code_kept", "10203040 0000000F 0136 00000001 41", "="},
    {"len16_code_kept", "10203040 0000000D 0126 0001 41", "="},
    {"int8_high_nibble_kept", "10203040 0000000B 015107", "="},
    {"int32_high_nibble_kept", "10203040 0000000E 01F3 00000001", "="},
    {"key_zero_kept", "10203040 0000000B 000107", "="},
    {"keys_out_of_order_sorted", "10203040 0000000E 020102 010101", "10203040 0000000E 010101 020102"},
    {"type_zero", "10203040 0000000B 010007", ""},
    {"type_eight", "10203040 0000000B 010807", ""},
    {"type_fifteen", "10203040 0000000B 010F07", ""},
    {"str_width_zero", "10203040 0000000C 01050141", ""},
    {"str_width_five", "10203040 0000000C 01550141", ""},
    {"buffer_width_f", "10203040 0000000C 01F60141", ""},
    {"length_field_cut", "10203040 0000000B 012601", ""},
    {"data_beyond_total", "10203040 0000000C 01160241", ""},
    {"length_all_ones", "10203040 00000010 0146 FFFFFFFF 0000", ""},
    {"length_above_int32", "10203040 00000010 0146 80000000 0000", ""},
    {"repeated_key", "10203040 0000000E 010105 010106", ""},
    {"nested", "10203040 00000015 0707 10203040 0000000B 010105 ", "="},
    {"nested_empty_short_total", "10203040 00000012 0707 10203040 00000005",
     "10203040 00000012 0707 10203040 00000008"},
    {"nested_beyond_parent", "10203040 00000013 0707 10203040 0000000B 010105", ""},
    {"nested_header_beyond_parent", "10203040 0000000E 0707 10203040 00000008", ""},
    {"nested_wrong_magic", "10203040 00000012 0707 10203041 00000008", ""},
    {"nested_bad_type", "10203040 00000015 0707 10203040 0000000B 010807", ""},
    {"nested_runs_past_child_total", "10203040 00000019 0707 10203040 0000000A 0103FFFFFFFE 00", ""},
    {"bad_item_after_nested",
     "10203040 00000018 0707 10203040 0000000B 010105 020007", ""},
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name
// instead of the raw bytes of the struct.
void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

class serial_read : public ::testing::TestWithParam<read_case> {};

TEST_P(serial_read, outcome_matches_and_nothing_leaks) {
    const read_case &c = GetParam();
    const Bytes input = hex(c.input);
    // Taken before the read, so a refused input also has to give back the items and nested records
    // built before the fault was found.
    const int32_t live = mem_live_count();
    xdata *record = recover(input);
    const std::string written = c.written;
    if (written.empty()) {
        EXPECT_EQ(record, nullptr);
    } else {
        ASSERT_NE(record, nullptr);
        const Bytes expected = written == "=" ? input : hex(written);
        const Bytes out = serialize(record);
        EXPECT_EQ(out, expected);
        // The total must have been corrected along with the contents: a declared 5 has become 8 by
        // now.
        EXPECT_EQ(static_cast<size_t>(total_of(record)), out.size());
        _base_xdata_destroy(&record);
    }
    EXPECT_EQ(mem_live_count(), live);
}

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, serial_read, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<read_case> &info) { return std::string(info.param.name); });

TEST(serial, unbounded_reader_reports_what_it_consumed) {
    // The count covers the header even when the declared total is 0, stops before trailing bytes,
    // and includes nested records: 8 + 2 + 11 = 21 in the last row.
    const struct {
        const char *input;
        int32_t consumed;
    } cases[] = {
        {"10203040 00000000 FFFFFFFF", 8},
        {"10203040 0000000B 010105 FFFF", 11},
        {"10203040 00000015 0707 10203040 0000000B 010105 00", 21},
    };
    for (const auto &c : cases) {
        const Bytes input = hex(c.input);
        // No successful read can report -1, so a count that was not written is noticed.
        int32_t consumed = -1;
        xdata *record = xdata_read(input.data(), &consumed);
        ASSERT_NE(record, nullptr) << c.input;
        EXPECT_EQ(consumed, c.consumed) << c.input;
        _base_xdata_destroy(&record);
    }
    int32_t consumed = -1;
    EXPECT_EQ(xdata_read(hex("10203041 00000008").data(), &consumed), nullptr);
    // A failed read leaves the caller's count as it was.
    EXPECT_EQ(consumed, -1);
}

TEST(serial, bounded_reader_refuses_what_runs_past_length) {
    const Bytes input = hex(kWorkedExample);
    // Each of these lengths is shorter than the declared total of 37, so every proper prefix has
    // to be refused; below 8 not even the header is complete.
    for (size_t length = 0; length < input.size(); ++length)
        EXPECT_EQ(base_xdata_recover_len(input.data(), length), nullptr) << length;
    xdata *record = base_xdata_recover_len(input.data(), input.size());
    ASSERT_NE(record, nullptr);
    _base_xdata_destroy(&record);
    EXPECT_EQ(base_xdata_recover_len(nullptr, 8), nullptr);
    EXPECT_EQ(base_xdata_recover(nullptr), nullptr);
}

// depth levels, each a record holding the next under key 1.
Bytes nested_chain(int depth) {
    // The innermost level is an empty record, which makes a chain of depth 1 eight bytes long.
    Bytes out = hex("10203040 00000008");
    for (int level = 1; level < depth; ++level) {
        // Each wrapping adds a header of 8 bytes and the key and type of the nested item, so
        // depths 1, 2 and 3 give 8, 18 and 28 bytes.
        const uint32_t total = static_cast<uint32_t>(out.size() + 10);
        // The total is written with its high byte first, followed by key 1 and the nested-record
        // type 07.
        Bytes outer = {0x10, 0x20, 0x30, 0x40, static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                       static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x01, 0x07};
        outer.insert(outer.end(), out.begin(), out.end());
        out.swap(outer);
    }
    return out;
}

// ThreadSanitizer tracks at most 64 mutexes held by one thread, and writing
// or destroying a record holds two per level: under it the accepted chain is
// kept to 31 levels.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through the macro tested first. The
// inner #if is separate because a preprocessor without __has_feature could not parse the call in a
// combined condition.
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#else
constexpr bool kUnderTsan = false;
#endif

TEST(serial, nesting_deeper_than_the_limit_is_refused) {
    const int32_t live = mem_live_count();
    // At two mutexes per level, 31 levels hold 62, which stays below the 64 that ThreadSanitizer
    // can track.
    const int accepted = kUnderTsan ? 31 : XDATA_MAX_DEPTH;
    const Bytes deepest = nested_chain(accepted);
    xdata *record = recover(deepest);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(xdata_depth(record), accepted);
    EXPECT_EQ(serialize(record), deepest);
    _base_xdata_destroy(&record);

    // This chain is measured from the real limit and not from the accepted depth, so the refusal
    // is checked one level past the border under the sanitizer too.
    const Bytes too_deep = nested_chain(XDATA_MAX_DEPTH + 1);
    EXPECT_EQ(recover(too_deep), nullptr);
    EXPECT_EQ(base_xdata_recover(too_deep.data()), nullptr);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(serial, rich_record_round_trips_byte_identical) {
    xdata *record = rich_record(true);
    const Bytes first = serialize(record);
    ASSERT_EQ(first.size(), static_cast<size_t>(total_of(record)));
    xdata *back = recover(first);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(total_of(back), total_of(record));
    // Only the items of the outermost record are counted here; the byte comparison below covers
    // the nested ones.
    EXPECT_EQ(avl_count(back), avl_count(record));
    // Absent keys are included on purpose: both records must give the same answer for them as
    // well.
    for (int key = 1; key <= 255; ++key) EXPECT_EQ(base_xdata_gettype(back, key), base_xdata_gettype(record, key)) << key;
    const Bytes second = serialize(back);
    // The vectors are over 33 million bytes long, and EXPECT_TRUE keeps their contents out of a
    // failure message.
    EXPECT_TRUE(second == first);
    // Type bytes as written by insertion, at the width borders.
    const struct {
        // The low nibble is the kind (5 string, 6 buffer, 7 nested) and the high nibble the width
        // code. Key 7 holds 255 stored bytes and gets 0x15, while key 8 with 256 gets 0x25.
        int key;
        uint8_t type;
    } types[] = {{7, 0x15}, {8, 0x25}, {9, 0x25}, {10, 0x35}, {20, 0x16}, {21, 0x16}, {22, 0x26},
                 {23, 0x26}, {24, 0x36}, {25, 0x36}, {26, 0x46}, {255, 0x07}};
    for (const auto &t : types) {
        xdata_item probe{};
        probe.key = static_cast<uint8_t>(t.key);
        // The tree returns the stored item itself, so the type byte is seen as the reader left it.
        auto *item = static_cast<xdata_item *>(avl_find(back, &probe));
        ASSERT_NE(item, nullptr) << t.key;
        EXPECT_EQ(item->type, t.type) << t.key;
    }
    _base_xdata_destroy(&back);
    _base_xdata_destroy(&record);
}

TEST(serial, every_allocation_failure_in_a_read_returns_null_and_leaks_nothing) {
    xdata *record = rich_record(false);
    const Bytes flat = serialize(record);
    _base_xdata_destroy(&record);

    // The counter is reset after the source record is gone, so it holds just the requests made by
    // one complete read.
    mem_fault_reset_count();
    xdata *back = recover(flat);
    const long requests = mem_fault_count();
    ASSERT_NE(back, nullptr);
    _base_xdata_destroy(&back);
    ASSERT_GT(requests, 0);

    for (long n = 1; n <= requests; ++n) {
        // Taken anew in each pass, so a leak is reported for the request that caused it and not
        // for all later ones.
        const int32_t live = mem_live_count();
        mem_fault_fail_nth(n);
        xdata *failed = recover(flat);
        mem_fault_fail_nth(0);
        EXPECT_EQ(failed, nullptr) << "request " << n;
        EXPECT_EQ(mem_live_count(), live) << "request " << n;
        // EXPECT does not stop the loop, so a record that was returned against expectation is
        // released here.
        if (failed != nullptr) _base_xdata_destroy(&failed);
    }
}

// A read record keeps each item in its tree node's block, with short bytes
// inside it. Every later change must treat those items as it treats inserted
// ones: the same operations on a read copy and on the original give the same
// bytes, and destroying both leaves nothing allocated.
TEST(serial, read_items_change_and_go_like_inserted_ones) {
    const int32_t live = mem_live_count();
    xdata *inserted = xdata_test::make_rich(2);
    xdata *read = recover(serialize(inserted));
    ASSERT_NE(read, nullptr);
    xdata *other = xdata_test::make_rich(1, false);
    // With its NUL this text takes 501 bytes and needs a two-byte length, so key 5 first grows
    // past one width border and then shrinks back with "short".
    const std::string longer(500, 'y');
    const Bytes bytes(40, 0x77);
    // All steps share one signature and leave the arguments they do not need unnamed, so one loop
    // can apply them.
    struct step {
        const char *what;
        int (*apply)(xdata *, const std::string &, const Bytes &, xdata *);
    };
    // The steps build on each other and their order matters: key 5 is replaced twice, and key 10
    // gets a new nested record before it is deleted.
    const step steps[] = {
        {"replace an inline str", [](xdata *r, const std::string &t, const Bytes &, xdata *) {
             return base_xdata_insert_str(r, 5, t.c_str());
         }},
        {"replace it again", [](xdata *r, const std::string &, const Bytes &, xdata *) {
             return base_xdata_insert_str(r, 5, "short");
         }},
        {"replace an inline buffer", [](xdata *r, const std::string &, const Bytes &b, xdata *) {
             return base_xdata_insert_buffer(r, 7, int(b.size()), b.data());
         }},
        {"replace the 65,536-byte buffer", [](xdata *r, const std::string &, const Bytes &b, xdata *) {
             return base_xdata_insert_buffer(r, 11, int(b.size()), b.data());
         }},
        {"replace a number", [](xdata *r, const std::string &, const Bytes &, xdata *) {
             return base_xdata_insert_int8(r, 1, 9);
         }},
        {"delete a buffer", [](xdata *r, const std::string &, const Bytes &, xdata *) {
             return base_xdata_delete(r, 8);
         }},
        {"delete a str", [](xdata *r, const std::string &, const Bytes &, xdata *) {
             return base_xdata_delete(r, 9);
         }},
        {"replace the nested record", [](xdata *r, const std::string &, const Bytes &, xdata *o) {
             // The same record goes into both targets and is destroyed by the test at the end, so
             // insertion must leave it with the caller.
             return base_xdata_insert_subxdata(r, 10, o);
         }},
        {"delete the nested record", [](xdata *r, const std::string &, const Bytes &, xdata *) {
             return base_xdata_delete(r, 10);
         }},
    };
    for (const step &st : steps) {
        EXPECT_EQ(st.apply(inserted, longer, bytes, other), BASE_OK) << st.what;
        EXPECT_EQ(st.apply(read, longer, bytes, other), BASE_OK) << st.what;
        EXPECT_TRUE(serialize(read) == serialize(inserted)) << st.what;
        // Cloning after each step checks that a record with a mix of read and inserted items can
        // also be copied.
        xdata *clone = base_xdata_clone(read);
        ASSERT_NE(clone, nullptr) << st.what;
        EXPECT_TRUE(serialize(clone) == serialize(inserted)) << st.what;
        _base_xdata_destroy(&clone);
    }
    _base_xdata_destroy(&other);
    _base_xdata_destroy(&read);
    _base_xdata_destroy(&inserted);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(serial, failed_serialize_leaves_length_untouched) {
    xdata *record = xdata_worked_example();
    const int32_t live = mem_live_count();
    // An arbitrary value that no record here would produce, so any write to the variable is
    // noticed.
    uint32_t length = 12345;

    // The very first request fails, so the writer has no block to fill.
    mem_fault_fail_nth(1);
    EXPECT_EQ(base_xdata_serialize(record, &length), nullptr);
    mem_fault_fail_nth(0);
    EXPECT_EQ(length, 12345u);

    EXPECT_EQ(base_xdata_serialize(nullptr, &length), nullptr);
    EXPECT_EQ(base_xdata_serialize(record, nullptr), nullptr);
    xdata_header *h = xdata_header_of(record);
    h->magic = 0;
    EXPECT_EQ(base_xdata_serialize(record, &length), nullptr);
    // The magic has to be back before the record is serialized and destroyed below.
    h->magic = XDATA_MAGIC;
    EXPECT_EQ(length, 12345u);
    EXPECT_EQ(mem_live_count(), live);
    // After all the refusals the record still writes its exact bytes, so a failed attempt leaves
    // it unchanged.
    EXPECT_EQ(serialize(record), hex(kWorkedExample));
    _base_xdata_destroy(&record);
}

// Serializing record with each wrong value in *total gives null, leaves the
// length untouched and leaks nothing; *total is restored.
void expect_refused_with(xdata *record, int32_t *total, std::initializer_list<int32_t> wrongs) {
    const int32_t keep = *total, live = mem_live_count();
    for (int32_t wrong : wrongs) {
        *total = wrong;
        uint32_t length = 777;
        // The checks are EXPECTs so that the loop runs to its end and the true total is put back;
        // a fatal failure would return with the record still corrupted.
        EXPECT_EQ(base_xdata_serialize(record, &length), nullptr) << wrong;
        EXPECT_EQ(length, 777u);
        EXPECT_EQ(mem_live_count(), live) << wrong;
    }
    *total = keep;
}

// A record whose bookkeeping disagrees with its items (only reachable by
// corrupting it) is refused, never written past the block.
TEST(serial, writer_refuses_a_total_that_disagrees_with_the_items) {
    xdata *record = xdata_worked_example();
    const int32_t live = mem_live_count();
    // The true total is 37. The values miss it by one on either side, equal an empty record (8),
    // fall below the header (7, 0) or are negative.
    expect_refused_with(record, &xdata_header_of(record)->total, {36, 38, 20, 8, 7, 0, -1});
    xdata *child = base_xdata_get_subxdata(record, 7);
    // Here the parent's own total stays at 37 and the child's 12 is altered, so the mismatch lies
    // one level down.
    expect_refused_with(record, &xdata_header_of(child)->total, {11, 13, 100});

    xdata_item probe{};
    probe.key = 2;
    auto *item = static_cast<xdata_item *>(avl_find(record, &probe));
    // The item is still a string, but with width code 5, for which no length field exists.
    item->type = 0x55;
    uint32_t length = 777;
    EXPECT_EQ(base_xdata_serialize(record, &length), nullptr);
    item->type = 0x15;
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(serialize(record), hex(kWorkedExample));
    _base_xdata_destroy(&record);

    // A total that ends inside a str's bytes, with room for its key, type
    // and length and more (6 bytes and up left), or with less.
    xdata *text = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_str(text, 1, "fifteen letters"), BASE_OK); // 16 bytes
    ASSERT_EQ(base_xdata_insert_int8(text, 2, 5), BASE_OK);
    ASSERT_EQ(total_of(text), 8 + 3 + 16 + 3);
    const Bytes whole = serialize(text);
    ASSERT_EQ(whole.size(), 30u);
    // The string item runs from offset 8 to 27, with its text from 11, and the int8 item from 27
    // to 30. So 29 cuts the int8, 27 leaves it no room, 26 drops the string's last byte, and 14,
    // 13 and 12 leave 6, 5 and 4 bytes for the string item.
    expect_refused_with(text, &xdata_header_of(text)->total, {29, 27, 26, 20, 14, 13, 12});
    EXPECT_EQ(serialize(text), whole);
    _base_xdata_destroy(&text);
}

// Serialization holds the record's lock: every string taken while other
// threads insert and replace is one consistent state that reads back whole.
TEST(SerialConcurrency, strings_taken_during_insertions_are_consistent) {
    xdata *record = base_xdata_create();
    // Static storage lets the lambda use the bytes without capturing them; 700 bytes cover the
    // longest buffer inserted, 1 + 699.
    static const Bytes bytes(700, 0x3C);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([record, t] {
            for (int i = 0; i < 2000; ++i) {
                // The threads start on keys 1 to 4 and step by 4 modulo 255. As 4 and 255 share no
                // factor, each thread comes past every key and they replace one another's items.
                const int key = 1 + (i * 4 + t) % 255;
                // Lengths from 0 to 299 cross the one-byte length border, so replacements also
                // change the width of the length field.
                const std::string text(static_cast<size_t>(i % 300), static_cast<char>('a' + t));
                // Odd keys hold strings, even keys buffers: every call stores.
                const int rc = key % 2 ? base_xdata_insert_str(record, key, text.c_str())
                                       : base_xdata_insert_buffer(record, key, 1 + i % 700, bytes.data());
                EXPECT_EQ(rc, BASE_OK);
            }
        });
    for (int i = 0; i < 200; ++i) {
        const Bytes flat = serialize(record);
        // The helper returns an empty vector when the writer refuses, so this catches a total that
        // disagrees with the items in the middle of an insertion.
        ASSERT_GE(flat.size(), 8u);
        xdata *back = recover(flat);
        ASSERT_NE(back, nullptr);
        // The copy in back is private to this thread, so writing it again must give exactly the
        // bytes it was read from.
        EXPECT_EQ(serialize(back), flat);
        _base_xdata_destroy(&back);
    }
    // The writers use the record until they end, so they are joined before it is destroyed.
    for (std::thread &w : writers) w.join();
    _base_xdata_destroy(&record);
}

} // namespace
