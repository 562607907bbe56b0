// The largest record: every insertion, nesting, patch and the reader refuse
// exactly the totals above XDATA_MAX_TOTAL, which is the longest string the
// allocator can hand out, so everything accepted serializes. The border is
// shown on records whose total is set near the limit by hand, and once on a
// real record of that size when the machine has the memory.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "support/checkers.h"
#include "xdata/record.h"
#include "xdata/support.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

using namespace xdata_test;

TEST(XdataLimit, limit_is_the_longest_block_the_allocator_hands_out) {
    EXPECT_TRUE(xdata_total_allowed(XDATA_MAX_TOTAL));
    EXPECT_FALSE(xdata_total_allowed(int64_t{XDATA_MAX_TOTAL} + 1));
    EXPECT_FALSE(xdata_total_allowed(INT32_MAX));
    EXPECT_TRUE(xdata_total_allowed(XDATA_HEADER_SIZE));
    EXPECT_FALSE(xdata_total_allowed(XDATA_HEADER_SIZE - 1));

    // The serialized string of a record of the largest total is one block.
    int32_t size = XDATA_MAX_TOTAL;
    mem_classify(&size);
    EXPECT_GE(size, XDATA_MAX_TOTAL);
    // One byte more rounds past INT32_MAX, which base_malloc refuses.
    size = XDATA_MAX_TOTAL + 1;
    mem_classify(&size);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(base_malloc(XDATA_MAX_TOTAL + 1), nullptr);
}

// One insertion of every kind, with the size it adds to a record.
struct kind_case {
    const char *name;
    int32_t size;
    int refused; // the code when the total would pass the limit
    std::function<int(xdata *, int)> insert;
};

std::vector<kind_case> kinds(xdata *child) {
    return {
        {"int8", 3, BASE_EINVAL, [](xdata *r, int k) { return base_xdata_insert_int8(r, k, 1); }},
        {"int16", 4, BASE_EINVAL, [](xdata *r, int k) { return base_xdata_insert_int16(r, k, 1); }},
        {"int32", 6, BASE_EINVAL, [](xdata *r, int k) { return base_xdata_insert_int32(r, k, 1); }},
        {"time", 6, BASE_EINVAL, [](xdata *r, int k) { return base_xdata_insert_time(r, k, 1); }},
        {"str", 4 + 3, BASE_ENOMEM, [](xdata *r, int k) { return base_xdata_insert_str(r, k, "abc"); }},
        {"buffer", 3 + 5, BASE_ENOMEM,
         [](xdata *r, int k) { return base_xdata_insert_buffer(r, k, 5, "bytes"); }},
        {"subxdata", 2 + 11, BASE_ENOMEM,
         [child](xdata *r, int k) { return base_xdata_insert_subxdata(r, k, child); }},
    };
}

// Sets the record's total as if `stored` bytes of other items were held.
void pretend_total(xdata *record, int64_t total) {
    xdata_header_of(record)->total = static_cast<int32_t>(total);
}

TEST(XdataLimit, each_insertion_takes_the_last_byte_and_refuses_one_more) {
    xdata *child = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(child, 1, 1), BASE_OK); // total 11
    for (const kind_case &c : kinds(child)) {
        SCOPED_TRACE(c.name);
        xdata *record = base_xdata_create();
        const int32_t live = mem_live_count();

        pretend_total(record, int64_t{XDATA_MAX_TOTAL} - c.size + 1);
        EXPECT_EQ(c.insert(record, 9), c.refused);
        EXPECT_EQ(avl_count(record), 0);
        EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL - c.size + 1);
        EXPECT_EQ(mem_live_count(), live) << "the refusal leaked";

        pretend_total(record, XDATA_MAX_TOTAL - c.size);
        EXPECT_EQ(c.insert(record, 9), BASE_OK);
        EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL);
        // Replacing with the same value keeps the total, also at the limit.
        EXPECT_EQ(c.insert(record, 9), BASE_OK);
        EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL);

        pretend_total(record, XDATA_HEADER_SIZE + c.size);
        EXPECT_EQ(bytes_of(record).size(), static_cast<size_t>(XDATA_HEADER_SIZE + c.size));
        _base_xdata_destroy(&record);
    }
    _base_xdata_destroy(&child);
}

TEST(XdataLimit, replacement_that_grows_past_the_limit_is_refused_and_keeps_the_old_value) {
    xdata *record = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_str(record, 1, "ab"), BASE_OK);          // size 6
    ASSERT_EQ(base_xdata_insert_buffer(record, 2, 2, "xy"), BASE_OK);    // size 5
    xdata *small = base_xdata_create(), *larger = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(larger, 1, 1), BASE_OK);
    ASSERT_EQ(base_xdata_insert_subxdata(record, 3, small), BASE_OK);    // size 10
    const int32_t real = total_of(record);
    const Bytes before = bytes_of(record);

    // Each replacement below grows its item by 3 bytes.
    pretend_total(record, XDATA_MAX_TOTAL - 2);
    EXPECT_EQ(base_xdata_insert_str(record, 1, "abcde"), BASE_ENOMEM);
    EXPECT_EQ(base_xdata_insert_buffer(record, 2, 5, "vwxyz"), BASE_ENOMEM);
    EXPECT_EQ(base_xdata_insert_subxdata(record, 3, larger), BASE_ENOMEM);
    EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL - 2);
    pretend_total(record, real);
    EXPECT_EQ(bytes_of(record), before);

    pretend_total(record, XDATA_MAX_TOTAL - 3);
    EXPECT_EQ(base_xdata_insert_str(record, 1, "abcde"), BASE_OK);
    EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL);
    pretend_total(record, real + 3);
    EXPECT_EQ(bytes_of(record).size(), static_cast<size_t>(real + 3));
    _base_xdata_destroy(&small);
    _base_xdata_destroy(&larger);
    _base_xdata_destroy(&record);
}

