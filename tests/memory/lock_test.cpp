// The library's lock on its own: mutual exclusion under heavy contention,
// and no lost wake-up when holders keep it long enough for waiters to sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "memory/lock.h"

namespace {

// Threads take the lock many times, some holding it long enough (a sleep)
// that the others go through every stage of either way of waiting: polite
// looks or backoff, eager spinning and sleeping in the kernel. A plain
// counter and an "inside" flag, both guarded only by the lock, show exclusion
// (ThreadSanitizer checks the ordering); the run ending at all shows that no
// sleeper was left unwoken.
class LockConcurrency : public testing::TestWithParam<mem_wait> {};

TEST_P(LockConcurrency, contended_lock_excludes_and_wakes_every_sleeper) {
    static mem_fast_lock locks[2];
    const mem_wait wait = GetParam();
    mem_fast_lock &lock = locks[wait == mem_wait::polite ? 0 : 1];
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    long counter = 0;
    bool inside = false;
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t, wait] {
            for (int i = 0; i < kRounds; ++i) {
                mem_fast_lock_acquire(&lock, wait, MEM_TSAN_STATIC);
                if (inside) ++overlaps;
                inside = true;
                ++counter;
                if ((i + t) % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside = false;
                mem_fast_lock_release(&lock);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_EQ(lock.word.load() & 1, 0u);
    EXPECT_EQ(lock.sleepers.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(waits, LockConcurrency, testing::Values(mem_wait::polite, mem_wait::backoff),
                         [](const testing::TestParamInfo<mem_wait> &info) {
                             return info.param == mem_wait::polite ? "polite" : "backoff";
                         });

} // namespace
