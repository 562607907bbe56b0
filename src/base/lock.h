// The library's mutex, base_lock: a futex word taken inline, for the
// allocator's lock and the lock of each tree, record header, queue and
// stack; and base_guard, the one way the library holds any of them for a
// scope. A waiter retries for a bounded while, backing off between attempts,
// before it sleeps: the sections it guards last a few hundred cycles, so the
// lock usually passes to a spinning waiter (or stays with its owner for its
// next call) without a sleep or a wake-up in the kernel. base_wait and
// base_wake let a lock's owner wait for a change that another owner makes, as
// a condition variable does.
#ifndef MOKADU_SRC_BASE_LOCK_H
#define MOKADU_SRC_BASE_LOCK_H

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BASE_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define BASE_CPU_RELAX() __asm__ __volatile__("yield")
#else
#define BASE_CPU_RELAX() ((void)0)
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
// The allocator's lock is static (linker-initialised); a container's lock is
// created and destroyed with its container, so that a use after destroy is
// reported too.
constexpr unsigned BASE_TSAN_STATIC = __tsan_mutex_linker_init;
#define BASE_TSAN_CREATE(l) __tsan_mutex_create((l), 0)
#define BASE_TSAN_DESTROY(l) __tsan_mutex_destroy((l), 0)
constexpr unsigned BASE_TSAN_TRY = __tsan_mutex_try_lock;
constexpr unsigned BASE_TSAN_TRY_FAILED = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
#define BASE_TSAN_PRE_LOCK(l, f) __tsan_mutex_pre_lock((l), (f))
#define BASE_TSAN_POST_LOCK(l, f) __tsan_mutex_post_lock((l), (f), 0)
#define BASE_TSAN_PRE_UNLOCK(l) __tsan_mutex_pre_unlock((l), 0)
#define BASE_TSAN_POST_UNLOCK(l) __tsan_mutex_post_unlock((l), 0)
#else
constexpr unsigned BASE_TSAN_STATIC = 1;
constexpr unsigned BASE_TSAN_TRY = 0;
constexpr unsigned BASE_TSAN_TRY_FAILED = 0;
#define BASE_TSAN_CREATE(l) ((void)(l))
#define BASE_TSAN_DESTROY(l) ((void)(l))
#define BASE_TSAN_PRE_LOCK(l, f) ((void)(f))
#define BASE_TSAN_POST_LOCK(l, f) ((void)(f))
#define BASE_TSAN_PRE_UNLOCK(l) ((void)0)
#define BASE_TSAN_POST_UNLOCK(l) ((void)0)
#endif

// The lock: one word, bit 0 set while held, the bits above counting
// releases; taken by one atomic OR when free. A waiter waits in one of two
// ways (base_lock_style), then sleeps in the kernel on the word (FUTEX_WAIT).
//
// Polite, for the allocator's lock, where a handover costs far more than the
// lock itself (the new owner's registry path, cache rows and slab heads must
// move to its core): the waiter looks at the word with growing pauses (then
// every BASE_POLITE_PAUSE pauses, yielding the core in case its owner needs
// it), and takes a free lock only if no one has taken and released it during
// the next BASE_SPIN_GAP pauses (the release count shows it). An owner that
// is between two of its own calls comes back sooner and keeps the lock; one
// that has gone loses it within a few microseconds. After BASE_POLITE_LOOKS
// looks (some milliseconds) the waiter takes the lock at the first free look
// for a short while, then sleeps. Threads that all allocate thus take the
// lock in slices of milliseconds instead of on every call.
//
// Backoff, for a container's lock, which producers and consumers hand to each
// other as items pass: the waiter takes the lock at the first free look,
// looking after 1, 2, 4, ... BASE_BACKOFF_LIMIT pauses (about half a
// millisecond in all), then at every look for a short while, then sleeps.
//
// A woken sleeper takes the lock at the first free look. Unlock wakes one
// sleeper when there are sleepers and none is awake already (`woken`), so an
// owner pays a system call once per wake-up, not on every release.
// Not recursive. The allocator's is zero-initialised statically and never
// destroyed; a container's goes through base_lock_init and _destroy.
struct base_lock {
    std::atomic<uint32_t> word{0};     // bit 0: held; above: releases so far
    std::atomic<uint32_t> sleepers{0}; // threads in or entering FUTEX_WAIT
    std::atomic<bool> woken{false};    // a woken sleeper has not yet locked or slept again
};

// Polite looks: pauses between them grow to BASE_POLITE_PAUSE (so that a lock
// its owner has left waits at most that long), BASE_POLITE_LOOKS in all.
constexpr int BASE_POLITE_PAUSE = 256;
constexpr int BASE_POLITE_LOOKS = 1024;
constexpr int BASE_SPIN_GAP = 64;
constexpr int BASE_SPIN_EAGER = 256;
constexpr int BASE_BACKOFF_LIMIT = 8192;

enum class base_lock_style { polite, backoff };

inline bool base_lock_try(base_lock *lock) {
    return (lock->word.fetch_or(1, std::memory_order_acquire) & 1) == 0;
}

// Backoff's looks; true once the lock is taken.
inline bool base_lock_backoff(base_lock *lock) {
    for (int pause = 1; pause <= BASE_BACKOFF_LIMIT; pause *= 2) {
        for (int i = 0; i < pause; ++i) BASE_CPU_RELAX();
        if ((lock->word.load(std::memory_order_relaxed) & 1) == 0 && base_lock_try(lock)) return true;
    }
    return false;
}