TEST(XdataLimit, patch_reports_the_refusal_of_the_item_that_would_pass_the_limit) {
    xdata *source = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(source, 1, 1), BASE_OK);            // size 3
    ASSERT_EQ(base_xdata_insert_buffer(source, 2, 1, "z"), BASE_OK);     // size 4
    xdata *destination = base_xdata_create();

    // Room for the int8 only: the buffer is refused as a full record.
    pretend_total(destination, XDATA_MAX_TOTAL - 3);
    EXPECT_EQ(base_xdata_patch(destination, source), BASE_ENOMEM);
    EXPECT_EQ(total_of(destination), XDATA_MAX_TOTAL);
    EXPECT_EQ(avl_count(destination), 1);
    EXPECT_EQ(base_xdata_gettype(destination, 2), BASE_ENOTFOUND);

    pretend_total(destination, XDATA_HEADER_SIZE + 3);
    EXPECT_EQ(base_xdata_patch(destination, source), BASE_OK);
    EXPECT_EQ(bytes_of(destination), bytes_of(source));
    _base_xdata_destroy(&source);
    _base_xdata_destroy(&destination);
}

TEST(XdataLimit, reader_refuses_a_declared_total_above_the_limit_before_reading_on) {
    // Only the 8 header bytes exist: a reader that went on would read past
    // them (the sanitizer build reports it).
    for (uint32_t total : {uint32_t{XDATA_MAX_TOTAL} + 1, uint32_t{INT32_MAX}}) {
        SCOPED_TRACE(total);
        const Bytes header = {0x10, 0x20, 0x30, 0x40, uint8_t(total >> 24), uint8_t(total >> 16),
                              uint8_t(total >> 8), uint8_t(total)};
        const int32_t live = mem_live_count();
        EXPECT_EQ(base_xdata_recover(header.data()), nullptr);
        EXPECT_EQ(base_xdata_recover_len(header.data(), header.size()), nullptr);
        EXPECT_EQ(mem_live_count(), live);
    }
}

TEST(XdataLimit, data_that_could_never_fit_is_refused_before_it_is_copied) {
    // Address space only: the pages are never touched unless the insertion
    // wrongly copies them.
    const size_t span = size_t{XDATA_MAX_TOTAL};
    void *bytes = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(bytes, MAP_FAILED);
    xdata *record = base_xdata_create();
    const int32_t live = mem_live_count();
    mem_fault_reset_count();
    // 8 + 6 + length passes the limit by one.
    EXPECT_EQ(base_xdata_insert_buffer(record, 1, XDATA_MAX_TOTAL - 13, bytes), BASE_ENOMEM);
    EXPECT_EQ(base_xdata_insert_buffer(record, 1, INT32_MAX, bytes), BASE_ENOMEM);
    EXPECT_EQ(mem_fault_count(), 0) << "a copy was attempted";
    mem_fault_fail_nth(0);
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(total_of(record), XDATA_HEADER_SIZE);
    _base_xdata_destroy(&record);
    munmap(bytes, span);
}

// Bytes the system still has to give, from /proc/meminfo (0 when unknown).
uint64_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    uint64_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib >> unit)
        if (name == "MemAvailable:") return kib * 1024;
    return 0;
}

// A real record of the largest total: it is accepted, serializes to a string
// of exactly that length and reads back; a record one byte longer is refused.
// At most two 2 GiB blocks are live at once.
TEST(XdataLimit, a_record_of_the_largest_total_serializes_and_reads_back) {
    if (under_a_sanitizer() || RUNNING_ON_VALGRIND) GTEST_SKIP() << "plain build only";
    const uint64_t needed = uint64_t{6} << 30;
    if (available_memory() < needed) GTEST_SKIP() << "needs 6 GiB of free memory";

    const int32_t length = XDATA_MAX_TOTAL - XDATA_HEADER_SIZE - 6;
    const size_t span = static_cast<size_t>(length);
    auto *source = static_cast<uint8_t *>(
        mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(source, MAP_FAILED);
    source[0] = 0xA1; // the rest reads as zero pages
    source[span - 1] = 0xB2;

    xdata *record = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_buffer(record, 1, length, source), BASE_OK);
    munmap(source, span);
    EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL);
    EXPECT_EQ(base_xdata_insert_int8(record, 2, 1), BASE_EINVAL);

    uint32_t n = 0;
    void *flat = base_xdata_serialize(record, &n);
    ASSERT_NE(flat, nullptr) << "an accepted record did not serialize";
    _base_xdata_destroy(&record);
    EXPECT_EQ(n, uint32_t{XDATA_MAX_TOTAL});
    const auto *p = static_cast<const uint8_t *>(flat);
    const uint8_t head[] = {0x10, 0x20, 0x30, 0x40, 0x7F, 0xFF, 0xFF, 0x7F, 1, 0x46};
    EXPECT_EQ(std::memcmp(p, head, sizeof head), 0);
    EXPECT_EQ(p[14], 0xA1);
    EXPECT_EQ(p[n - 1], 0xB2);

    xdata *back = base_xdata_recover_len(flat, n);
    ASSERT_NE(back, nullptr);
    _base_xdata_destroy_flat(&flat);
    uint32_t got = 0;
    const auto *data = static_cast<const uint8_t *>(base_xdata_get_bufferp(back, 1, &got));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(got, static_cast<uint32_t>(length));
    EXPECT_EQ(data[0], 0xA1);
    EXPECT_EQ(data[got - 1], 0xB2);
    EXPECT_EQ(total_of(back), XDATA_MAX_TOTAL);
    _base_xdata_destroy(&back);
}

} // namespace
