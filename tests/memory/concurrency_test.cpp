// Eight threads allocate, fill, check and free blocks of every class and
// above the pools at once; every block must stay its owner's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/memory.h"

namespace {

struct Held {
    unsigned char *block;
    int32_t size;
    unsigned char tag;
};

// First byte that does not hold the tag, or size when all do.
int32_t first_mismatch(const Held &h) {
    for (int32_t i = 0; i < h.size; ++i)
        if (h.block[i] != h.tag) return i;
    return h.size;
}

TEST(Concurrency, threads_never_share_or_lose_blocks) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    constexpr std::size_t kKeep = 24; // blocks each thread holds at once
    const int32_t sizes[] = {1, 12, 30, 60, 100, 200, 500, 1000, 3000, 10000, 16384, 16385, 40000};

    const int32_t live = mem_live_count();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) * 7919u + 1u);
            std::vector<Held> held;
            auto release = [&](std::size_t i) {
                Held h = held[i];
                if (first_mismatch(h) != h.size) ++failures;
                if (base_test_mem(h.block) != BASE_OK) ++failures;
                void *v = h.block;
                if (base_free(&v) != BASE_OK || v != nullptr) ++failures;
                held[i] = held.back();
                held.pop_back();
            };
            for (int round = 0; round < kRounds; ++round) {
                int32_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
                auto *p = static_cast<unsigned char *>(base_malloc(size));
                if (p == nullptr) {
                    ++failures;
                    continue;
                }
                // Owner thread in the high bits, a per-round counter below.
                unsigned char tag = static_cast<unsigned char>((t << 5) | (round & 31));
                std::memset(p, tag, std::size_t(size));
                held.push_back({p, size, tag});
                if (held.size() > kKeep) release(rng() % held.size());
            }
            while (!held.empty()) release(held.size() - 1);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mem_live_count(), live);
    for (int k = 0; k < MEM_CLASS_COUNT; ++k) EXPECT_LE(mem_class_cached(k), mem_class_capacity(k));
}

} // namespace
