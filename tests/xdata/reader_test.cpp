// The in-place reader: what it gives for each kind, the first fault it names
// and where, that it accepts exactly what base_xdata_recover_len accepts,
// and that reading a whole record asks the allocator for nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <mokadu.hpp>

#include "memory/platform.h"
#include "xdata/support.h"
#include "xdata/worked_example.h"

namespace {

using xdata_test::Bytes;
using xdata_test::hex;
using xdata_test::bytes_of;

// Items start at offsets 8, 11, 17 and 23, after the 4-byte magic and the big-endian total 0x25 =
// 37. The second item's length 3 counts the NUL after "hi", and the nested record runs from offset
// 25 for its own 12 bytes, up to the end. Tests below rely on these offsets and lengths.
const Bytes kExample = hex("10203040 00000025 010105 0215036869 00 0303FFFFFFFE 0707 10203040 0000000C 01021234");

// A chain of `levels` records, the innermost holding an int8.
Bytes chain(int levels) {
    // The innermost record is 11 bytes: an 8-byte header, key 1, type 1 and the value 0x2A (42),
    // which the allocator test adds into its sum.
    Bytes b = hex("10203040 0000000B 01012A");
    for (int i = 1; i < levels; ++i) {
        // Wrapping adds 10 bytes, an 8-byte header plus key 7 and type 7, and the total counts
        // them all. So a chain of n levels is 11 + 10 * (n - 1) bytes long, 641 for 64 levels, and
        // level n starts at offset 10 * (n - 1).
        const auto total = static_cast<uint32_t>(b.size() + 10);
        Bytes outer = hex("10203040");
        // Totals are stored most significant byte first, whatever the host's byte order.
        for (int s = 24; s >= 0; s -= 8) outer.push_back(static_cast<uint8_t>(total >> s));
        outer.push_back(0x07);
        outer.push_back(0x07);
        outer.insert(outer.end(), b.begin(), b.end());
        b = outer;
    }
    return b;
}

// Serves as the yardstick for the reader: the allocating parser's verdict on the same bytes. The
// recovered record is released before returning, and a refusal leaves r null, which destroy takes
// as nothing to do.
bool recover_accepts(const Bytes &b) {
    xdata *r = base_xdata_recover_len(b.data(), b.size());
    const bool ok = r != nullptr;
    _base_xdata_destroy(&r);
    return ok;
}

} // namespace

// Steps through kExample with one reader and opens the nested record with a second one. Reading
// the child leaves the parent's position alone, so the parent then reports its own end.
TEST(XdataReader, gives_every_item_of_the_worked_example_in_stored_order) {
    xdata_reader r;
    ASSERT_EQ(base_xdata_reader_open(&r, kExample.data(), kExample.size(), nullptr), BASE_OK);
    xdata_entry e;
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    EXPECT_EQ(e.key, 1);
    EXPECT_EQ(e.type, XDATA_INT8);
    EXPECT_EQ(e.value, 5);
    // A scalar is delivered in value, with no pointer into the input.
    EXPECT_EQ(e.data, nullptr);
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    EXPECT_EQ(e.key, 2);
    EXPECT_EQ(e.type_byte, 0x15);
    EXPECT_EQ(e.length, 3u);
    EXPECT_EQ(e.data, kExample.data() + 14); // into the caller's bytes
    EXPECT_EQ(std::memcmp(e.data, "hi", 3), 0);
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    EXPECT_EQ(e.key, 3);
    EXPECT_EQ(e.value, -2);
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    EXPECT_EQ(e.key, 7);
    EXPECT_EQ(e.type, XDATA_SUBXDATA);
    EXPECT_EQ(e.length, 12u);
    EXPECT_EQ(e.data, kExample.data() + 25);
    xdata_reader child;
    ASSERT_EQ(base_xdata_reader_nested(&e, &child), BASE_OK);
    xdata_entry inner;
    ASSERT_EQ(base_xdata_reader_next(&child, &inner), BASE_OK);
    EXPECT_EQ(inner.key, 1);
    EXPECT_EQ(inner.value, 0x1234);
    EXPECT_EQ(base_xdata_reader_next(&child, &inner), BASE_ENOTFOUND);
    EXPECT_EQ(base_xdata_reader_next(&r, &e), BASE_ENOTFOUND);
    EXPECT_EQ(base_xdata_reader_next(&r, &e), BASE_ENOTFOUND); // and stays there
}

