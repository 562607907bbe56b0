// Merging one record into another, item by item; and clones, serializations
// and patches of one shared source running beside insertions elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "xdata/support.h"

namespace {

using namespace xdata_test;

// Every kind in narrow widths, `levels` levels nested under key 10.
xdata *make_rich_narrow(int levels) { return make_rich(levels, false); }

// An empty destination has no old kinds to clash with, so each item of the source is inserted as
// new and the serialized bytes of both records must come out identical.
TEST(XdataPatch, patch_into_an_empty_record_copies_every_item) {
    xdata *source = make_rich_narrow(3);
    xdata *destination = base_xdata_create();
    EXPECT_EQ(base_xdata_patch(destination, source), BASE_OK);
    EXPECT_EQ(bytes_of(destination), bytes_of(source));
    EXPECT_EQ(total_of(destination), total_of(source));
    // Equal bytes would also result from sharing the nested record. Distinct handles show that the
    // patch stored its own copy, so each record can be destroyed without touching the other.
    EXPECT_NE(base_xdata_get_subxdata(destination, 10), base_xdata_get_subxdata(source, 10));
    _base_xdata_destroy(&destination);
    _base_xdata_destroy(&source);
}

TEST(XdataPatch, empty_source_returns_ok_and_changes_nothing) {
    xdata *source = base_xdata_create();
    xdata *destination = make_rich_narrow(2);
    const Bytes before = bytes_of(destination);
    const int32_t live = mem_live_count();
    EXPECT_EQ(base_xdata_patch(destination, source), BASE_OK);
    EXPECT_EQ(bytes_of(destination), before);
    // A changed count here would mean that a patch with nothing to merge left a block behind or
    // released one of the destination's.
    EXPECT_EQ(mem_live_count(), live);
    _base_xdata_destroy(&destination);
    _base_xdata_destroy(&source);
}

TEST(XdataPatch, same_kind_takes_the_source_value) {
    xdata *destination = base_xdata_create();
    xdata *source = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int32(destination, 5, 1), BASE_OK);
    ASSERT_EQ(base_xdata_insert_str(destination, 6, "a longer old string"), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int8(destination, 7, 3), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int32(source, 5, 2), BASE_OK);
    ASSERT_EQ(base_xdata_insert_str(source, 6, "new"), BASE_OK);
    const Bytes source_before = bytes_of(source);
    EXPECT_EQ(base_xdata_patch(destination, source), BASE_OK);
    int32_t value = 0;
    EXPECT_EQ(base_xdata_get_int32(destination, 5, &value), BASE_OK);
    EXPECT_EQ(value, 2);
    char *text = nullptr;
    // The getter releases a live block it finds in the variable, so text starts out null; the copy
    // it hands back belongs to the caller and is freed below.
    EXPECT_EQ(base_xdata_get_str(destination, 6, &text), BASE_OK);
    EXPECT_STREQ(text, "new");
    base_free(&text);
    // Header 8, int32 6, the string 3 plus "new" with its zero byte, and the int8 3 make 24. The
    // old string took 3 + 20 = 23 bytes and the new one takes 7, so the total must shrink by 16 on
    // replacement.
    EXPECT_EQ(total_of(destination), 8 + 6 + 7 + 3);
    EXPECT_EQ(base_xdata_gettype(destination, 7), XDATA_INT8);
    EXPECT_EQ(bytes_of(source), source_before);
    _base_xdata_destroy(&source);
    _base_xdata_destroy(&destination);
}

TEST(XdataPatch, kind_mismatch_is_refused_and_every_other_item_merged) {
    xdata *destination = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int32(destination, 5, 1), BASE_OK);
    xdata *source = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(source, 1, 11), BASE_OK);
    ASSERT_EQ(base_xdata_insert_str(source, 5, "text"), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int16(source, 9, 99), BASE_OK);
    // The clash sits at key 5, between keys 1 and 9, so the merge has to carry on after a refusal.
    // An error code from a patch therefore does not mean that the destination is unchanged.
    EXPECT_EQ(base_xdata_patch(destination, source), BASE_EINVAL);
    int32_t value = 0;
    EXPECT_EQ(base_xdata_get_int32(destination, 5, &value), BASE_OK);
    EXPECT_EQ(value, 1);
    uint8_t small = 0;
    uint16_t wide = 0;
    EXPECT_EQ(base_xdata_get_int8(destination, 1, &small), BASE_OK);
    EXPECT_EQ(base_xdata_get_int16(destination, 9, &wide), BASE_OK);
    EXPECT_EQ(small, 11);
    EXPECT_EQ(wide, 99);
    // Header 8, the kept int32 6, the int8 3 and the int16 4 make 21; the refused string adds
    // nothing.
    EXPECT_EQ(total_of(destination), 8 + 6 + 3 + 4);
    _base_xdata_destroy(&source);
    _base_xdata_destroy(&destination);
}

