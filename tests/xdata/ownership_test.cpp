// Who owns what across the record's edges: a copy-out getter handed a
// variable that still holds bytes the record lent out never releases them,
// and destroying a record nulls exactly the variable it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "xdata/support.h"

namespace {

using namespace xdata_test;

// key 1: str "first"; key 2: a 300-byte buffer; key 3: a nested record with
// key 1: str "inner" and key 2: a nested record with key 1: buffer "deep".
struct XdataOwnership : ::testing::Test {
    void SetUp() override {
        record = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_str(record, 1, "first"), BASE_OK);
        const std::string bytes(300, 'b');
        ASSERT_EQ(base_xdata_insert_buffer(record, 2, 300, bytes.data()), BASE_OK);
        xdata *grandchild = base_xdata_create(), *child = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_buffer(grandchild, 1, 4, "deep"), BASE_OK);
        ASSERT_EQ(base_xdata_insert_str(child, 1, "inner"), BASE_OK);
        ASSERT_EQ(base_xdata_insert_subxdata(child, 2, grandchild), BASE_OK);
        ASSERT_EQ(base_xdata_insert_subxdata(record, 3, child), BASE_OK);
        _base_xdata_destroy(&grandchild);
        _base_xdata_destroy(&child);
        before = bytes_of(record);
    }
    void TearDown() override { _base_xdata_destroy(&record); }

    // The bytes the record lends for a place: 0 the record itself, 1 its
    // nested record, 2 the one nested in that.
    const void *lent(int level, int key) {
        xdata *at = record;
        for (int i = 0; i < level; ++i) at = base_xdata_get_subxdata(at, i == 0 ? 3 : 2);
        uint32_t length = 0;
        return base_xdata_get_bufferp(at, key, &length);
    }

    xdata *record = nullptr;
    Bytes before;
};

struct lent_place {
    const char *name;
    int level, key;
};

const lent_place kPlaces[] = {
    {"the same item", 0, 1},       {"another item", 0, 2},
    {"a nested record", 1, 1},     {"two levels down", 2, 1},
};

// The slip this guards against: one variable used for get_bufferp and then
// for a copy-out getter. The getter overwrites the variable with its fresh
// copy but leaves the lent block to the record.
TEST_F(XdataOwnership, get_str_never_releases_bytes_the_record_lent_out) {
    for (const lent_place &place : kPlaces) {
        SCOPED_TRACE(place.name);
        const void *borrowed = lent(place.level, place.key);
        ASSERT_NE(borrowed, nullptr);
        const int32_t live = mem_live_count();
        char *s = static_cast<char *>(const_cast<void *>(borrowed));
        ASSERT_EQ(base_xdata_get_str(record, 1, &s), BASE_OK);
        EXPECT_NE(s, borrowed);
        EXPECT_STREQ(s, "first");
        EXPECT_EQ(base_test_mem(borrowed), BASE_OK) << "the record's block was released";
        EXPECT_EQ(mem_live_count(), live + 1); // the copy, nothing released
        // A new block of the same size must not land in the record's storage.
        void *next = base_malloc(6);
        EXPECT_NE(next, borrowed);
        base_free(&next);
        EXPECT_EQ(lent(place.level, place.key), borrowed);
        EXPECT_EQ(bytes_of(record), before);
        base_free(&s);
        EXPECT_EQ(mem_live_count(), live);
    }
}

TEST_F(XdataOwnership, get_buffer_never_releases_bytes_the_record_lent_out) {
    for (const lent_place &place : kPlaces) {
        SCOPED_TRACE(place.name);
        const void *borrowed = lent(place.level, place.key);
        ASSERT_NE(borrowed, nullptr);
        const int32_t live = mem_live_count();
        uint8_t *b = static_cast<uint8_t *>(const_cast<void *>(borrowed));
        uint32_t length = 0;
        ASSERT_EQ(base_xdata_get_buffer(record, 2, &length, &b), BASE_OK);
        EXPECT_EQ(length, 300u);
        EXPECT_NE(b, borrowed);
        EXPECT_EQ(base_test_mem(borrowed), BASE_OK) << "the record's block was released";
        EXPECT_EQ(mem_live_count(), live + 1);
        EXPECT_EQ(bytes_of(record), before);
        base_free(&b);
        EXPECT_EQ(mem_live_count(), live);
    }
}

// The documented release still happens for any other live block, also when
// the getter then fails for want of memory or finds nothing to copy.
TEST_F(XdataOwnership, copy_out_getters_still_release_the_callers_own_block) {
    const int32_t live = mem_live_count();
    char *s = static_cast<char *>(base_malloc(100));
    ASSERT_EQ(base_xdata_get_str(record, 1, &s), BASE_OK);
    EXPECT_STREQ(s, "first");
    EXPECT_EQ(mem_live_count(), live + 1); // the old block went, the copy came
    uint8_t *b = reinterpret_cast<uint8_t *>(s);
    uint32_t length = 0;
    ASSERT_EQ(base_xdata_get_buffer(record, 2, &length, &b), BASE_OK);
    EXPECT_EQ(mem_live_count(), live + 1);
    base_free(&b);
    EXPECT_EQ(mem_live_count(), live);

    // A variable that is no live block at all is only overwritten.
    char local[8] = "stack";
    s = local;
    ASSERT_EQ(base_xdata_get_str(record, 1, &s), BASE_OK);
    EXPECT_STREQ(local, "stack");
    base_free(&s);
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(bytes_of(record), before);
}

// A destroyed record cannot be recognised through another copy of its handle
// (its header's block may already belong to a new record), so destroy
// promises what it can: the variable it was given is NULL afterwards, a
// second destroy through it does nothing, and nothing is left allocated.
TEST(XdataDestroy, destroy_nulls_the_variable_it_was_given_and_a_second_call_is_harmless) {
    const int32_t live = mem_live_count();
    xdata *record = make_rich(3);
    ASSERT_NE(record, nullptr);
    _base_xdata_destroy(&record);
    EXPECT_EQ(record, nullptr);
    _base_xdata_destroy(&record);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(mem_live_count(), live);
}

} // namespace