TEST(XdataReader, values_extend_as_declared_and_odd_accepted_forms_read_as_stored) {
    // type_byte is the byte as stored, high nibble included, while the entry's type is that byte
    // under XDATA_TYPE_MASK. Scalars are expected with length 0, and strings, buffers and nested
    // records with value 0.
    struct Case {
        const char *name;
        const char *hex;
        uint8_t type_byte;
        int64_t value;
        uint32_t length;
    };
    // For strings and buffers the high nibble gives the width of the length field: 0x45 is a
    // string with a 4-byte length, 0x16 a buffer with a 1-byte one. For the other kinds it is
    // ignored, so 0x51 still reads as an int8 and 0xF7 as a nested record. A nested total of 0
    // still takes up its 8 header bytes, hence length 8.
    const Case cases[] = {
        {"int8 zero-extended", "10203040 0000000B 01 01 FF", 0x01, 255, 0},
        {"int16 zero-extended", "10203040 0000000C 01 02 FFFF", 0x02, 65535, 0},
        {"int32 sign-extended", "10203040 0000000E 01 03 80000000", 0x03, INT32_MIN, 0},
        {"time sign-extended", "10203040 0000000E 01 04 FFFFFFFF", 0x04, -1, 0},
        {"int8 with a high nibble", "10203040 0000000B 01 51 07", 0x51, 7, 0},
        {"short str in a 4-byte field", "10203040 00000011 01 45 00000003 686900", 0x45, 0, 3},
        {"buffer of length 0", "10203040 0000000B 01 16 00", 0x16, 0, 0},
        {"nested declaring 0 reads 8 bytes", "10203040 00000012 01 F7 10203040 00000000", 0xF7, 0, 8},
        {"key zero", "10203040 0000000B 00 01 07", 0x01, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hex(c.hex);
        // A form belongs in this table only if the allocating parser takes it too, so both sides
        // stay in step.
        ASSERT_TRUE(recover_accepts(b));
        xdata_reader r;
        ASSERT_EQ(base_xdata_reader_open(&r, b.data(), b.size(), nullptr), BASE_OK);
        xdata_entry e;
        ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
        // The first key byte follows the 8-byte header directly, which also covers the row whose
        // key is 0.
        EXPECT_EQ(e.key, b[8]);
        EXPECT_EQ(e.type_byte, c.type_byte);
        EXPECT_EQ(e.type, c.type_byte & XDATA_TYPE_MASK);
        EXPECT_EQ(e.value, c.value);
        EXPECT_EQ(e.length, c.length);
        EXPECT_EQ(base_xdata_reader_next(&r, &e), BASE_ENOTFOUND);
    }
    // A declared total of 8 or less, and trailing bytes: an empty record.
    for (const char *h : {"10203040 00000000", "10203040 80000010 DEAD", "10203040 00000008 0101 05"}) {
        // 0x80000010 counts as 8 or less because the total is taken as a signed number and is
        // negative here. In the third input the total of 8 ends the record at its header, so the
        // well-formed item behind it is trailing data and is not read.
        Bytes b = hex(h);
        xdata_reader r;
        xdata_entry e;
        ASSERT_EQ(base_xdata_reader_open(&r, b.data(), b.size(), nullptr), BASE_OK) << h;
        EXPECT_EQ(base_xdata_reader_next(&r, &e), BASE_ENOTFOUND) << h;
    }
}

TEST(XdataReader, names_the_first_fault_and_its_offset) {
    struct Case {
        const char *name;
        Bytes bytes;
        // Offsets count from the start of the outermost input, also for faults in nested records.
        // A bad magic is reported at the record's start, a bad total 4 bytes on, a bad type or
        // width at the type byte, a cut item at its key byte, and a repeat at the later of the two
        // keys.
        size_t offset;
        int reason;
    };
    // Where two faults compete, the rows fix which one wins. Magic is checked before the total,
    // and the size limit before the input's end. A nested record is read before its own key is
    // checked for repetition, so a fault inside it comes first (offset 22, not 11). For "nested
    // bad type" the child starts at 10, its item at 18 and the type byte at 19, the offset
    // expected.
    const Case cases[] = {
        {"empty input", {}, 0, XDATA_FAULT_HEADER},
        {"short header", hex("10203040 0000"), 0, XDATA_FAULT_HEADER},
        {"wrong magic", hex("11203040 00000008"), 0, XDATA_FAULT_MAGIC},
        {"magic before a short total", hex("11203040 00000025"), 0, XDATA_FAULT_MAGIC},
        {"too large before past the end", hex("10203040 7FFFFF80"), 4, XDATA_FAULT_TOO_LARGE},
        {"largest total, past the end", hex("10203040 7FFFFF7F"), 4, XDATA_FAULT_TOTAL},
        {"total past the input", hex("10203040 00000025 010105"), 4, XDATA_FAULT_TOTAL},
        {"lone key byte", hex("10203040 00000009 01"), 8, XDATA_FAULT_ITEM},
        {"type code 0", hex("10203040 0000000B 01 00 05"), 9, XDATA_FAULT_TYPE},
        {"type code 8 after a good item", hex("10203040 0000000E 01 01 05 02 08 05"), 12, XDATA_FAULT_TYPE},
        {"str width 0", hex("10203040 0000000B 02 05 00"), 9, XDATA_FAULT_WIDTH},
        {"buffer width 0x50", hex("10203040 0000000B 02 56 00"), 9, XDATA_FAULT_WIDTH},
        {"int8 value cut", hex("10203040 0000000A 01 01 05"), 8, XDATA_FAULT_VALUE},
        {"int32 past the total", hex("10203040 0000000A 03 03 FFFFFFFE"), 8, XDATA_FAULT_VALUE},
        {"length field cut", hex("10203040 0000000B 02 26 00"), 8, XDATA_FAULT_LENGTH},
        {"str data past the total", hex("10203040 0000000C 02 15 05 6869"), 8, XDATA_FAULT_DATA},
        {"huge length field", hex("10203040 0000000E 02 45 FFFFFFFF 00"), 8, XDATA_FAULT_DATA},
        {"repeated key", hex("10203040 0000000E 01 01 05 01 01 06"), 11, XDATA_FAULT_REPEATED},
        {"repeated key of another kind", hex("10203040 0000000F 01 01 05 01 02 0006"), 11, XDATA_FAULT_REPEATED},
        {"nested header cut", hex("10203040 0000000E 07 07 10203040"), 10, XDATA_FAULT_HEADER},
        {"nested wrong magic", hex("10203040 00000012 07 07 10203041 00000008"), 10, XDATA_FAULT_MAGIC},
        {"nested past the parent", hex("10203040 00000012 07 07 10203040 00000009 00"), 14, XDATA_FAULT_TOTAL},
        {"nested bad type", hex("10203040 00000015 07 07 10203040 0000000B 01 09 00"), 19, XDATA_FAULT_TYPE},
        {"fault inside a nested record before a repeated key",
         hex("10203040 00000018 07 01 05 07 07 10203040 0000000B 01 09 00"), 22, XDATA_FAULT_TYPE},
        {"repeated key after its nested record is read",
         hex("10203040 00000018 07 01 05 07 07 10203040 0000000B 01 01 00"), 11, XDATA_FAULT_REPEATED},
        {"same key in two levels is no fault, bad later item is",
         hex("10203040 00000017 01 07 10203040 0000000B 01 01 00 02 0F"), 22, XDATA_FAULT_TYPE},
        {"65 levels", chain(65), 640, XDATA_FAULT_DEPTH},
        // Keys out of order are read, and a repeat among them is the first
        // fault wherever a later fault lies.
        {"repeat among keys out of order", hex("10203040 00000011 02 01 05 01 01 06 02 01 07"), 14,
         XDATA_FAULT_REPEATED},
        {"repeat before a later bad type", hex("10203040 00000013 02 01 05 01 01 06 02 01 07 03 0F"), 14,
         XDATA_FAULT_REPEATED},
        {"repeat before a fault in a nested record",
         hex("10203040 0000001B 02 01 05 02 01 06 07 07 10203040 0000000B 01 09 00"), 11, XDATA_FAULT_REPEATED},
        {"repeat after a record's last item is cut", hex("10203040 0000000F 02 01 05 02 01 06 03"), 11,
         XDATA_FAULT_REPEATED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(recover_accepts(c.bytes));
        // An empty vector's data() may be null, and open refuses a null pointer as a bad argument
        // without filling in the fault. A real address with size 0 gets the empty input as far as
        // the header check.
        static const uint8_t none = 0;
        const uint8_t *p = c.bytes.empty() ? &none : c.bytes.data();
        xdata_reader r;
        // 999 is neither an expected offset nor an expected reason, so a field that open leaves
        // unwritten shows up as a mismatch.
        xdata_fault f{999, 999};
        ASSERT_EQ(base_xdata_reader_open(&r, p, c.bytes.size(), &f), BASE_EINVAL);
        EXPECT_EQ(f.offset, c.offset);
        EXPECT_EQ(f.reason, c.reason) << base_xdata_fault_text(f.reason);
        xdata_entry e;
        EXPECT_EQ(base_xdata_reader_next(&r, &e), BASE_ENOTFOUND); // a refused record reads as empty
        // The fault pointer is optional on the refusing path as well.
        EXPECT_EQ(base_xdata_reader_open(&r, p, c.bytes.size(), nullptr), BASE_EINVAL);
    }
    // 64 levels is the deepest nesting accepted; the 65-level row above fails at offset 640, where
    // its 65th header starts.
    Bytes ok = chain(64);
    xdata_reader r;
    EXPECT_EQ(base_xdata_reader_open(&r, ok.data(), ok.size(), nullptr), BASE_OK);
    // Distinct keys out of order: no fault, read in stored order.
    Bytes unordered = hex("10203040 00000011 03 01 05 01 01 06 02 01 07");
    EXPECT_TRUE(recover_accepts(unordered));
    ASSERT_EQ(base_xdata_reader_open(&r, unordered.data(), unordered.size(), nullptr), BASE_OK);
    xdata_entry e;
    for (int key : {3, 1, 2}) {
        ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
        EXPECT_EQ(e.key, key);
    }
    EXPECT_EQ(base_xdata_reader_next(&r, &e), BASE_ENOTFOUND);
}

TEST(XdataReader, accepts_exactly_what_recover_len_accepts_under_cuts_and_mutations) {
    xdata *every = base_xdata_create();
    base_xdata_insert_int8(every, 1, 9);
    base_xdata_insert_int16(every, 2, 300);
    base_xdata_insert_time(every, 4, -5);
    // With its NUL this string takes 301 bytes, more than a 1-byte length field can express, so
    // the seed has a wider one for the mutations to hit.
    base_xdata_insert_str(every, 5, std::string(300, 's').c_str());
    base_xdata_insert_buffer(every, 6, 3, "abc");
    xdata *example = xdata_worked_example();
    base_xdata_insert_subxdata(every, 200, example);
    // The serialized copies are taken here, before both records are destroyed.
    const std::vector<Bytes> seeds = {kExample, bytes_of(every), chain(5)};
    _base_xdata_destroy(&example);
    _base_xdata_destroy(&every);

    // Compares just the verdicts, not the fault reported. ASSERT_EQ returns from the lambda alone,
    // so a disagreement is recorded with its bytes and the loops go on to the next input.
    auto agree = [](const Bytes &b) {
        static const uint8_t none = 0;
        xdata_reader r;
        const int rc = base_xdata_reader_open(&r, b.empty() ? &none : b.data(), b.size(), nullptr);
        ASSERT_EQ(rc == BASE_OK, recover_accepts(b)) << testing::PrintToString(b);
    };
    // The constant seed makes the random mutations the same on each run, so a failing input can be
    // reproduced.
    std::mt19937 rng(99);
    for (const Bytes &seed : seeds) {
        // Runs from the empty input up to the uncut seed, both included. The stored total is left
        // as it was, so it points past the end of a shortened input.
        for (size_t cut = 0; cut <= seed.size(); ++cut) agree(Bytes(seed.begin(), seed.begin() + long(cut)));
        for (size_t i = 0; i < seed.size(); ++i)
            for (int v : {0x00, 0x07, 0x08, 0xFF, seed[i] + 1, seed[i] - 1}) {
                Bytes m = seed;
                // The cast wraps the neighbouring values: 0xFF + 1 becomes 0x00, and 0x00 - 1
                // becomes 0xFF.
                m[i] = static_cast<uint8_t>(v);
                agree(m);
            }
        for (int round = 0; round < 500; ++round) {
            Bytes m = seed;
            // Up to three bytes change per round, since the same position may be drawn twice. This
            // reaches combinations, such as a type and its length together, that the single-byte
            // pass cannot.
            for (int k = 0; k < 3; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            agree(m);
        }
    }
}

TEST(XdataReader, find_looks_up_from_the_start_without_moving_the_reader) {
    xdata_reader r;
    ASSERT_EQ(base_xdata_reader_open(&r, kExample.data(), kExample.size(), nullptr), BASE_OK);
    xdata_entry e;
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK); // at key 2
    // Key 1 lies behind the reader's position, so this succeeds only because the search starts at
    // the first item.
    ASSERT_EQ(base_xdata_reader_find(&r, 1, &e), BASE_OK);
    EXPECT_EQ(e.value, 5);
    ASSERT_EQ(base_xdata_reader_find(&r, 7, &e), BASE_OK);
    EXPECT_EQ(e.length, 12u);
    EXPECT_EQ(base_xdata_reader_find(&r, 4, &e), BASE_ENOTFOUND);
    // Key 0 is a legal key that this record lacks, so the answer is "not found" and not "bad
    // argument"; the record below does hold it.
    EXPECT_EQ(base_xdata_reader_find(&r, 0, &e), BASE_ENOTFOUND);
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    EXPECT_EQ(e.key, 3); // where it was

    Bytes zero = hex("10203040 0000000B 00 01 07");
    ASSERT_EQ(base_xdata_reader_open(&r, zero.data(), zero.size(), nullptr), BASE_OK);
    ASSERT_EQ(base_xdata_reader_find(&r, 0, &e), BASE_OK);
    EXPECT_EQ(e.value, 7);
}

TEST(XdataReader, bad_arguments_are_refused) {
    xdata_reader r;
    xdata_entry e;
    // The sevens show whether a call refused for its arguments writes to the fault: it must not,
    // as no bytes were examined.
    xdata_fault f{7, 7};
    EXPECT_EQ(base_xdata_reader_open(nullptr, kExample.data(), kExample.size(), &f), BASE_EINVAL);
    EXPECT_EQ(base_xdata_reader_open(&r, nullptr, 8, &f), BASE_EINVAL);
    EXPECT_EQ(f.offset, 7u); // untouched
    EXPECT_EQ(f.reason, 7);
    // The reader is opened properly first, so the refusals that follow can come only from the
    // argument under test.
    ASSERT_EQ(base_xdata_reader_open(&r, kExample.data(), kExample.size(), nullptr), BASE_OK);
    EXPECT_EQ(base_xdata_reader_next(nullptr, &e), BASE_EINVAL);
    EXPECT_EQ(base_xdata_reader_next(&r, nullptr), BASE_EINVAL);
    EXPECT_EQ(base_xdata_reader_find(nullptr, 1, &e), BASE_EINVAL);
    EXPECT_EQ(base_xdata_reader_find(&r, 1, nullptr), BASE_EINVAL);
    // Keys are one byte, so -1 and 256 are the nearest values outside the range 0 to 255.
    EXPECT_EQ(base_xdata_reader_find(&r, -1, &e), BASE_EINVAL);
    EXPECT_EQ(base_xdata_reader_find(&r, 256, &e), BASE_EINVAL);
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK); // an int8 entry
    // Filled with recognisable values so that a write by the refused call would be seen; end_ is
    // the second member and starts as 1.
    xdata_reader child{nullptr, 1, 2};
    EXPECT_EQ(base_xdata_reader_nested(&e, &child), BASE_EINVAL);
    EXPECT_EQ(child.end_, 1u); // untouched
    EXPECT_EQ(base_xdata_reader_nested(nullptr, &child), BASE_EINVAL);
    EXPECT_EQ(base_xdata_reader_nested(&e, nullptr), BASE_EINVAL);
}

TEST(XdataReader, every_fault_code_has_a_text_and_unknown_codes_a_fixed_one) {
    for (int reason = XDATA_FAULT_HEADER; reason <= XDATA_FAULT_DEPTH; ++reason) {
        const char *text = base_xdata_fault_text(reason);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "unknown fault") << reason;
        // Comparing with the earlier codes at each step covers every pair once, so no two faults
        // can share a text.
        for (int other = XDATA_FAULT_HEADER; other < reason; ++other)
            EXPECT_STRNE(text, base_xdata_fault_text(other));
    }
    // 0 and 13 lie outside the range walked above, where a code with this text would have failed.
    for (int reason : {0, 13, -1, 1000}) EXPECT_STREQ(base_xdata_fault_text(reason), "unknown fault");
}

