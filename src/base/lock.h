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
#include <pthread.h>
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

// The lock: one word, bit 0 set while held, bits 1-15 counting the waiters
// that have waited past the bound (the starving ones), bits 16-31 counting
// releases; taken by one compare-and-swap when free and no waiter starves.
//
// A waiter looks at the word with growing pauses (1, 2, 4, ...
// BASE_SPIN_PAUSE). How it takes a free lock depends on the lock:
//  - prompt (a container's lock, which producers and consumers hand to each
//    other as items pass): at the first free look;
//  - polite (the allocator's lock, where a handover costs far more than the
//    section itself: the registry path, the cache rows and the slab heads
//    must move to the new owner's core): only when nobody has taken and
//    released it during the next BASE_SPIN_GAP pauses (the release count
//    shows it). An owner between two of its own calls comes back sooner and
//    keeps the lock, so threads that all allocate take it in slices.
// After BASE_SPIN_NS of looking (spinning is bounded) the waiter sleeps in
// the kernel on the word (FUTEX_WAIT) until a release wakes it. Unlock wakes
// one sleeper when there are sleepers and none is awake already (`woken`),
// so an owner pays a system call once per wake-up, not on every release.
//
// The bound, for both: a thread that releases the lock and takes it again at
// once wins against a waiter on another core (its next attempt finds the
// word in its own cache; a polite waiter does not even try). So once a
// waiter has waited BASE_WAIT_BOUND_NS, it counts itself in the word; while
// any waiter is counted, a free lock goes only to a counted waiter, which
// takes it and leaves the count in one step. The lock is thus handed to the
// starving waiters in turn until none remains, and no waiter waits much
// longer than the bound plus one slice per starving waiter ahead of it: a
// starving waiter, once served, has a slice of BASE_WAIT_BOUND_NS in which no
// other waiter counts itself and the waiters already counted leave a free
// lock to it, so that it keeps taking the lock on the fast path, and threads
// that all allocate pass the lock in slices, not on every call (each pass
// moves the section's lines to another core). A starving waiter sleeps at most BASE_STARVING_NAP_NS at a time, so
// a wake-up that went to another sleeper cannot leave it waiting.
//
// Not recursive. The allocator's is zero-initialised statically (polite)
// and never destroyed; a container's goes through base_lock_init (prompt)
// and _destroy.
struct base_lock {
    std::atomic<uint32_t> word{0};     // held, starving waiters, releases
    std::atomic<uint32_t> sleepers{0}; // threads in or entering FUTEX_WAIT
    std::atomic<bool> woken{false};    // a woken sleeper has not yet locked or slept again
    bool prompt{false};                // a waiter takes a free lock at the first look
    // When the slice of the last starving waiter served ends, and that
    // waiter (its pthread_t): until then no other waiter counts itself as
    // starving, and a free lock stays that thread's. Written by that waiter.
    std::atomic<long> slice_end{0};
    std::atomic<unsigned long> slice_owner{0};
};

constexpr uint32_t BASE_HELD = 1;
constexpr uint32_t BASE_STARVING_ONE = 2;
constexpr uint32_t BASE_STARVING = 0xfffe;      // the count of starving waiters
constexpr uint32_t BASE_RELEASE_ONE = 1u << 16; // a release, counted above
constexpr int BASE_SPIN_PAUSE = 256;
constexpr int BASE_SPIN_GAP = 64;
constexpr int BASE_STARVING_PAUSE = 16;
// The bound is what a thread that allocates between other work waits at
// most beside threads that do nothing but allocate; the slices it leaves the
// owner are still some hundred sections long.
constexpr long BASE_WAIT_BOUND_NS = 20000;
constexpr long BASE_SPIN_NS = 1000000;
constexpr long BASE_STARVING_SPIN_NS = 5000000;
constexpr long BASE_STARVING_NAP_NS = 50000;

__attribute__((noinline, cold)) inline void base_lock_wake(base_lock *lock) {
    if (lock->woken.exchange(true, std::memory_order_relaxed)) return;
    if (syscall(SYS_futex, &lock->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) <= 0)
        lock->woken.store(false, std::memory_order_relaxed); // nobody was asleep yet
}

