// The library's mutex, mem_fast_lock: a futex word taken inline, for the
// allocator's lock and the lock of each tree, record header, queue and
// stack. A waiter retries for
// a bounded while, backing off between attempts, before it sleeps: the
// sections it guards last a few hundred cycles, so the lock usually passes to
// a spinning waiter (or stays with its owner for its next call) without a
// sleep or a wake-up in the kernel. mem_fast_wait and mem_fast_wake let a
// lock's owner wait for a change that another owner makes, as a condition
// variable does.
#ifndef MOKADU_SRC_MEMORY_LOCK_H
#define MOKADU_SRC_MEMORY_LOCK_H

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
// The allocator's lock is static (linker-initialised); a container's lock is
// created and destroyed with its container, so that a use after destroy is
// reported too.
constexpr unsigned MEM_TSAN_STATIC = __tsan_mutex_linker_init;
#define MEM_TSAN_CREATE(l) __tsan_mutex_create((l), 0)
#define MEM_TSAN_DESTROY(l) __tsan_mutex_destroy((l), 0)
constexpr unsigned MEM_TSAN_TRY = __tsan_mutex_try_lock;
constexpr unsigned MEM_TSAN_TRY_FAILED = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
#define MEM_TSAN_PRE_LOCK(l, f) __tsan_mutex_pre_lock((l), (f))
#define MEM_TSAN_POST_LOCK(l, f) __tsan_mutex_post_lock((l), (f), 0)
#define MEM_TSAN_PRE_UNLOCK(l) __tsan_mutex_pre_unlock((l), 0)
#define MEM_TSAN_POST_UNLOCK(l) __tsan_mutex_post_unlock((l), 0)
#else
constexpr unsigned MEM_TSAN_STATIC = 1;
constexpr unsigned MEM_TSAN_TRY = 0;
constexpr unsigned MEM_TSAN_TRY_FAILED = 0;
#define MEM_TSAN_CREATE(l) ((void)(l))
#define MEM_TSAN_DESTROY(l) ((void)(l))
#define MEM_TSAN_PRE_LOCK(l, f) ((void)(f))
#define MEM_TSAN_POST_LOCK(l, f) ((void)(f))
#define MEM_TSAN_PRE_UNLOCK(l) ((void)0)
#define MEM_TSAN_POST_UNLOCK(l) ((void)0)
#endif

// The lock: one word, bit 0 set while held, the bits above counting
// releases; taken by one atomic OR when free. A waiter waits in one of two
// ways (mem_wait), then sleeps in the kernel on the word (FUTEX_WAIT).
//
// Polite, for the allocator's lock, where a handover costs far more than the
// lock itself (the new owner's registry path, cache rows and slab heads must
// move to its core): the waiter looks at the word with growing pauses (then
// every MEM_POLITE_PAUSE pauses, yielding the core in case its owner needs
// it), and takes a free lock only if no one has taken and released it during
// the next MEM_SPIN_GAP pauses (the release count shows it). An owner that
// is between two of its own calls comes back sooner and keeps the lock; one
// that has gone loses it within a few microseconds. After MEM_POLITE_LOOKS
// looks (some milliseconds) the waiter takes the lock at the first free look
// for a short while, then sleeps. Threads that all allocate thus take the
// lock in slices of milliseconds instead of on every call.
//
// Backoff, for a container's lock, which producers and consumers hand to each
// other as items pass: the waiter takes the lock at the first free look,
// looking after 1, 2, 4, ... MEM_BACKOFF_LIMIT pauses (about half a
// millisecond in all), then at every look for a short while, then sleeps.
//
// A woken sleeper takes the lock at the first free look. Unlock wakes one
// sleeper when there are sleepers and none is awake already (`woken`), so an
// owner pays a system call once per wake-up, not on every release.
// Not recursive. The allocator's is zero-initialised statically and never
// destroyed; a container's goes through mem_fast_lock_init and _destroy.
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
constexpr int MEM_BACKOFF_LIMIT = 8192;

enum class mem_wait { polite, backoff };

inline bool mem_fast_lock_try(mem_fast_lock *lock) {
    return (lock->word.fetch_or(1, std::memory_order_acquire) & 1) == 0;
}

// Backoff's looks; true once the lock is taken.
inline bool mem_fast_lock_backoff(mem_fast_lock *lock) {
    for (int pause = 1; pause <= MEM_BACKOFF_LIMIT; pause *= 2) {
        for (int i = 0; i < pause; ++i) MEM_CPU_RELAX();
        if ((lock->word.load(std::memory_order_relaxed) & 1) == 0 && mem_fast_lock_try(lock)) return true;
    }
    return false;
}

