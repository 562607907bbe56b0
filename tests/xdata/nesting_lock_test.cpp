// A patch and a nesting that both write into one record from another take
// the two records' locks without ever holding both in opposite orders: the
// nesting copies its child before it locks the record it writes. In one
// thread the sequence must give ThreadSanitizer no lock-order inversion; on
// two threads at once it must complete (a watchdog fails it otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "support/watchdog.h"
#include "xdata/record.h"
#include "xdata/support.h"

namespace {

using namespace xdata_test;

constexpr int kNestKey = 200;

// A source worth holding a lock for: scalars, strings and a nested record.
xdata *make_source() {
    xdata *b = base_xdata_create();
    for (int k = 1; k <= 40; ++k) EXPECT_EQ(base_xdata_insert_int32(b, k, k), BASE_OK);
    for (int k = 41; k <= 50; ++k)
        EXPECT_EQ(base_xdata_insert_str(b, k, std::string(size_t(k), 's').c_str()), BASE_OK);
    xdata *inner = base_xdata_create();
    EXPECT_EQ(base_xdata_insert_int8(inner, 1, 1), BASE_OK);
    EXPECT_EQ(base_xdata_insert_subxdata(b, 60, inner), BASE_OK);
    _base_xdata_destroy(&inner);
    return b;
}

TEST(XdataNestingConcurrency, patch_then_nesting_of_the_same_pair_takes_the_locks_in_one_order) {
    const int32_t live = mem_live_count();
    xdata *a = base_xdata_create(), *b = make_source();
    // patch(a, b) holds b's lock while it takes a's; the nesting of b into a
    // must not take them the other way round.
    EXPECT_EQ(base_xdata_patch(a, b), BASE_OK);
    EXPECT_EQ(base_xdata_insert_subxdata(a, kNestKey, b), BASE_OK);
    // Nesting the other way and patching again keep the same order as well.
    EXPECT_EQ(base_xdata_insert_subxdata(b, kNestKey + 1, a), BASE_OK);
    EXPECT_EQ(base_xdata_patch(a, b), BASE_OK);

    EXPECT_EQ(bytes_of(base_xdata_get_subxdata(a, 60)), bytes_of(base_xdata_get_subxdata(b, 60)));
    EXPECT_EQ(base_xdata_gettype(a, kNestKey), XDATA_SUBXDATA);
    EXPECT_EQ(base_xdata_gettype(a, kNestKey + 1), XDATA_SUBXDATA);
    const Bytes flat = bytes_of(a);
    EXPECT_EQ(int64_t(flat.size()), int64_t(total_of(a)));
    _base_xdata_destroy(&a);
    _base_xdata_destroy(&b);
    EXPECT_EQ(mem_live_count(), live);
}

// The pair that deadlocked when nesting held the record's lock while it
// copied the child: patch(a, b) on one thread, insert_subxdata(a, k, b) on
// another, both writing into a from b, many times over.
TEST(XdataNestingConcurrency, patch_beside_nesting_in_the_same_direction_completes) {
    constexpr int kRounds = 600;
    const int32_t live = mem_live_count();
    xdata *a = base_xdata_create(), *b = make_source();
    std::atomic<int> wrong{0};
    {
        Watchdog watchdog(std::chrono::seconds(120));
        std::thread patcher([&] {
            for (int i = 0; i < kRounds; ++i)
                if (base_xdata_patch(a, b) != BASE_OK) ++wrong;
        });
        std::thread nester([&] {
            for (int i = 0; i < kRounds; ++i)
                if (base_xdata_insert_subxdata(a, kNestKey, b) != BASE_OK) ++wrong;
        });
        // Meanwhile b changes, so that the two calls see it differently.
        for (int i = 0; i < kRounds; ++i)
            if (base_xdata_insert_int32(b, 1 + i % 40, i) != BASE_OK) ++wrong;
        patcher.join();
        nester.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // a holds every key of b and b's copy; its bytes read back whole.
    EXPECT_EQ(avl_count(a), avl_count(b) + 1);
    const Bytes flat = bytes_of(a);
    ASSERT_EQ(int64_t(flat.size()), int64_t(total_of(a)));
    xdata *back = base_xdata_recover_len(flat.data(), flat.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytes_of(back), flat);
    _base_xdata_destroy(&back);
    _base_xdata_destroy(&a);
    _base_xdata_destroy(&b);
    EXPECT_EQ(mem_live_count(), live);
}

} // namespace
