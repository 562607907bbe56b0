// Nested records: stored as deep copies, read-only through the borrowed
// handle, replaced in place, and bounded in depth.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "xdata/support.h"

namespace {

using namespace xdata_test;

// Callback for avl_walk. The second argument must point to an int64_t; summing in 64 bits keeps
// the reference value exact even where a 32-bit total would wrap.
void add_size(void *item, void *sum) {
    *static_cast<int64_t *>(sum) += xdata_item_size(static_cast<xdata_item *>(item));
}

// The record's total equals 8 plus its item sizes, its bytes are that long,
// and they read back to a record that writes the same bytes.
void expect_consistent(xdata *record) {
    // Starting from the header size makes an empty record come out at 8, the same as its stored
    // total.
    int64_t sum = XDATA_HEADER_SIZE;
    avl_walk(record, add_size, &sum);
    EXPECT_EQ(total_of(record), sum);
    const Bytes flat = bytes_of(record);
    EXPECT_EQ(static_cast<int64_t>(flat.size()), sum);
    xdata *back = base_xdata_recover_len(flat.data(), flat.size());
    // A fatal assertion returns from this helper only, so the calling test carries on after a
    // record that cannot be read back.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytes_of(back), flat);
    _base_xdata_destroy(&back);
}

// Builds a record with two items per step: an int16 under k and a string of 40 * k characters
// under 100 + k. Sizes therefore grow quickly: one step gives 8 + 4 + (2 + 1 + 41) = 56 bytes,
// five steps give 648. Keep items at 100 or less, because key 101 already holds a string by the
// time an int16 would go there. The caller owns the result.
xdata *make_child(int items) {
    xdata *r = base_xdata_create();
    for (int k = 1; k <= items; ++k) {
        // EXPECT is used because a fatal assertion cannot compile in a function that returns a
        // value.
        EXPECT_EQ(base_xdata_insert_int16(r, k, static_cast<uint16_t>(k)), BASE_OK);
        EXPECT_EQ(base_xdata_insert_str(r, 100 + k, std::string(k * 40, 'c').c_str()), BASE_OK);
    }
    return r;
}

// Requests one base_malloc block costs the fault switch (block and registry
// node).
long requests_per_block() {
    mem_fault_reset_count();
    void *block = base_malloc(static_cast<int32_t>(sizeof(xdata_item)));
    // The count is read before the block is freed, so it covers the allocation alone.
    const long n = mem_fault_count();
    base_free(&block);
    return n;
}

TEST(XdataSubxdata, empty_child_adds_10_and_later_changes_to_it_do_not_reach_the_copy) {
    xdata *record = base_xdata_create();
    xdata *child = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_subxdata(record, 4, child), BASE_OK);
    // 8 for the outer header, 2 for key and type, 8 for the nested header. A nested record has no
    // length field, since its own header carries its total.
    EXPECT_EQ(total_of(record), 18);
    EXPECT_EQ(base_xdata_gettype(record, 4), XDATA_SUBXDATA);
    xdata *stored = base_xdata_get_subxdata(record, 4);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, child);

    // Growing the source must leave the stored copy at its bare 8 bytes, and destroying the source
    // must leave the outer total at 18.
    ASSERT_EQ(base_xdata_insert_int32(child, 1, 77), BASE_OK);
    EXPECT_EQ(total_of(stored), 8);
    _base_xdata_destroy(&child);
    EXPECT_EQ(total_of(record), 18);
    EXPECT_EQ(bytes_of(record),
              (Bytes{0x10, 0x20, 0x30, 0x40, 0, 0, 0, 18, 4, 7, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 8}));
    _base_xdata_destroy(&record);
}

TEST(XdataSubxdata, replacement_changes_total_by_the_difference_and_frees_the_old_copy) {
    xdata *record = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(record, 1, 1), BASE_OK);
    xdata *small = make_child(1), *large = make_child(5);
    // The baseline is taken once both sources exist, so after the delete it matches only if the
    // item, its tree node and both replaced copies have been released.
    const int32_t live = mem_live_count();
    ASSERT_EQ(base_xdata_insert_subxdata(record, 2, small), BASE_OK);
    EXPECT_EQ(total_of(record), 11 + 2 + total_of(small));
    ASSERT_EQ(base_xdata_insert_subxdata(record, 2, large), BASE_OK);
    // The total goes from 11 + 2 + 56 = 69 to 11 + 2 + 648 = 661; the 2 bytes for key and type are
    // counted once, however often the value is replaced.
    EXPECT_EQ(total_of(record), 11 + 2 + total_of(large));
    EXPECT_EQ(bytes_of(base_xdata_get_subxdata(record, 2)), bytes_of(large));
    expect_consistent(record);
    // Shrinking is checked as well as growing, so the difference is also applied when it is
    // negative.
    ASSERT_EQ(base_xdata_insert_subxdata(record, 2, small), BASE_OK);
    EXPECT_EQ(total_of(record), 11 + 2 + total_of(small));
    ASSERT_EQ(base_xdata_delete(record, 2), BASE_OK);
    EXPECT_EQ(mem_live_count(), live);
    _base_xdata_destroy(&large);
    _base_xdata_destroy(&small);
    _base_xdata_destroy(&record);
}