// Polite looks; true once the lock is taken.
inline bool mem_fast_lock_polite(mem_fast_lock *lock) {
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
            return true;
        }
    }
    return false;
}

__attribute__((noinline, cold)) inline void mem_fast_lock_contended(mem_fast_lock *lock,
                                                                    mem_wait wait) {
    if (wait == mem_wait::backoff ? mem_fast_lock_backoff(lock) : mem_fast_lock_polite(lock)) return;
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

// The defaults are a container's; the allocator passes mem_wait::polite and
// MEM_TSAN_STATIC.
inline void mem_fast_lock_acquire(mem_fast_lock *lock, mem_wait wait = mem_wait::backoff,
                                  unsigned tsan_flags = 0) {
    MEM_TSAN_PRE_LOCK(lock, tsan_flags);
    if (!mem_fast_lock_try(lock)) mem_fast_lock_contended(lock, wait);
    MEM_TSAN_POST_LOCK(lock, tsan_flags);
}

// Takes the lock only if it is free at once; true when taken.
inline bool mem_fast_lock_trylock(mem_fast_lock *lock) {
    MEM_TSAN_PRE_LOCK(lock, MEM_TSAN_TRY);
    const bool taken = mem_fast_lock_try(lock);
    MEM_TSAN_POST_LOCK(lock, taken ? MEM_TSAN_TRY : MEM_TSAN_TRY_FAILED);
    return taken;
}

// Clears the held bit and counts the release in one addition.
inline void mem_fast_lock_release(mem_fast_lock *lock) {
    MEM_TSAN_PRE_UNLOCK(lock);
    lock->word.fetch_add(1, std::memory_order_seq_cst);
    if (lock->sleepers.load(std::memory_order_seq_cst) != 0) mem_fast_lock_wake(lock);
    MEM_TSAN_POST_UNLOCK(lock);
}

inline void mem_fast_lock_init(mem_fast_lock *lock) {
    lock->word.store(0, std::memory_order_relaxed);
    lock->sleepers.store(0, std::memory_order_relaxed);
    lock->woken.store(false, std::memory_order_relaxed);
    MEM_TSAN_CREATE(lock);
}

// No thread may hold, wait for or wait on the lock any more.
inline void mem_fast_lock_destroy(mem_fast_lock *lock) { MEM_TSAN_DESTROY(lock); }

// Holds a lock for one scope (a container's, unless told otherwise).
struct mem_fast_guard {
    explicit mem_fast_guard(mem_fast_lock *lock, mem_wait wait = mem_wait::backoff,
                            unsigned tsan_flags = 0)
        : lock_(lock) {
        mem_fast_lock_acquire(lock_, wait, tsan_flags);
    }
    ~mem_fast_guard() { mem_fast_lock_release(lock_); }
    mem_fast_guard(const mem_fast_guard &) = delete;
    mem_fast_guard &operator=(const mem_fast_guard &) = delete;

  private:
    mem_fast_lock *lock_;
};

// Waiting for a change, in the manner of a condition variable: a counter
// that each wake-up advances. With `lock` held, mem_fast_wait releases it,
// sleeps until mem_fast_wake advances `seq` (or until `deadline`, an absolute
// CLOCK_MONOTONIC time, when not null) and takes the lock again; it returns
// false only when the deadline passed. It may also return early (a signal, a
// wake-up meant for another waiter), so the caller tests its condition again.
// A wake-up cannot be lost: the counter is read while the lock is held, and
// a wake made after the release changes the counter that FUTEX_WAIT checks.
inline bool mem_fast_wait(mem_fast_lock *lock, std::atomic<uint32_t> *seq, const timespec *deadline) {
    const uint32_t seen = seq->load(std::memory_order_relaxed);
    mem_fast_lock_release(lock);
    const long rc = syscall(SYS_futex, seq, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
    const bool timed_out = rc != 0 && errno == ETIMEDOUT;
    mem_fast_lock_acquire(lock);
    return !timed_out;
}

// With the lock held: wakes one thread in mem_fast_wait on seq.
inline void mem_fast_wake(std::atomic<uint32_t> *seq) {
    seq->fetch_add(1, std::memory_order_relaxed);
    syscall(SYS_futex, seq, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#endif