// Polite looks; true once the lock is taken.
inline bool base_lock_polite(base_lock *lock) {
    for (int look = 0, pause = 1; look < BASE_POLITE_LOOKS; ++look) {
        for (int i = 0; i < pause; ++i) BASE_CPU_RELAX();
        if (pause < BASE_POLITE_PAUSE)
            pause *= 2;
        else
            sched_yield(); // with more threads than cores, the owner may need this core

        uint32_t seen = lock->word.load(std::memory_order_relaxed);
        if (seen & 1) continue;
        // Free: but an owner between two of its calls takes it again within
        // the gap, which the release count shows.
        for (int i = 0; i < BASE_SPIN_GAP; ++i) BASE_CPU_RELAX();
        if (lock->word.compare_exchange_strong(seen, seen | 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

__attribute__((noinline, cold)) inline void base_lock_contended(base_lock *lock,
                                                                base_lock_style wait) {
    if (wait == base_lock_style::backoff ? base_lock_backoff(lock) : base_lock_polite(lock)) return;
    for (;;) {
        for (int i = 0; i < BASE_SPIN_EAGER; ++i) {
            if ((lock->word.load(std::memory_order_relaxed) & 1) == 0 && base_lock_try(lock)) {
                lock->woken.store(false, std::memory_order_relaxed);
                return;
            }
            BASE_CPU_RELAX();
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

__attribute__((noinline, cold)) inline void base_lock_wake(base_lock *lock) {
    if (lock->woken.exchange(true, std::memory_order_relaxed)) return;
    if (syscall(SYS_futex, &lock->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) <= 0)
        lock->woken.store(false, std::memory_order_relaxed); // nobody was asleep yet
}

// The defaults are a container's; the allocator passes base_lock_style::polite
// and BASE_TSAN_STATIC.
inline void base_lock_acquire(base_lock *lock, base_lock_style wait = base_lock_style::backoff,
                              unsigned tsan_flags = 0) {
    BASE_TSAN_PRE_LOCK(lock, tsan_flags);
    if (!base_lock_try(lock)) base_lock_contended(lock, wait);
    BASE_TSAN_POST_LOCK(lock, tsan_flags);
}

// Takes the lock only if it is free at once; true when taken.
inline bool base_lock_trylock(base_lock *lock) {
    BASE_TSAN_PRE_LOCK(lock, BASE_TSAN_TRY);
    const bool taken = base_lock_try(lock);
    BASE_TSAN_POST_LOCK(lock, taken ? BASE_TSAN_TRY : BASE_TSAN_TRY_FAILED);
    return taken;
}

// Clears the held bit and counts the release in one addition.
inline void base_lock_release(base_lock *lock) {
    BASE_TSAN_PRE_UNLOCK(lock);
    lock->word.fetch_add(1, std::memory_order_seq_cst);
    if (lock->sleepers.load(std::memory_order_seq_cst) != 0) base_lock_wake(lock);
    BASE_TSAN_POST_UNLOCK(lock);
}

inline void base_lock_init(base_lock *lock) {
    lock->word.store(0, std::memory_order_relaxed);
    lock->sleepers.store(0, std::memory_order_relaxed);
    lock->woken.store(false, std::memory_order_relaxed);
    BASE_TSAN_CREATE(lock);
}

// No thread may hold, wait for or wait on the lock any more.
inline void base_lock_destroy(base_lock *lock) { BASE_TSAN_DESTROY(lock); }

// Holds a lock for one scope (a container's, unless told otherwise).
struct base_guard {
    explicit base_guard(base_lock *lock, base_lock_style wait = base_lock_style::backoff,
                        unsigned tsan_flags = 0)
        : lock_(lock) {
        base_lock_acquire(lock_, wait, tsan_flags);
    }
    ~base_guard() { base_lock_release(lock_); }
    base_guard(const base_guard &) = delete;
    base_guard &operator=(const base_guard &) = delete;

  private:
    base_lock *lock_;
};

// Waiting for a change, in the manner of a condition variable: a counter
// that each wake-up advances. With `lock` held, base_wait releases it,
// sleeps until base_wake advances `seq` (or until `deadline`, an absolute
// CLOCK_MONOTONIC time, when not null) and takes the lock again; it returns
// false only when the deadline passed. It may also return early (a signal, a
// wake-up meant for another waiter), so the caller tests its condition again.
// A wake-up cannot be lost: the counter is read while the lock is held, and
// a wake made after the release changes the counter that FUTEX_WAIT checks.
inline bool base_wait(base_lock *lock, std::atomic<uint32_t> *seq, const timespec *deadline) {
    const uint32_t seen = seq->load(std::memory_order_relaxed);
    base_lock_release(lock);
    const long rc = syscall(SYS_futex, seq, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
    const bool timed_out = rc != 0 && errno == ETIMEDOUT;
    base_lock_acquire(lock);
    return !timed_out;
}

// With the lock held: wakes one thread in base_wait on seq.
inline void base_wake(std::atomic<uint32_t> *seq) {
    seq->fetch_add(1, std::memory_order_relaxed);
    syscall(SYS_futex, seq, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#endif
