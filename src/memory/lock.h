// Taking short-held locks under contention. mem_mutex_lock serves the list
// locks, ordinary pthread mutexes that others also wait on with condition
// variables; mem_fast_lock is the allocator's own lock, a futex word taken
// inline. Both make a waiter retry for a bounded while, backing off between
// attempts, before it sleeps: the sections they guard last a few hundred
// cycles, so the lock usually passes to a spinning waiter (or stays with its
// owner for its next call) without a sleep or a wake-up in the kernel.
#ifndef MOKADU_SRC_MEMORY_LOCK_H
#define MOKADU_SRC_MEMORY_LOCK_H

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MEM_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define MEM_CPU_RELAX() __asm__ __volatile__("yield")
#else
#define MEM_CPU_RELAX() ((void)0)
#endif

#if defined(__SANITIZE_THREAD__)
#define MOKADU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOKADU_TSAN 1
#endif
#endif

#ifdef MOKADU_TSAN
#include <sanitizer/tsan_interface.h>
// The futex lock is a mutex to ThreadSanitizer: it orders what the sections
// do, and takes part in lock-order (deadlock) detection like any mutex.
#define MEM_TSAN_PRE_LOCK(l) __tsan_mutex_pre_lock((l), __tsan_mutex_linker_init)
#define MEM_TSAN_POST_LOCK(l) __tsan_mutex_post_lock((l), __tsan_mutex_linker_init, 0)
#define MEM_TSAN_PRE_UNLOCK(l) __tsan_mutex_pre_unlock((l), 0)
#define MEM_TSAN_POST_UNLOCK(l) __tsan_mutex_post_unlock((l), 0)
#else
#define MEM_TSAN_PRE_LOCK(l) ((void)0)
#define MEM_TSAN_POST_LOCK(l) ((void)0)
#define MEM_TSAN_PRE_UNLOCK(l) ((void)0)
#define MEM_TSAN_POST_UNLOCK(l) ((void)0)
#endif

// Backoff before sleeping: attempts after 1, 2, 4, ... 8192 pauses (a pause
// is some 10-60 cycles, so about half a millisecond in all).
constexpr int MEM_SPIN_LIMIT = 8192;

inline void mem_mutex_lock(pthread_mutex_t *mutex) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    for (int pause = 1; pause <= MEM_SPIN_LIMIT; pause *= 2) {
        for (int i = 0; i < pause; ++i) MEM_CPU_RELAX();
        if (pthread_mutex_trylock(mutex) == 0) return;
    }
    pthread_mutex_lock(mutex);
}

// The allocator's lock: one word, bit 0 set while held, the bits above
// counting releases; taken by one atomic OR when free. A handover costs far
// more than the lock itself: the new owner's registry path, cache rows and
// slab heads must move to its core. So a waiter first waits politely: it
// looks at the word with growing pauses (then every MEM_POLITE_PAUSE pauses,
// yielding the core in case its owner needs it), and takes a free lock only
// if no one has taken and released it during the next MEM_SPIN_GAP pauses
// (the release count shows it). An owner that is between two of its own
// calls comes back sooner and keeps the lock; one that has gone loses it
// within a few microseconds. After MEM_POLITE_LOOKS looks (some milliseconds)
// the waiter takes the lock at the first free look for a short while, then
// sleeps in the kernel on the word (FUTEX_WAIT); a woken sleeper again takes
// it at the first free look. Unlock wakes one sleeper when there are
// sleepers and none is awake already (`woken`), so an owner pays a system
// call once per wake-up, not on every release. Threads that all allocate
// thus take the lock in slices of milliseconds instead of on every call.
// Zero-initialised statically; never destroyed; not recursive.
struct mem_fast_lock {
    std::atomic<uint32_t> word{0};     // bit 0: held; above: releases so far
    std::atomic<uint32_t> sleepers{0}; // threads in or entering FUTEX_WAIT
    std::atomic<bool> woken{false};    // a woken sleeper has not yet locked or slept again
};

// Polite looks: pauses between them grow to MEM_POLITE_PAUSE (so that a lock
// its owner has left waits at most that long), MEM_POLITE_LOOKS in all.
constexpr int MEM_POLITE_PAUSE = 256;
constexpr int MEM_POLITE_LOOKS = 1024;
constexpr int MEM_SPIN_GAP = 64;
constexpr int MEM_SPIN_EAGER = 256;

inline bool mem_fast_lock_try(mem_fast_lock *lock) {
    return (lock->word.fetch_or(1, std::memory_order_acquire) & 1) == 0;
}

__attribute__((noinline, cold)) inline void mem_fast_lock_contended(mem_fast_lock *lock) {
    for (int look = 0, pause = 1; look < MEM_POLITE_LOOKS; ++look) {
        for (int i = 0; i < pause; ++i) MEM_CPU_RELAX();
        if (pause < MEM_POLITE_PAUSE)
            pause *= 2;
        else
            sched_yield(); // with more threads than cores, the owner may need this core

        uint32_t seen = lock->word.load(std::memory_order_relaxed);
        if (seen & 1) continue;
        // Free: but an owner between two of its calls takes it again within
        // the gap, which the release count shows.
        for (int i = 0; i < MEM_SPIN_GAP; ++i) MEM_CPU_RELAX();
        if (lock->word.compare_exchange_strong(seen, seen | 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            return;
        }
    }
    for (;;) {
        for (int i = 0; i < MEM_SPIN_EAGER; ++i) {
            if ((lock->word.load(std::memory_order_relaxed) & 1) == 0 && mem_fast_lock_try(lock)) {
                lock->woken.store(false, std::memory_order_relaxed);
                return;
            }
            MEM_CPU_RELAX();
        }
        // Counted before the word is checked again in FUTEX_WAIT: a release
        // either sees the count or changes the word that the wait compares.
        lock->woken.store(false, std::memory_order_relaxed);
        uint32_t held = lock->word.load(std::memory_order_relaxed);
        lock->sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (held & 1) syscall(SYS_futex, &lock->word, FUTEX_WAIT_PRIVATE, held, nullptr, nullptr, 0);
        lock->sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

__attribute__((noinline, cold)) inline void mem_fast_lock_wake(mem_fast_lock *lock) {
    if (lock->woken.exchange(true, std::memory_order_relaxed)) return;
    if (syscall(SYS_futex, &lock->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) <= 0)
        lock->woken.store(false, std::memory_order_relaxed); // nobody was asleep yet
}

inline void mem_fast_lock_acquire(mem_fast_lock *lock) {
    MEM_TSAN_PRE_LOCK(lock);
    if (!mem_fast_lock_try(lock)) mem_fast_lock_contended(lock);
    MEM_TSAN_POST_LOCK(lock);
}

// Clears the held bit and counts the release in one addition.
inline void mem_fast_lock_release(mem_fast_lock *lock) {
    MEM_TSAN_PRE_UNLOCK(lock);
    lock->word.fetch_add(1, std::memory_order_seq_cst);
    if (lock->sleepers.load(std::memory_order_seq_cst) != 0) mem_fast_lock_wake(lock);
    MEM_TSAN_POST_UNLOCK(lock);
}

#endif