TEST(XdataSubxdata, own_nested_record_can_be_stored_again_under_its_key_or_another) {
    xdata *record = base_xdata_create();
    xdata *child = make_child(3);
    ASSERT_EQ(base_xdata_insert_subxdata(record, 2, child), BASE_OK);
    const Bytes want = bytes_of(child);
    // The copy is made before the old one is released.
    ASSERT_EQ(base_xdata_insert_subxdata(record, 2, base_xdata_get_subxdata(record, 2)), BASE_OK);
    // The handle is fetched anew because the replacement above released the copy that the earlier
    // handle pointed to.
    ASSERT_EQ(base_xdata_insert_subxdata(record, 3, base_xdata_get_subxdata(record, 2)), BASE_OK);
    EXPECT_EQ(bytes_of(base_xdata_get_subxdata(record, 2)), want);
    EXPECT_EQ(bytes_of(base_xdata_get_subxdata(record, 3)), want);
    expect_consistent(record);
    _base_xdata_destroy(&child);
    _base_xdata_destroy(&record);
}

TEST(XdataSubxdata, another_kind_under_the_key_is_refused_without_copying) {
    xdata *record = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int32(record, 5, 1), BASE_OK);
    xdata *child = make_child(4);
    const Bytes before = bytes_of(record);
    // Measured before the reset below, because the helper resets the same counter itself.
    const long item_requests = requests_per_block();
    const int32_t live = mem_live_count();
    mem_fault_reset_count();
    EXPECT_EQ(base_xdata_insert_subxdata(record, 5, child), BASE_EINVAL);
    // Copying this child would take further requests for its eight items, so an equal count shows
    // that the kind was compared before any copy was made.
    EXPECT_EQ(mem_fault_count(), item_requests); // the probe item, nothing else
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(bytes_of(record), before);
    _base_xdata_destroy(&child);
    _base_xdata_destroy(&record);
}

TEST(XdataSubxdata, bad_arguments_give_einval_and_change_nothing) {
    xdata *record = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(record, 1, 1), BASE_OK);
    xdata *holder = base_xdata_create();
    xdata *child = make_child(1);
    ASSERT_EQ(base_xdata_insert_subxdata(holder, 1, child), BASE_OK);
    // Owned by holder: it must not be destroyed on its own and is valid only while holder keeps
    // key 1.
    xdata *borrowed = base_xdata_get_subxdata(holder, 1);
    xdata *foreign = base_xdata_create();
    // With another magic number the header no longer marks a record, which gives a non-null
    // pointer that must still be refused, both as target and as child.
    xdata_header_of(foreign)->magic = 0x01020304u;

    struct Case {
        const char *what;
        xdata *record;
        int key;
        xdata *child;
    };
    // Keys 0, -1 and 256 lie just outside the valid range of 1 to 255. Key 2 is free in record and
    // in borrowed, so those refusals cannot come from a clash of kinds.
    const Case cases[] = {
        {"null record", nullptr, 2, child},
        {"foreign record", foreign, 2, child},
        {"borrowed record", borrowed, 2, child},
        {"key 0", record, 0, child},
        {"key -1", record, -1, child},
        {"key 256", record, 256, child},
        {"null child", record, 2, nullptr},
        {"foreign child", record, 2, foreign},
        {"record into itself", record, 2, record},
        {"record into itself, existing key", record, 1, record},
    };
    // The holder's bytes include its nested record, so a write that slipped through the borrowed
    // handle would show up here.
    const Bytes before = bytes_of(record), holder_before = bytes_of(holder);
    const int32_t live = mem_live_count();
    for (const Case &c : cases) {
        EXPECT_EQ(base_xdata_insert_subxdata(c.record, c.key, c.child), BASE_EINVAL) << c.what;
        EXPECT_EQ(mem_live_count(), live) << c.what;
    }
    EXPECT_EQ(bytes_of(record), before);
    EXPECT_EQ(bytes_of(holder), holder_before);
    // The magic is put back so that the destroy below receives a genuine record.
    xdata_header_of(foreign)->magic = XDATA_MAGIC;
    _base_xdata_destroy(&foreign);
    _base_xdata_destroy(&child);
    _base_xdata_destroy(&holder);
    _base_xdata_destroy(&record);
}