inline long base_lock_now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Calls of a slice's owner that may pass before it reads the clock again:
// a clock read costs about as much as an allocator's section, and the owner
// asks on every call while waiters starve. A slice so runs at most this many
// calls past its end.
constexpr int BASE_SLICE_CALLS_PER_CLOCK = 16;
inline thread_local int base_slice_calls_unchecked = 0;

// True while the calling thread's slice runs.
__attribute__((noinline, cold)) inline bool base_lock_in_slice(const base_lock *lock) {
    if (lock->slice_owner.load(std::memory_order_relaxed) != (unsigned long)pthread_self()) return false;
    if (base_slice_calls_unchecked > 0) {
        --base_slice_calls_unchecked;
        return true;
    }
    if (base_lock_now_ns() >= lock->slice_end.load(std::memory_order_relaxed)) return false;
    base_slice_calls_unchecked = BASE_SLICE_CALLS_PER_CLOCK - 1;
    return true;
}

// Takes the lock if it is free and no waiter is starving (or the caller's
// slice runs): one atomic bit set, whose result is tested for the held bit
// alone so that it stays one instruction (a whole-word result would need a
// compare-and-swap loop); the starving count is read after it, from the line
// the bit set has just made ours. A lock taken so from a starving waiter is
// given back at once.
inline bool base_lock_try(base_lock *lock) {
    if (lock->word.fetch_or(BASE_HELD, std::memory_order_acquire) & BASE_HELD) return false;
    const uint32_t now = lock->word.load(std::memory_order_relaxed);
    if (__builtin_expect((now & BASE_STARVING) == 0, 1) || base_lock_in_slice(lock)) return true;
    lock->word.fetch_add(BASE_RELEASE_ONE - BASE_HELD, std::memory_order_seq_cst);
    if (lock->sleepers.load(std::memory_order_seq_cst) != 0) base_lock_wake(lock);
    return false;
}

