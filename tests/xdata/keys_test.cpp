// Listing a record: its item count, its serialized length and its keys in
// ascending order, on built and on decoded records, through borrowed nested
// handles, and beside writers on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "xdata/support.h"

namespace {

using xdata_test::Bytes;

std::vector<uint8_t> keys_of(xdata *record) {
    std::vector<uint8_t> keys(255, 0);
    const int n = base_xdata_keys(record, keys.data());
    EXPECT_GE(n, 0);
    keys.resize(n < 0 ? 0 : size_t(n));
    return keys;
}

uint32_t length_of(xdata *record) {
    uint32_t total = 0;
    EXPECT_EQ(base_xdata_length(record, &total), BASE_OK);
    return total;
}

TEST(XdataKeys, listing_follows_insertions_replacements_and_removals) {
    xdata *r = base_xdata_create();
    EXPECT_EQ(base_xdata_count(r), 0);
    EXPECT_TRUE(keys_of(r).empty());
    EXPECT_EQ(length_of(r), 8u);

    // Inserted out of order; listed ascending, the top key included.
    ASSERT_EQ(base_xdata_insert_str(r, 200, "abc"), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int8(r, 255, 1), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int32(r, 1, -1), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int32(r, 1, 7), BASE_OK); // replaced: still one item
    EXPECT_EQ(base_xdata_count(r), 3);
    EXPECT_EQ(keys_of(r), (std::vector<uint8_t>{1, 200, 255}));
    EXPECT_EQ(length_of(r), 8u + 6 + 7 + 3);
    EXPECT_EQ(length_of(r), xdata_test::bytes_of(r).size());

    ASSERT_EQ(base_xdata_delete(r, 200), BASE_OK);
    EXPECT_EQ(keys_of(r), (std::vector<uint8_t>{1, 255}));
    EXPECT_EQ(base_xdata_count(r), 2);
    EXPECT_EQ(length_of(r), 8u + 6 + 3);
    _base_xdata_destroy(&r);
}

TEST(XdataKeys, full_record_lists_all_255_keys_and_a_decoded_key_0_is_left_out) {
    // Key 0 (which only the reader stores) and every key 1..255: 256 items,
    // but never more than 255 bytes written.
    Bytes items;
    for (int key = 0; key <= 255; ++key) {
        items.push_back(uint8_t(key));
        items.push_back(XDATA_INT8);
        items.push_back(uint8_t(key ^ 0x5A));
    }
    xdata *r = xdata_test::decoded(items);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(base_xdata_count(r), 256);
    std::vector<uint8_t> keys(255 + 16, 0xEE); // a canary behind the 255 bytes
    ASSERT_EQ(base_xdata_keys(r, keys.data()), 255);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(keys[size_t(i)], i + 1);
    for (size_t i = 255; i < keys.size(); ++i) ASSERT_EQ(keys[i], 0xEE) << "written past 255 bytes";
    EXPECT_EQ(length_of(r), 8u + 256 * 3);
    _base_xdata_destroy(&r);
}

TEST(XdataKeys, decoded_record_lists_keys_stored_out_of_order_and_its_normalised_length) {
    // Keys 9, 3 in stored order; a record of declared total 4 reads as empty.
    xdata *r = xdata_test::decoded({9, XDATA_INT8, 1, 3, XDATA_INT16, 0, 2});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keys_of(r), (std::vector<uint8_t>{3, 9}));
    EXPECT_EQ(length_of(r), 8u + 3 + 4);
    _base_xdata_destroy(&r);

    const Bytes short_total{0x10, 0x20, 0x30, 0x40, 0, 0, 0, 4};
    xdata *empty = base_xdata_recover_len(short_total.data(), short_total.size());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(base_xdata_count(empty), 0);
    EXPECT_EQ(length_of(empty), 8u);
    _base_xdata_destroy(&empty);
}

TEST(XdataKeys, borrowed_nested_record_lists_its_own_items) {
    xdata *child = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int16(child, 4, 1), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int16(child, 2, 1), BASE_OK);
    xdata *r = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_subxdata(r, 1, child), BASE_OK);
    xdata *nested = base_xdata_get_subxdata(r, 1);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(base_xdata_count(nested), 2);
    EXPECT_EQ(keys_of(nested), (std::vector<uint8_t>{2, 4}));
    EXPECT_EQ(length_of(nested), 8u + 4 + 4);
    EXPECT_EQ(length_of(r), 8u + 2 + length_of(nested));
    _base_xdata_destroy(&r);
    _base_xdata_destroy(&child);
}

// The key argument of base_xdata_delete is a byte: C cuts a wider key, as
// its header comment warns.
TEST(XdataKeys, delete_takes_a_byte_so_an_unchecked_257_removes_key_1) {
    xdata *r = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(r, 1, 1), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int8(r, 2, 2), BASE_OK);
    const int key = 257;
    EXPECT_EQ(keys_of(r), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(base_xdata_delete(r, static_cast<uint8_t>(key)), BASE_OK);
    EXPECT_EQ(keys_of(r), (std::vector<uint8_t>{2}));
    _base_xdata_destroy(&r);
}

// One writer adds and removes int8 items under keys 1..64 while readers
// list: every listing is ascending and within the writer's keys, and each
// length is that of some count of int8 items. ThreadSanitizer checks that the
// reads are ordered by the record's lock.
TEST(XdataKeysConcurrency, listings_beside_a_writer_are_each_one_moments) {
    xdata *r = base_xdata_create();
    ASSERT_NE(r, nullptr);
    const int32_t live = mem_live_count();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int round = 0; round < 40; ++round)
            for (int key = 1; key <= 64; ++key) {
                if (round % 2 == 0)
                    base_xdata_insert_int8(r, key, uint8_t(key));
                else
                    base_xdata_delete(r, uint8_t(key));
            }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            uint8_t keys[255];
            while (!stop.load()) {
                const int n = base_xdata_keys(r, keys);
                if (n < 0 || n > 64) ++bad;
                for (int i = 0; i < n; ++i)
                    if (keys[i] < 1 || keys[i] > 64 || (i > 0 && keys[i] <= keys[i - 1])) ++bad;
                const int count = base_xdata_count(r);
                uint32_t total = 0;
                if (count < 0 || count > 64 || base_xdata_length(r, &total) != BASE_OK) ++bad;
                if (total < 8 || (total - 8) % 3 != 0 || total > 8 + 64 * 3) ++bad;
            }
        });
    writer.join();
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(base_xdata_count(r), 0); // the last round removed every key
    EXPECT_EQ(mem_live_count(), live);
    _base_xdata_destroy(&r);
}

} // namespace