TEST(XdataSubxdata, borrowed_nested_record_is_read_only_while_the_parent_stays_consistent) {
    xdata *parent = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(parent, 1, 1), BASE_OK);
    xdata *child = make_child(2);
    ASSERT_EQ(base_xdata_insert_subxdata(parent, 2, child), BASE_OK);
    xdata *other = make_child(1);
    xdata *borrowed = base_xdata_get_subxdata(parent, 2);
    ASSERT_NE(borrowed, nullptr);
    const Bytes parent_before = bytes_of(parent), child_bytes = bytes_of(borrowed);
    const uint8_t byte = 1;

    // The calls are chosen to succeed on an ordinary record: key 9 is free, key 1 holds an int16
    // and key 101 a string, so EINVAL can only come from the handle being borrowed. The lambdas
    // capture by reference and must run while these locals are alive.
    const std::vector<std::pair<const char *, std::function<int()>>> writes = {
        {"int8", [&] { return base_xdata_insert_int8(borrowed, 9, 1); }},
        {"int16 replace", [&] { return base_xdata_insert_int16(borrowed, 1, 9); }},
        {"int32", [&] { return base_xdata_insert_int32(borrowed, 9, 1); }},
        {"time", [&] { return base_xdata_insert_time(borrowed, 9, 1); }},
        {"str replace", [&] { return base_xdata_insert_str(borrowed, 101, "x"); }},
        {"buffer", [&] { return base_xdata_insert_buffer(borrowed, 9, 1, &byte); }},
        {"nested", [&] { return base_xdata_insert_subxdata(borrowed, 9, other); }},
        {"delete", [&] { return base_xdata_delete(borrowed, 1); }},
        {"patch into", [&] { return base_xdata_patch(borrowed, other); }},
    };
    const int32_t live = mem_live_count();
    for (const auto &w : writes) EXPECT_EQ(w.second(), BASE_EINVAL) << w.first;
    // A successful destroy sets the caller's pointer to null. Passing a second variable keeps
    // borrowed usable, and its unchanged value shows that the destroy was refused.
    xdata *handle = borrowed;
    _base_xdata_destroy(&handle);
    EXPECT_EQ(handle, borrowed);
    EXPECT_EQ(mem_live_count(), live);

    // Every read still works.
    uint16_t value = 0;
    EXPECT_EQ(base_xdata_get_int16(borrowed, 2, &value), BASE_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(bytes_of(borrowed), child_bytes);
    EXPECT_EQ(bytes_of(parent), parent_before);
    expect_consistent(parent);

    // Patching from the borrowed record is a read and works.
    xdata *target = base_xdata_create();
    EXPECT_EQ(base_xdata_patch(target, borrowed), BASE_OK);
    EXPECT_EQ(bytes_of(target), child_bytes);
    _base_xdata_destroy(&target);
    _base_xdata_destroy(&other);
    _base_xdata_destroy(&child);
    _base_xdata_destroy(&parent);
}