// Key 1 fails one way and key 9 another: the later key's code wins.
TEST(XdataPatch, result_is_the_code_of_the_last_failing_item) {
    for (bool mismatch_last : {true, false}) {
        xdata *destination = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_int32(destination, mismatch_last ? 9 : 1, 0), BASE_OK);
        xdata *source = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_str(source, 1, "first"), BASE_OK);
        ASSERT_EQ(base_xdata_insert_str(source, 9, "last"), BASE_OK);

        // The allocation to refuse: the first string copy of the item that
        // is not the mismatch.
        long refuse = 1;
        // With the mismatch at key 1, that item is tried first and may request memory before it is
        // refused. The probe counts those requests, and one more is the first request made for key
        // 9. The count is reset after the clone so that the clone's own requests stay out of it.
        // With the mismatch at key 9, key 1 comes first and its first request is simply number 1.
        if (!mismatch_last) {
            xdata *probe = base_xdata_clone(destination);
            mem_fault_reset_count();
            EXPECT_EQ(base_xdata_insert_str(probe, 1, "first"), BASE_EINVAL);
            refuse = mem_fault_count() + 1;
            _base_xdata_destroy(&probe);
        }
        const int32_t live = mem_live_count();
        mem_fault_fail_nth(refuse);
        const int rc = base_xdata_patch(destination, source);
        // Zero disarms the fault, so that the calls that follow can allocate again.
        mem_fault_fail_nth(0);
        EXPECT_EQ(rc, mismatch_last ? BASE_EINVAL : BASE_ENOMEM);
        // Neither string went in: one was refused for its kind, the other for want of memory. The
        // int32 the destination began with is all that remains.
        EXPECT_EQ(avl_count(destination), 1);
        EXPECT_EQ(mem_live_count(), live);
        _base_xdata_destroy(&source);
        _base_xdata_destroy(&destination);
    }
}

TEST(XdataPatch, bad_arguments_give_einval_before_any_change) {
    xdata *record = make_rich_narrow(2);
    xdata *other = make_rich_narrow(1);
    xdata *empty = base_xdata_create();
    xdata *foreign = base_xdata_create();
    xdata_header_of(foreign)->magic = 0;
    // This handle is lent by the record, which still owns it, so it is not destroyed below. The
    // nested record's size counts towards its parent's total, so patching it directly would change
    // it behind the parent's back.
    xdata *borrowed = base_xdata_get_subxdata(record, 10);
    const Bytes before = bytes_of(record);

    struct Case {
        const char *what;
        xdata *destination, *source;
    };
    // The borrowed destination is tried with an empty source too: although there is nothing to
    // merge, the call must still fail, which shows that the arguments are checked before the items
    // are looked at.
    const Case cases[] = {
        {"null destination", nullptr, other},
        {"null source", record, nullptr},
        {"foreign destination", foreign, other},
        {"foreign source", record, foreign},
        {"borrowed destination", borrowed, other},
        {"borrowed destination, empty source", borrowed, empty},
        {"record into itself", record, record},
    };
    const int32_t live = mem_live_count();
    for (const Case &c : cases) {
        EXPECT_EQ(base_xdata_patch(c.destination, c.source), BASE_EINVAL) << c.what;
        EXPECT_EQ(mem_live_count(), live) << c.what;
    }
    EXPECT_EQ(bytes_of(record), before);
    // The header gets its magic back first, so that the destroy below is handed a proper record
    // again.
    xdata_header_of(foreign)->magic = XDATA_MAGIC;
    _base_xdata_destroy(&foreign);
    _base_xdata_destroy(&empty);
    _base_xdata_destroy(&other);
    _base_xdata_destroy(&record);
}

