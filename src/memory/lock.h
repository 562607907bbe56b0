// Taking a short-held mutex under contention. A waiter first retries the
// lock for a bounded while, backing off between attempts, and only then
// sleeps in pthread_mutex_lock. Sections guarded this way last a few hundred
// cycles, so the lock usually passes to a spinning waiter without a sleep or
// a wake-up in the kernel; with sleeping waiters, throughput would collapse
// as threads are added. The mutex itself is an ordinary default one.
#ifndef MOKADU_SRC_MEMORY_LOCK_H
#define MOKADU_SRC_MEMORY_LOCK_H

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MEM_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define MEM_CPU_RELAX() __asm__ __volatile__("yield")
#else
#define MEM_CPU_RELAX() ((void)0)
#endif

inline void mem_mutex_lock(pthread_mutex_t *mutex) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    for (int pause = 1; pause <= 8192; pause *= 2) {
        for (int i = 0; i < pause; ++i) MEM_CPU_RELAX();
        if (pthread_mutex_trylock(mutex) == 0) return;
    }
    pthread_mutex_lock(mutex);
}

#endif