TEST(XdataReader, reading_a_whole_record_asks_the_allocator_for_nothing) {
    // Built ahead of the counter's reset, so the measured stretch is left to the reader calls.
    const Bytes deep = chain(64);
    mem_fault_reset_count();
    mem_fault_fail_from(1); // any request would now fail
    int64_t sum = 0;
    int items = 0;
    for (const Bytes *b : {&kExample, &deep}) {
        xdata_reader r;
        ASSERT_EQ(base_xdata_reader_open(&r, b->data(), b->size(), nullptr), BASE_OK);
        // Depth first through every nested record.
        xdata_reader stack[XDATA_MAX_DEPTH];
        int top = 0;
        stack[0] = r;
        while (top >= 0) {
            xdata_entry e;
            // The end of a record drops back to its parent. The parent's reader had already moved
            // past the nested item when it returned it, so the walk resumes with the item after
            // it.
            if (base_xdata_reader_next(&stack[top], &e) != BASE_OK) {
                --top;
                continue;
            }
            ++items;
            // One of the two is 0 for each item here, a scalar's length or a string's or nested
            // record's value, so adding both counts an item once.
            sum += e.value + e.length;
            if (e.type == XDATA_SUBXDATA) {
                // The deepest push comes from the 64-level chain, whose innermost record lands in
                // stack[63].
                ASSERT_EQ(base_xdata_reader_nested(&e, &stack[++top]), BASE_OK);
            }
        }
        xdata_entry e;
        // Both inputs have key 7 at their top level. r itself was not advanced by the walk, which
        // worked on the copy in stack[0].
        EXPECT_EQ(base_xdata_reader_find(&r, 7, &e), BASE_OK);
    }
    // The count is read before the failure setting is put back and before the checks, so nothing
    // they request can alter it.
    const long requests = mem_fault_count();
    mem_fault_fail_from(0);
    EXPECT_EQ(requests, 0);
    // The example gives its 4 items and the one in its nested record; the chain gives 63 nested
    // records and the innermost int8.
    EXPECT_EQ(items, 5 + 64);
    EXPECT_EQ(sum, 5 + 3 + -2 + 12 + 0x1234 + 42 + [&] {
        int64_t s = 0; // each nested record's extent
        // Level 1 is the input itself and no item, so the sum starts at level 2, which is 641 - 10
        // = 631 bytes long, and ends at level 64 with 11. Together that makes 63 * 11 + 10 * 1953
        // = 20223.
        for (int level = 2; level <= 64; ++level) s += 11 + 10 * (64 - level);
        return s;
    }());
}