TEST(XdataPatch, decoded_items_arrive_as_the_insertions_store_them) {
    // Key 1: a 4-byte string under a 32-bit length field; key 2: a buffer of
    // length 0; key 3: a string without a zero byte (the clone of a decoded
    // record keeps it terminated); key 4: an int8.
    xdata *read = decoded({1, 0x45, 0, 0, 0, 4, 'w', 'i', 'd', 0, 2, 0x16, 0,
                           3, 0x15, 3, 'a', 'b', 'c', 4, 0x01, 42});
    ASSERT_NE(read, nullptr);
    xdata *source = base_xdata_clone(read);
    ASSERT_NE(source, nullptr);
    xdata *destination = base_xdata_create();
    // The empty buffer under key 2 is the one item refused. Keys 3 and 4 are merged after it, yet
    // the result stays BASE_EINVAL: a later success does not clear an earlier failure.
    EXPECT_EQ(base_xdata_patch(destination, source), BASE_EINVAL);
    EXPECT_EQ(base_xdata_gettype(destination, 2), BASE_ENOTFOUND);
    // Key 1 arrives with a one-byte length field in place of four, going from 10 bytes to 7. Key 3
    // gains its zero byte, so its length is 4 instead of 3 and its size 7 instead of 6.
    EXPECT_EQ(bytes_of(destination), encoded({1, 0x15, 4, 'w', 'i', 'd', 0, 3, 0x15, 4, 'a', 'b',
                                              'c', 0, 4, 0x01, 42}));
    // The wide string costs 3 bytes less than in the source.
    EXPECT_EQ(total_of(destination), 8 + 7 + 7 + 3);
    _base_xdata_destroy(&destination);
    _base_xdata_destroy(&source);
    _base_xdata_destroy(&read);
}

// Every allocation of a patch refused in turn: exactly the one item whose
// insertion failed is missing or left as it was, the code is that item's, and
// nothing leaks.
TEST(XdataPatch, every_failed_allocation_leaves_one_item_unmerged) {
    xdata *source = make_rich_narrow(3);
    // The starting record already holds some of the source's keys under the same kinds, so the
    // refused requests hit replacements, where the old value must survive, as well as new
    // insertions.
    xdata *start = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int16(start, 2, 1), BASE_OK);
    ASSERT_EQ(base_xdata_insert_str(start, 5, "old"), BASE_OK);
    ASSERT_EQ(base_xdata_insert_buffer(start, 8, 3, "old"), BASE_OK);
    xdata *small = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_subxdata(start, 10, small), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int8(start, 20, 1), BASE_OK);
    _base_xdata_destroy(&small);
    const Bytes source_before = bytes_of(source);

    // The destination as it must be when the item under key k failed alone.
    struct Outcome {
        int key;
        Bytes bytes;
    };
    std::vector<Outcome> outcomes;
    avl_traverser t{};
    std::vector<int> keys;
    while (void *item = avl_traverse(source, &t)) keys.push_back(static_cast<xdata_item *>(item)->key);
    // Patching with a source that lacks one key gives the state that a failure of that item alone
    // must leave: the old value if the starting record had the key, no item if it did not.
    for (int key : keys) {
        xdata *partial = base_xdata_clone(source);
        ASSERT_EQ(base_xdata_delete(partial, static_cast<uint8_t>(key)), BASE_OK);
        xdata *expect = base_xdata_clone(start);
        ASSERT_EQ(base_xdata_patch(expect, partial), BASE_OK);
        outcomes.push_back({key, bytes_of(expect)});
        _base_xdata_destroy(&expect);
        _base_xdata_destroy(&partial);
    }

    xdata *probe = base_xdata_clone(start);
    // Counting starts after the clone, so the number covers the patch alone and the loop below can
    // refuse each of its requests once, from 1 to the last.
    mem_fault_reset_count();
    ASSERT_EQ(base_xdata_patch(probe, source), BASE_OK);
    const long requests = mem_fault_count();
    _base_xdata_destroy(&probe);

    for (long i = 1; i <= requests; ++i) {
        const int32_t live = mem_live_count();
        xdata *destination = base_xdata_clone(start);
        // Armed only once the clone exists, since otherwise the clone's requests would use up the
        // count. It is disarmed before bytes_of, which has to allocate to serialize.
        mem_fault_fail_nth(i);
        const int rc = base_xdata_patch(destination, source);
        mem_fault_fail_nth(0);
        const Bytes got = bytes_of(destination);
        int failed = -1;
        for (const Outcome &o : outcomes)
            if (o.bytes == got) failed = o.key;
        // No match means that the patch lost more than one item, left one half written or merged
        // everything despite the refusal.
        ASSERT_NE(failed, -1) << "request " << i;
        // The code depends on the kind of the failed item. A buffer reports BASE_ENOMEM, a string
        // or nested record either code, and the remaining kinds BASE_EINVAL even though memory was
        // what ran out. BASE_EINVAL from a patch is thus no proof of a kind mismatch.
        const int kind = base_xdata_gettype(source, failed);
        if (kind == XDATA_BUFFER) {
            EXPECT_EQ(rc, BASE_ENOMEM) << "request " << i;
        } else if (kind == XDATA_STR || kind == XDATA_SUBXDATA) {
            EXPECT_TRUE(rc == BASE_EINVAL || rc == BASE_ENOMEM) << "request " << i << " rc " << rc;
        } else {
            EXPECT_EQ(rc, BASE_EINVAL) << "request " << i;
        }
        _base_xdata_destroy(&destination);
        EXPECT_EQ(mem_live_count(), live) << "request " << i;
    }
    EXPECT_EQ(bytes_of(source), source_before);
    _base_xdata_destroy(&start);
    _base_xdata_destroy(&source);
}