TEST(XdataSubxdata, nesting_stops_at_the_depth_limit_and_the_deepest_record_reads_back) {
    xdata *chain = base_xdata_create();
    // A record without children has depth 1, so the loop starts at 2 and ends with exactly
    // XDATA_MAX_DEPTH levels. Insertion copies the chain, which is why the old one is destroyed
    // before up takes its place.
    for (int depth = 2; depth <= XDATA_MAX_DEPTH; ++depth) {
        xdata *up = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_subxdata(up, 1, chain), BASE_OK) << depth;
        _base_xdata_destroy(&chain);
        chain = up;
    }
    EXPECT_EQ(xdata_depth(chain), XDATA_MAX_DEPTH);
    const Bytes flat = bytes_of(chain);
    xdata *back = base_xdata_recover_len(flat.data(), flat.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytes_of(back), flat);
    _base_xdata_destroy(&back);

    xdata *top = base_xdata_create();
    xdata *shallow = base_xdata_create();
    // Key 1 gets a nested record first, so the replacement below passes the check of kinds and is
    // refused for depth alone.
    ASSERT_EQ(base_xdata_insert_subxdata(top, 1, shallow), BASE_OK);
    const Bytes before = bytes_of(top);
    const int32_t live = mem_live_count();
    // The chain is already at the limit, and top would add one more level above it.
    EXPECT_EQ(base_xdata_insert_subxdata(top, 1, chain), BASE_EINVAL); // replacement
    EXPECT_EQ(base_xdata_insert_subxdata(top, 2, chain), BASE_EINVAL); // new key
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(bytes_of(top), before);
    // One level less fits.
    EXPECT_EQ(base_xdata_insert_subxdata(top, 2, base_xdata_get_subxdata(chain, 1)), BASE_OK);
    // The inner record has XDATA_MAX_DEPTH - 1 levels, so with top above it the limit is reached
    // exactly.
    EXPECT_EQ(xdata_depth(top), XDATA_MAX_DEPTH);
    _base_xdata_destroy(&shallow);
    _base_xdata_destroy(&top);
    _base_xdata_destroy(&chain);
}

TEST(XdataSubxdata, total_that_would_overflow_is_refused_with_enomem) {
    xdata *record = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(record, 1, 1), BASE_OK);
    xdata *child = base_xdata_create();
    // A child that claims a total the record cannot add (its copy keeps it).
    xdata_header_of(child)->total = INT32_MAX - 12;
    const Bytes before = bytes_of(record);
    const int32_t live = mem_live_count();
    EXPECT_EQ(base_xdata_insert_subxdata(record, 2, child), BASE_ENOMEM);
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(bytes_of(record), before);
    // The header must again describe an empty record before the child is destroyed.
    xdata_header_of(child)->total = XDATA_HEADER_SIZE;
    _base_xdata_destroy(&child);
    _base_xdata_destroy(&record);
}

// Every allocation of a nested insertion, new key and replacement: the item
// gives EINVAL, the copy and the tree node ENOMEM; the record is unchanged.
TEST(XdataSubxdata, every_failed_allocation_leaves_the_record_unchanged) {
    xdata *inner = make_child(2);
    xdata *child = make_child(3);
    // The nested record makes the copy recurse, so some of the failures below strike while an
    // inner level is half built.
    ASSERT_EQ(base_xdata_insert_subxdata(child, 50, inner), BASE_OK);
    const long item_requests = requests_per_block();

    // Both keys are needed: a new key also allocates a tree node, while a replacement must keep
    // the old copy intact until the new one is complete.
    for (int key : {7, 3}) { // 7 is absent, 3 holds a nested record
        xdata *record = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_int8(record, 1, 1), BASE_OK);
        ASSERT_EQ(base_xdata_insert_subxdata(record, 3, inner), BASE_OK);
        const Bytes before = bytes_of(record), child_before = bytes_of(child);

        // The requests are counted on a clone, so record itself stays in the state that before
        // describes. The clone is made ahead of the reset to keep its own allocations out of the
        // count.
        xdata *probe = base_xdata_clone(record);
        mem_fault_reset_count();
        ASSERT_EQ(base_xdata_insert_subxdata(probe, key, child), BASE_OK);
        const long requests = mem_fault_count();
        _base_xdata_destroy(&probe);

        // Request i fails on pass i, so the failure point moves through the whole insertion, from
        // the item to the last allocation.
        for (long i = 1; i <= requests; ++i) {
            const int32_t live = mem_live_count();
            mem_fault_fail_nth(i);
            const int rc = base_xdata_insert_subxdata(record, key, child);
            // Zero turns the fault off, so the checks and the next pass run with normal
            // allocation.
            mem_fault_fail_nth(0);
            EXPECT_EQ(rc, i <= item_requests ? BASE_EINVAL : BASE_ENOMEM) << key << " " << i;
            // An equal live count shows that the parts allocated before the failure were released
            // again.
            EXPECT_EQ(mem_live_count(), live) << key << " " << i;
            EXPECT_EQ(bytes_of(record), before) << key << " " << i;
        }
        EXPECT_EQ(bytes_of(child), child_before);
        // The same call must succeed after all those failures, which shows that they left nothing
        // behind to block it.
        EXPECT_EQ(base_xdata_insert_subxdata(record, key, child), BASE_OK);
        expect_consistent(record);
        _base_xdata_destroy(&record);
    }
    _base_xdata_destroy(&child);
    _base_xdata_destroy(&inner);
}

} // namespace