// ---- the C++ face ----

TEST(XdataReader, cxx_reader_walks_finds_and_opens_nested_records) {
    mokadu::reader r(kExample);
    std::vector<int> keys;
    for (const mokadu::entry &e : r) keys.push_back(e.key());
    EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 7}));
    EXPECT_EQ(r.at(1).as_int8(), 5);
    EXPECT_EQ(r.at(1).as_int16(), 5); // widened as the getters widen
    EXPECT_EQ(r.at(1).as_int32(), 5);
    // Widening goes from int8 to the larger integers but not across to time, which is a kind of
    // its own.
    EXPECT_FALSE(r.at(1).as_time());
    EXPECT_EQ(r.at(2).as_str(), "hi");
    // The raw bytes include the stored NUL, so they are one longer than the text "hi".
    EXPECT_EQ(r.at(2).as_bytes()->size(), 3u);
    EXPECT_FALSE(r.at(2).as_int32());
    EXPECT_EQ(r.at(3).as_int32(), -2);
    std::optional<mokadu::reader> child = r.at(7).as_record();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->at(1).as_int16(), 0x1234);
    // Widening has no reverse: a stored int16 is not offered as an int8.
    EXPECT_FALSE(child->at(1).as_int8());
    EXPECT_FALSE(r.at(1).as_record());
    EXPECT_FALSE(r.find(9));
    std::error_code ec;
    // An absent key gives just an empty result, while a key outside 0 to 255 is also reported as
    // an error through ec.
    EXPECT_FALSE(r.find(300, ec));
    EXPECT_EQ(ec, mokadu::errc::invalid_argument);
    try {
        r.at(9);
        ADD_FAILURE() << "no throw";
    } catch (const mokadu::error &e) {
        EXPECT_EQ(e.code().value(), BASE_ENOTFOUND);
    }
    Bytes text = hex("10203040 0000000F 01 15 04 61006200");
    EXPECT_EQ(mokadu::reader(text).at(1).as_str(), "a"); // up to the first NUL
}

