// Patches and nested insertions between many pairs of records from many
// threads at once, always in one order per pair: the record that takes its
// header lock first is the patch's source and the nesting's parent. Records
// R0..R5 are ranked, and every two-record call between Ri and Rj (i < j)
// takes Rj's lock before Ri's:
//   base_xdata_patch(Ri, Rj)                 source Rj, then destination Ri
//   base_xdata_insert_subxdata(Rj, key, Ri)  parent Rj, then the child Ri
// so every pair is used, in both kinds of call, without ever running
// crosswise. The run must complete; a watchdog ends the process with a
// failure instead of letting a deadlock hang the suite.
//
// Sizes stay bounded: Rj nests Ri under key kNestBase + i, and a record Rm
// holds an int32 under kNestBase + i for every i >= m, so a patch into Rm
// takes nested records only of lower rank than m (replacing those it holds)
// and refuses the rest as another kind, which makes every patch here return
// BASE_EINVAL, the code of its last refused item.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "support/watchdog.h"
#include "xdata/record.h"

namespace {

constexpr int kRecords = 6;
constexpr int kThreads = 12;
constexpr int kOps = 400;
constexpr int kNestBase = 100;
constexpr int kScalarKeys = 20; // keys 1..20 hold int32 values
constexpr auto kDeadline = std::chrono::seconds(120);

// The record's serialized bytes, or empty when it cannot be serialized.
std::vector<uint8_t> bytes_of(xdata *record) {
    uint32_t length = 0;
    void *flat = base_xdata_serialize(record, &length);
    if (flat == nullptr) return {};
    std::vector<uint8_t> out(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + length);
    _base_xdata_destroy_flat(&flat);
    return out;
}

TEST(XdataLockOrderStress, ranked_patches_and_nestings_between_many_pairs_complete) {
    const int32_t live = mem_live_count();
    xdata *r[kRecords];
    for (int m = 0; m < kRecords; ++m) {
        r[m] = base_xdata_create();
        ASSERT_NE(r[m], nullptr);
        for (int k = 1; k <= kScalarKeys; ++k) ASSERT_EQ(base_xdata_insert_int32(r[m], k, m), BASE_OK);
        for (int i = m; i < kRecords; ++i) ASSERT_EQ(base_xdata_insert_int32(r[m], kNestBase + i, -1), BASE_OK);
    }
    for (int j = 1; j < kRecords; ++j)
        for (int i = 0; i < j; ++i) ASSERT_EQ(base_xdata_insert_subxdata(r[j], kNestBase + i, r[i]), BASE_OK);

    std::atomic<long> wrong{0}, patches{0}, nestings{0};
    {
        Watchdog watchdog(kDeadline);
        std::vector<std::thread> threads;
        for (int id = 0; id < kThreads; ++id) {
            threads.emplace_back([&, id] {
                std::mt19937 rng(unsigned(id) * 7919u + 11u);
                for (int n = 0; n < kOps; ++n) {
                    int i = int(rng() % kRecords), j = int(rng() % kRecords);
                    if (i == j) continue;
                    if (i > j) std::swap(i, j);
                    switch (rng() % 5) {
                    case 0:
                    case 1:
                        if (base_xdata_patch(r[i], r[j]) != BASE_EINVAL) ++wrong;
                        ++patches;
                        break;
                    case 2:
                    case 3:
                        if (base_xdata_insert_subxdata(r[j], kNestBase + i, r[i]) != BASE_OK) ++wrong;
                        ++nestings;
                        break;
                    default: { // one-record calls in between
                        int k = 1 + int(rng() % kScalarKeys);
                        if (base_xdata_insert_int32(r[i], k, int32_t(rng())) != BASE_OK) ++wrong;
                        xdata *copy = base_xdata_clone(r[j]);
                        if (copy == nullptr || bytes_of(copy).empty()) ++wrong;
                        _base_xdata_destroy(&copy);
                    }
                    }
                }
            });
        }
        for (std::thread &t : threads) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(patches.load(), 0);
    EXPECT_GT(nestings.load(), 0);

    // Every record is whole: its bytes are as long as its total and read
    // back to the same bytes, and each holds what its rank allows.
    for (int m = 0; m < kRecords; ++m) {
        const std::vector<uint8_t> flat = bytes_of(r[m]);
        ASSERT_EQ(int64_t(flat.size()), int64_t(xdata_header_of(r[m])->total)) << "record " << m;
        xdata *back = base_xdata_recover_len(flat.data(), flat.size());
        ASSERT_NE(back, nullptr) << "record " << m;
        EXPECT_EQ(bytes_of(back), flat) << "record " << m;
        for (int i = 0; i < kRecords; ++i)
            EXPECT_EQ(base_xdata_gettype(back, kNestBase + i), i < m ? XDATA_SUBXDATA : XDATA_INT32) << m << "/" << i;
        _base_xdata_destroy(&back);
    }
    for (xdata *&rec : r) _base_xdata_destroy(&rec);
    EXPECT_EQ(mem_live_count(), live);
}

} // namespace