// One look at a word seen free; true once the lock is taken.
inline bool base_lock_take_free(base_lock *lock, uint32_t w, bool starving) {
    if (starving) { // ours once no other's slice runs: leave the count as we take it, start a slice
        const long now = base_lock_now_ns();
        if (now < lock->slice_end.load(std::memory_order_relaxed) &&
            lock->slice_owner.load(std::memory_order_relaxed) != (unsigned long)pthread_self())
            return false;
        if (!lock->word.compare_exchange_strong(w, (w - BASE_STARVING_ONE) | BASE_HELD,
                                                std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        lock->slice_owner.store((unsigned long)pthread_self(), std::memory_order_relaxed);
        lock->slice_end.store(now + BASE_WAIT_BOUND_NS, std::memory_order_relaxed);
        return true;
    }
    if (w & BASE_STARVING) { // for a starving waiter, unless our slice runs
        return base_lock_in_slice(lock) &&
               lock->word.compare_exchange_strong(w, w | BASE_HELD, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
    }
    if (!lock->prompt) {
        for (int i = 0; i < BASE_SPIN_GAP; ++i) BASE_CPU_RELAX();
        if (lock->word.load(std::memory_order_relaxed) != w) return false; // its owner came back
    }
    return lock->word.compare_exchange_strong(w, w | BASE_HELD, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

__attribute__((noinline, cold)) inline void base_lock_contended(base_lock *lock) {
    const long start = base_lock_now_ns();
    bool starving = false;
    for (int pause = 1;;) {
        const uint32_t w = lock->word.load(std::memory_order_relaxed);
        if ((w & BASE_HELD) == 0 && base_lock_take_free(lock, w, starving)) {
            lock->woken.store(false, std::memory_order_relaxed);
            return;
        }
        for (int i = 0; i < pause; ++i) BASE_CPU_RELAX();
        // A starving waiter looks often: the lock waits for it once free.
        if (pause < (starving ? BASE_STARVING_PAUSE : BASE_SPIN_PAUSE)) {
            pause *= 2;
            continue;
        }
        const long now = base_lock_now_ns(), waited = now - start;
        if (!starving && waited >= BASE_WAIT_BOUND_NS &&
            now >= lock->slice_end.load(std::memory_order_relaxed)) {
            lock->word.fetch_add(BASE_STARVING_ONE, std::memory_order_relaxed);
            starving = true;
        }
        // A starving waiter's turn comes within a few slices: it spins longer.
        if (waited < (starving ? BASE_STARVING_SPIN_NS : BASE_SPIN_NS)) {
            // With more threads than cores, the owner may need this core.
            if (!starving) sched_yield();
            continue;
        }
        // Counted before the word is checked again in FUTEX_WAIT: a release
        // either sees the count or changes the word that the wait compares.
        lock->woken.store(false, std::memory_order_relaxed);
        const uint32_t seen = lock->word.load(std::memory_order_relaxed);
        lock->sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (seen & BASE_HELD) {
            timespec nap{0, BASE_STARVING_NAP_NS};
            syscall(SYS_futex, &lock->word, FUTEX_WAIT_PRIVATE, seen, starving ? &nap : nullptr, nullptr,
                    0);
        }
        lock->sleepers.fetch_sub(1, std::memory_order_relaxed);
        pause = 1;
    }
}


// tsan_flags: 0 for a container's lock, BASE_TSAN_STATIC for the allocator's.
inline void base_lock_acquire(base_lock *lock, unsigned tsan_flags = 0) {
    BASE_TSAN_PRE_LOCK(lock, tsan_flags);
    if (!base_lock_try(lock)) base_lock_contended(lock);
    BASE_TSAN_POST_LOCK(lock, tsan_flags);
}

// Takes the lock only if it is free at once and no waiter starves; true when
// taken.
inline bool base_lock_trylock(base_lock *lock) {
    BASE_TSAN_PRE_LOCK(lock, BASE_TSAN_TRY);
    const bool taken = base_lock_try(lock);
    BASE_TSAN_POST_LOCK(lock, taken ? BASE_TSAN_TRY : BASE_TSAN_TRY_FAILED);
    return taken;
}

// Clears the held bit and counts the release in one addition.
inline void base_lock_release(base_lock *lock) {
    BASE_TSAN_PRE_UNLOCK(lock);
    lock->word.fetch_add(BASE_RELEASE_ONE - BASE_HELD, std::memory_order_seq_cst);
    if (lock->sleepers.load(std::memory_order_seq_cst) != 0) base_lock_wake(lock);
    BASE_TSAN_POST_UNLOCK(lock);
}

// In the child of a fork, by the thread that forked while it held the lock:
// the waiters that the word, `sleepers` and `woken` count were threads of the
// parent, so they are forgotten before the lock is released.
inline void base_lock_release_in_child(base_lock *lock) {
    lock->word.store(lock->word.load(std::memory_order_relaxed) & ~BASE_STARVING,
                     std::memory_order_relaxed);
    lock->sleepers.store(0, std::memory_order_relaxed);
    lock->woken.store(false, std::memory_order_relaxed);
    base_lock_release(lock);
}

inline void base_lock_init(base_lock *lock) {
    lock->word.store(0, std::memory_order_relaxed);
    lock->sleepers.store(0, std::memory_order_relaxed);
    lock->woken.store(false, std::memory_order_relaxed);
    lock->prompt = true;
    lock->slice_end.store(0, std::memory_order_relaxed);
    lock->slice_owner.store(0, std::memory_order_relaxed);
    BASE_TSAN_CREATE(lock);
}

// No thread may hold, wait for or wait on the lock any more.
inline void base_lock_destroy(base_lock *lock) { BASE_TSAN_DESTROY(lock); }

// Holds a lock for one scope: the one way the library takes any of its locks.
struct base_guard {
    explicit base_guard(base_lock *lock, unsigned tsan_flags = 0) : lock_(lock) {
        base_lock_acquire(lock_, tsan_flags);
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
