// The trees recover builds: for every item count a record can hold, in key
// order and out of it, nested or not, the tree is a valid AVL tree of the
// least height, its in-order walk gives the keys in order, serialize gives
// back the bytes read (sorted, when they were not), and every allocation
// failure on the way leaves nothing allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "xdata/support.h"

namespace {

using xdata_test::Bytes;
using xdata_test::bytes_of;
using xdata_test::encoded;

// One item's bytes under key: the kinds rotate with the key, so that every
// block size a recovered item takes appears among them.
void add_item(Bytes &out, uint8_t key, const Bytes *nested = nullptr) {
    out.push_back(key);
    if (nested != nullptr) {
        out.push_back(XDATA_SUBXDATA);
        out.insert(out.end(), nested->begin(), nested->end());
        return;
    }
    switch (key % 4) {
    case 0: out.insert(out.end(), {XDATA_INT8, key}); break;
    case 1: out.insert(out.end(), {XDATA_INT32, 0x80, 0, 0, key}); break;
    case 2: { // a string of key % 50 characters and its NUL
        const uint8_t length = static_cast<uint8_t>(key % 50 + 1);
        out.insert(out.end(), {XDATA_STR | XDATA_LEN8, length});
        for (int i = 1; i < length; ++i) out.push_back('a' + i % 26);
        out.push_back(0);
        break;
    }
    default: // a buffer of 300 bytes: a 16-bit length field
        out.insert(out.end(), {XDATA_BUFFER | XDATA_LEN16, 0x01, 0x2C});
        out.insert(out.end(), 300, key);
        break;
    }
}

// The record of one item under each key, in the order given; the keys that
// nested_every divides hold the child given.
Bytes record_of(const std::vector<int> &keys, const Bytes *child = nullptr, int nested_every = 0) {
    Bytes items;
    for (int key : keys) {
        const bool nest = child != nullptr && nested_every > 0 && key % nested_every == 0;
        add_item(items, static_cast<uint8_t>(key), nest ? child : nullptr);
    }
    return encoded(items);
}

struct audit {
    int bad = 0;   // nodes out of balance or out of order
    int nodes = 0;
    int last = -1; // key of the node before in order
};

// Height of the subtree at n, checking every balance and the key order.
int audit_tree(const avl_node *n, audit &a) {
    if (n == nullptr) return 0;
    const int lh = audit_tree(n->link[0], a);
    const int key = static_cast<const xdata_item *>(n->data)->key;
    if (key <= a.last) ++a.bad;
    a.last = key;
    ++a.nodes;
    const int rh = audit_tree(n->link[1], a);
    if (n->balance != rh - lh || n->balance < -1 || n->balance > 1) ++a.bad;
    return std::max(lh, rh) + 1;
}

// The record and every record nested in it: valid AVL trees of the least
// height for their counts, in key order.
void expect_sound(xdata *record, const char *what) {
    audit a;
    const int height = audit_tree(record->root.link[0], a);
    EXPECT_EQ(a.bad, 0) << what;
    EXPECT_EQ(a.nodes, avl_count(record)) << what;
    int least = 0;
    for (int n = a.nodes; n > 0; n >>= 1) ++least;
    EXPECT_EQ(height, least) << what << ", " << a.nodes << " items";
    avl_walk_items(record, [&](void *v) {
        const auto *item = static_cast<const xdata_item *>(v);
        if ((item->type & XDATA_TYPE_MASK) == XDATA_SUBXDATA) expect_sound(item->child, what);
    });
}

std::vector<int> keys_up_to(int n) {
    std::vector<int> keys(static_cast<size_t>(n));
    std::iota(keys.begin(), keys.end(), 0);
    return keys;
}

TEST(recover, every_item_count_gives_a_balanced_tree_in_key_order) {
    const int32_t live = mem_live_count();
    std::mt19937 rng(36);
    for (int n = 0; n <= 256; ++n) {
        std::vector<int> keys = keys_up_to(n);
        const Bytes sorted = record_of(keys);
        std::shuffle(keys.begin(), keys.end(), rng);
        const Bytes shuffled = record_of(keys);
        std::reverse(keys.begin(), keys.end());
        const Bytes reversed = record_of(keys);
        for (const Bytes *in : {&sorted, &shuffled, &reversed}) {
            xdata *record = base_xdata_recover_len(in->data(), in->size());
            ASSERT_NE(record, nullptr) << n;
            EXPECT_EQ(avl_count(record), n);
            expect_sound(record, in == &sorted ? "sorted" : "unsorted");
            // Items come out in key order: the bytes read, once sorted.
            EXPECT_TRUE(bytes_of(record) == sorted) << n;
            EXPECT_EQ(static_cast<size_t>(xdata_test::total_of(record)), in->size());
            _base_xdata_destroy(&record);
        }
    }
    EXPECT_EQ(mem_live_count(), live);
}

TEST(recover, nested_records_are_balanced_at_every_level) {
    const int32_t live = mem_live_count();
    std::mt19937 rng(7);
    for (int inner_n : {0, 1, 2, 3, 7, 8, 100}) {
        std::vector<int> inner_keys = keys_up_to(inner_n);
        std::shuffle(inner_keys.begin(), inner_keys.end(), rng);
        const Bytes inner = record_of(inner_keys);
        const Bytes middle = record_of(keys_up_to(20), &inner, 3);
        for (int outer_n : {1, 5, 31, 64}) {
            const Bytes outer = record_of(keys_up_to(outer_n), &middle, 2);
            xdata *record = base_xdata_recover_len(outer.data(), outer.size());
            ASSERT_NE(record, nullptr) << inner_n << " " << outer_n;
            expect_sound(record, "nested");
            EXPECT_EQ(xdata_depth(record), 3) << inner_n << " " << outer_n;
            Bytes written = bytes_of(record);
            // The innermost records were shuffled: what comes back is the
            // same record, read again, with the same bytes.
            xdata *again = base_xdata_recover_len(written.data(), written.size());
            ASSERT_NE(again, nullptr);
            expect_sound(again, "nested, read again");
            EXPECT_TRUE(bytes_of(again) == written);
            if (std::is_sorted(inner_keys.begin(), inner_keys.end())) {
                EXPECT_TRUE(written == outer);
            }
            _base_xdata_destroy(&again);
            _base_xdata_destroy(&record);
        }
    }
    EXPECT_EQ(mem_live_count(), live);
}

// Allocation fails at each request in turn, while the items are being built
// and (for the records whose keys do not ascend) before they are sorted:
// recover returns null and everything taken so far is given back.
TEST(recover, every_allocation_failure_gives_null_and_leaves_nothing) {
    std::vector<int> inner_keys = keys_up_to(9);
    std::reverse(inner_keys.begin(), inner_keys.end());
    const Bytes inner = record_of(inner_keys);
    std::vector<int> keys = keys_up_to(40);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
    for (const Bytes &in : {record_of(keys, &inner, 5), record_of(keys_up_to(40), &inner, 5)}) {
        // Counted once the allocator has what it takes for such a record.
        xdata *record = base_xdata_recover_len(in.data(), in.size());
        _base_xdata_destroy(&record);
        mem_fault_reset_count();
        record = base_xdata_recover_len(in.data(), in.size());
        const long requests = mem_fault_count();
        ASSERT_NE(record, nullptr);
        _base_xdata_destroy(&record);
        ASSERT_GT(requests, 40);
        for (long n = 1; n <= requests; ++n) {
            const int32_t live = mem_live_count();
            mem_fault_fail_nth(n);
            xdata *failed = base_xdata_recover_len(in.data(), in.size());
            mem_fault_fail_nth(0);
            EXPECT_EQ(failed, nullptr) << "request " << n;
            EXPECT_EQ(mem_live_count(), live) << "request " << n;
            if (failed != nullptr) _base_xdata_destroy(&failed);
        }
    }
}

} // namespace
