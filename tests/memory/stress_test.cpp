// Sixteen threads allocate blocks of every class border and above the pools,
// fill them, and pass them to one another through shared slots, so blocks
// are often released by a thread other than the one that took them. Every
// block must arrive whole and test live until its release, and
// the live-block count must return to where it started.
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

constexpr int kThreads = 16;
constexpr int kRounds = 2500;
constexpr int kSlots = 64;

// Sizes on both sides of every class border, the smallest request, and
// three unpooled sizes.
std::vector<int32_t> stress_sizes() {
    std::vector<int32_t> sizes{1};
    for (int k = 0; k < MEM_CLASS_COUNT; ++k) {
        int32_t b = mem_class_block_size(k);
        sizes.push_back(b);
        sizes.push_back(b - 1);
        if (k + 1 < MEM_CLASS_COUNT) sizes.push_back(b + 1);
    }
    for (int32_t s : {16385, 16512, 70000}) sizes.push_back(s);
    return sizes;
}

// A block is filled with the index of its size in the table, so whoever
// holds it can tell how long it is and whether it is whole.
void fill(void *block, const std::vector<int32_t> &sizes, uint8_t index) {
    std::memset(block, index, std::size_t(sizes[index]));
}

bool whole(const void *block, const std::vector<int32_t> &sizes) {
    const auto *p = static_cast<const uint8_t *>(block);
    if (p[0] >= sizes.size()) return false;
    for (int32_t i = 1; i < sizes[p[0]]; ++i)
        if (p[i] != p[0]) return false;
    return true;
}

TEST(MemoryStress, sixteen_threads_passing_blocks_of_every_class_lose_none) {
    const std::vector<int32_t> sizes = stress_sizes();
    const int32_t live = mem_live_count();
    std::atomic<void *> slots[kSlots];
    for (auto &s : slots) s.store(nullptr);
    std::atomic<long> broken{0}, passed{0};

    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            std::mt19937 rng(unsigned(id) * 2654435761u + 3u);
            std::vector<void *> own; // this thread's blocks, kept a while
            auto release = [&](void *p) {
                if (!whole(p, sizes) || base_test_mem(p) != BASE_OK) ++broken;
                void *v = p;
                if (base_free(&v) != BASE_OK || v != nullptr) ++broken;
            };
            for (int round = 0; round < kRounds; ++round) {
                const auto index = uint8_t(rng() % sizes.size());
                void *p = base_malloc(sizes[index]);
                if (p == nullptr) {
                    ++broken;
                    continue;
                }
                fill(p, sizes, index);
                switch (rng() % 3) {
                case 0: { // hand it over; release whatever was waiting there
                    void *prev = slots[rng() % kSlots].exchange(p);
                    ++passed;
                    if (prev != nullptr) release(prev);
                    break;
                }
                case 1:
                    release(p);
                    break;
                default:
                    own.push_back(p);
                    if (own.size() > 16) {
                        std::size_t i = rng() % own.size();
                        release(own[i]);
                        own[i] = own.back();
                        own.pop_back();
                    }
                }
            }
            for (void *p : own) release(p);
        });
    }
    for (std::thread &t : threads) t.join();
    for (auto &s : slots) {
        void *p = s.exchange(nullptr);
        if (p == nullptr) continue;
        if (!whole(p, sizes)) ++broken;
        void *v = p;
        EXPECT_EQ(base_free(&v), BASE_OK);
    }
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(passed.load(), 0);
    EXPECT_EQ(mem_live_count(), live);
    for (int k = 0; k < MEM_CLASS_COUNT; ++k) EXPECT_LE(mem_class_cached(k), mem_class_capacity(k)) << k;
}

} // namespace
