// Thread churn: a hundred thousand short threads, at most eight alive at a
// time, each taking a few blocks and leaving some of them in a shared box
// for later threads to check and free, so that most blocks end on a thread
// other than the one that took them, often after their first thread has
// ended. No block may be handed out twice (every live block is in a set
// that each allocation must be new to), each must arrive with the bytes its
// first thread wrote and test live until it is freed, the live-block count
// must come back to where it started, and the resident set must stop
// growing once the churn is under way: ended threads' memory serves the
// threads that follow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/memory.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define CHURN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define CHURN_SANITIZED 1
#endif
#endif

namespace {

// A thread under a sanitizer costs tens of times more to start: a tenth of
// the threads there still churns through every arena many times over.
#ifdef CHURN_SANITIZED
constexpr int kThreads = 10000;
#else
constexpr int kThreads = 100000;
#endif
constexpr int kAlive = 8;
constexpr size_t kBox = 512;
constexpr int kTakes = 4;  // blocks a thread takes from the box
constexpr int kBlocks = 6; // blocks a thread allocates, of which it leaves
constexpr int kLeaves = 4; // this many in the box

// Small to large: cell classes, solo-node classes, above the pools.
constexpr int32_t kSizes[] = {8, 24, 48, 100, 256, 700, 3000, 9000, 20000};

struct boxed {
    uint8_t *p;
    int32_t size;
    uint8_t tag;
};

struct churn {
    std::mutex lock;
    std::vector<boxed> box;
    std::unordered_set<const void *> live; // every block the threads hold
    std::atomic<long> twice{0}, damaged{0}, dead{0}, refused{0}, bad_free{0};

    void take_one(uint8_t *p) {
        std::lock_guard<std::mutex> g(lock);
        if (!live.insert(p).second) twice.fetch_add(1);
    }
    // Leaves the set before base_free: from then on the address may be
    // handed out again, to any thread.
    void release(boxed b) {
        if (base_test_mem(b.p) != BASE_OK) dead.fetch_add(1);
        for (int32_t i = 0; i < b.size; i += 61)
            if (b.p[i] != b.tag) {
                damaged.fetch_add(1);
                break;
            }
        if (b.p[b.size - 1] != b.tag) damaged.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(lock);
            live.erase(b.p);
        }
        void *p = b.p;
        if (base_free(&p) != BASE_OK || p != nullptr) bad_free.fetch_add(1);
    }

    void thread_body(int index) {
        boxed taken[kTakes];
        int n_taken = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            while (n_taken < kTakes && !box.empty()) {
                taken[n_taken++] = box.back();
                box.pop_back();
            }
        }
        for (int i = 0; i < n_taken; ++i) release(taken[i]);
        boxed mine[kBlocks];
        int n_mine = 0;
        for (int i = 0; i < kBlocks; ++i) {
            const int32_t size = kSizes[(index + i) % (sizeof kSizes / sizeof kSizes[0])];
            auto *p = static_cast<uint8_t *>(base_malloc(size));
            if (p == nullptr) {
                refused.fetch_add(1);
                continue;
            }
            take_one(p);
            const auto tag = uint8_t(index * 7 + i + 1);
            std::memset(p, tag, size_t(size));
            mine[n_mine++] = {p, size, tag};
        }
        int left = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            while (left < kLeaves && left < n_mine && box.size() < kBox) box.push_back(mine[left++]);
        }
        for (int i = left; i < n_mine; ++i) release(mine[i]);
    }
};

// Resident and mapped bytes of this process.
struct footprint {
    double resident_mib, mapped_mib;
};

footprint footprint_now() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    const double page = double(sysconf(_SC_PAGESIZE)) / (1 << 20);
    return {double(resident) * page, double(pages) * page};
}

TEST(ThreadChurnStress, short_threads_free_each_others_blocks_and_lose_none) {
    void *warm = base_malloc(1);
    base_free(&warm);
    const int32_t live_before = mem_live_count();
    churn c;
    c.box.reserve(kBox);
    c.live.reserve(kBox * 2 + kAlive * kBlocks);
    std::thread alive[kAlive];
    footprint settled{};
    for (int t = 0; t < kThreads; ++t) {
        std::thread &slot = alive[t % kAlive];
        if (slot.joinable()) slot.join();
        slot = std::thread([&c, t] { c.thread_body(t); });
        if (t == kThreads / 10) settled = footprint_now();
    }
    for (std::thread &slot : alive)
        if (slot.joinable()) slot.join();
    const footprint end = footprint_now();
    for (const boxed &b : c.box) c.release(b);
    c.box.clear();

    EXPECT_EQ(c.twice.load(), 0) << "blocks handed out while live";
    EXPECT_EQ(c.damaged.load(), 0) << "blocks whose bytes changed between threads";
    EXPECT_EQ(c.dead.load(), 0) << "blocks not live before their release";
    EXPECT_EQ(c.bad_free.load(), 0) << "releases that failed";
    EXPECT_EQ(c.refused.load(), 0) << "allocations refused";
    EXPECT_TRUE(c.live.empty());
    EXPECT_EQ(mem_live_count(), live_before) << "blocks lost";
    std::printf("[  churn   ] %d threads (%d alive at a time): resident %.1f MiB after the first "
                "tenth, %.1f MiB at the end; mapped %.1f and %.1f MiB\n",
                kThreads, kAlive, settled.resident_mib, end.resident_mib, settled.mapped_mib,
                end.mapped_mib);
    // Once the churn is under way, threads that follow reuse what ended ones
    // held: the last nine tenths may not grow the resident set by more than
    // a few spans' worth. (A sanitizer's quarantine and shadow keep freed
    // memory resident on purpose.)
#ifndef CHURN_SANITIZED
    EXPECT_LE(end.resident_mib - settled.resident_mib, 16.0) << "the resident set keeps growing";
#endif
}

} // namespace