// Threads clone, serialize and patch from one shared source while others
// insert (the source among them, as a nested record) into their own records.
TEST(XdataPatchConcurrency, shared_source_serves_readers_beside_writers) {
    xdata *source = make_rich_narrow(3);
    const Bytes want = bytes_of(source);
    // Taken while the source is alive and before any thread starts, so the count after the joins
    // must match it before the source is destroyed.
    const int32_t live = mem_live_count();
    std::atomic<int> wrong{0};
    constexpr int kRounds = 60;

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int j = 0; j < kRounds; ++j) {
                xdata *copy = base_xdata_clone(source);
                if (copy == nullptr || bytes_of(copy) != want) ++wrong;
                _base_xdata_destroy(&copy);
                if (bytes_of(source) != want) ++wrong;
                xdata *merged = base_xdata_create();
                if (base_xdata_patch(merged, source) != BASE_OK || bytes_of(merged) != want) ++wrong;
                _base_xdata_destroy(&merged);
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([&, t] {
            xdata *own = base_xdata_create();
            for (int j = 0; j < kRounds; ++j) {
                // Keys run from 1 to 40, so rounds 40 to 59 replace the values under keys 1 to 20,
                // or insert them again where they were deleted.
                if (base_xdata_insert_int32(own, 1 + j % 40, j * (t + 1)) != BASE_OK) ++wrong;
                if (base_xdata_insert_str(own, 100, std::string(j, 's').c_str()) != BASE_OK) ++wrong;
                if (base_xdata_insert_subxdata(own, 200, source) != BASE_OK) ++wrong;
                // The deleted key was inserted earlier in the same round, so it must be found:
                // round 42 writes key 3 and then deletes it.
                if (j % 7 == 0 && base_xdata_delete(own, static_cast<uint8_t>(1 + j % 40)) != BASE_OK)
                    ++wrong;
            }
            // The nested copy is only lent by the thread's record, so it is compared before that
            // record is destroyed.
            if (bytes_of(base_xdata_get_subxdata(own, 200)) != want) ++wrong;
            // After all the growing strings, replacements and deletions, the running total must
            // still equal the length actually serialized.
            if (static_cast<int32_t>(bytes_of(own).size()) != total_of(own)) ++wrong;
            _base_xdata_destroy(&own);
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bytes_of(source), want);
    EXPECT_EQ(mem_live_count(), live);
    _base_xdata_destroy(&source);
}

} // namespace