TEST(XdataReader, cxx_reader_reports_faults_both_ways) {
    Bytes bad = hex("10203040 0000000E 01 01 05 01 01 06");
    std::error_code ec;
    xdata_fault f{0, 0};
    // With an error_code the constructor reports the fault instead of throwing, and the refused
    // reader is then an empty range, as in the C interface.
    mokadu::reader quiet(bad, ec, &f);
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    EXPECT_EQ(f.reason, XDATA_FAULT_REPEATED);
    EXPECT_EQ(quiet.begin(), quiet.end());
    try {
        mokadu::reader loud(bad);
        ADD_FAILURE() << "no throw";
    } catch (const mokadu::format_error &e) {
        EXPECT_EQ(e.code().value(), BASE_EINVAL);
        EXPECT_EQ(e.offset(), 11u);
        EXPECT_EQ(e.reason(), XDATA_FAULT_REPEATED);
        // The message carries both the offset and the fault's text, so a log line alone locates
        // the bad byte.
        EXPECT_NE(std::string(e.what()).find("byte 11: key repeated"), std::string::npos) << e.what();
    }
    try {
        // Empty input has to come out as a header fault, not as the null-pointer refusal, even
        // though an empty vector may have no data pointer.
        mokadu::reader empty{Bytes{}};
        ADD_FAILURE() << "no throw";
    } catch (const mokadu::format_error &e) {
        EXPECT_EQ(e.reason(), XDATA_FAULT_HEADER);
    }
}
