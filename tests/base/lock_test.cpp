// The library's lock on its own: mutual exclusion under heavy contention,
// and no lost wake-up when holders keep it long enough for waiters to sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/lock.h"

namespace {

// Threads take the lock many times, some holding it long enough (a sleep)
// that the others go through every stage of either way of waiting: polite
// looks or backoff, eager spinning and sleeping in the kernel. A plain
// counter and an "inside" flag, both guarded only by the lock, show exclusion
// (ThreadSanitizer checks the ordering); the run ending at all shows that no
// sleeper was left unwoken.
class LockConcurrency : public testing::TestWithParam<base_lock_style> {};

TEST_P(LockConcurrency, contended_lock_excludes_and_wakes_every_sleeper) {
    static base_lock locks[2];
    const base_lock_style wait = GetParam();
    base_lock &lock = locks[wait == base_lock_style::polite ? 0 : 1];
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    long counter = 0;
    bool inside = false;
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t, wait] {
            for (int i = 0; i < kRounds; ++i) {
                base_lock_acquire(&lock, wait, BASE_TSAN_STATIC);
                if (inside) ++overlaps;
                inside = true;
                ++counter;
                if ((i + t) % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside = false;
                base_lock_release(&lock);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_EQ(lock.word.load() & 1, 0u);
    EXPECT_EQ(lock.sleepers.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(waits, LockConcurrency, testing::Values(base_lock_style::polite, base_lock_style::backoff),
                         [](const testing::TestParamInfo<base_lock_style> &info) {
                             return info.param == base_lock_style::polite ? "polite" : "backoff";
                         });

} // namespace
