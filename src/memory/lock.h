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

// Backoff before sleeping: attempts after 1, 2, 4, ... 8192 pauses.
constexpr int MEM_SPIN_LIMIT = 8192;

inline void mem_mutex_lock(pthread_mutex_t *mutex) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    for (int pause = 1; pause <= MEM_SPIN_LIMIT; pause *= 2) {
        for (int i = 0; i < pause; ++i) MEM_CPU_RELAX();
        if (pthread_mutex_trylock(mutex) == 0) return;
    }
    pthread_mutex_lock(mutex);
}

// A mutex in one word: 0 free, 1 held, 2 held with a sleeper (or one that may
// be about to sleep). Zero-initialised statically; never destroyed; not
// recursive. Sleepers wait in the kernel on the word (FUTEX_WAIT) and the
// unlock that sees 2 wakes one of them.
struct mem_fast_lock {
    std::atomic<uint32_t> word{0};
};

__attribute__((noinline, cold)) inline void mem_fast_lock_contended(mem_fast_lock *lock) {
    for (int pause = 1; pause <= MEM_SPIN_LIMIT; pause *= 2) {
        for (int i = 0; i < pause; ++i) MEM_CPU_RELAX();
        uint32_t expected = 0;
        if (lock->word.load(std::memory_order_relaxed) == 0 &&
            lock->word.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            return;
    }
    // Marked 2 while anyone may sleep, so that unlock knows to wake; a thread
    // that takes the lock this way keeps the 2, since others may still sleep.
    while (lock->word.exchange(2, std::memory_order_acquire) != 0)
        syscall(SYS_futex, &lock->word, FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

inline void mem_fast_lock_acquire(mem_fast_lock *lock) {
    MEM_TSAN_PRE_LOCK(lock);
    uint32_t expected = 0;
    if (!lock->word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
        mem_fast_lock_contended(lock);
    MEM_TSAN_POST_LOCK(lock);
}

inline void mem_fast_lock_release(mem_fast_lock *lock) {
    MEM_TSAN_PRE_UNLOCK(lock);
    if (lock->word.exchange(0, std::memory_order_release) == 2)
        syscall(SYS_futex, &lock->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    MEM_TSAN_POST_UNLOCK(lock);
}

#endif
