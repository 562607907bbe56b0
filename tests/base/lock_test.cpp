// The library's lock on its own: mutual exclusion under heavy contention,
// and no lost wake-up when holders keep it long enough for waiters to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/lock.h"

namespace {

// Threads take the lock many times, some holding it long enough (a sleep of
// twice the wait bound) that the others go through every stage of waiting:
// looks, sleeping in the kernel, and counting themselves as starving, so that
// the lock is handed to them in turn. A plain counter and an "inside" flag,
// both guarded only by the lock, show exclusion (ThreadSanitizer checks the
// ordering); the run ending at all shows that no sleeper was left unwoken,
// and the word at the end that every starving waiter left the count.
TEST(LockConcurrency, contended_lock_excludes_and_wakes_every_sleeper) {
    static base_lock lock;
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    long counter = 0;
    bool inside = false;
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                base_lock_acquire(&lock, BASE_TSAN_STATIC);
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
    EXPECT_EQ(lock.word.load() & (BASE_HELD | BASE_STARVING), 0u);
    EXPECT_EQ(lock.sleepers.load(), 0u);
}

// A starving waiter is served before a thread that only just asked: a thread
// that keeps releasing and taking the lock again makes the waiter count
// itself as starving once it has waited past the bound; from then on trylock
// refuses the free lock, and it goes to the starving waiter.
TEST(LockConcurrency, a_starving_waiter_is_handed_the_lock_first) {
    static base_lock lock;
    base_lock_acquire(&lock, BASE_TSAN_STATIC);
    std::atomic<bool> served{false};
    std::thread waiter([&] {
        base_lock_acquire(&lock, BASE_TSAN_STATIC);
        served = true;
        base_lock_release(&lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Released and taken again at once, as a thread that loops on the lock
    // does, until the waiter has counted itself as starving (or been served).
    while ((lock.word.load() & BASE_STARVING) == 0 && !served.load()) {
        base_lock_release(&lock);
        base_lock_acquire(&lock, BASE_TSAN_STATIC);
    }
    base_lock_release(&lock);
    // Until the waiter has taken and left it, the lock is not for us.
    while (!served.load()) {
        if (base_lock_trylock(&lock)) {
            EXPECT_TRUE(served.load()) << "a newcomer took the lock from a starving waiter";
            base_lock_release(&lock);
            break;
        }
    }
    waiter.join();
    EXPECT_EQ(lock.word.load() & (BASE_HELD | BASE_STARVING), 0u);
}

} // namespace
