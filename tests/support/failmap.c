/* An interposer that refuses the memory a program's allocator gets from the
 * system: preloaded (LD_PRELOAD=libmokadu_failmap.so), it counts every
 * anonymous mmap (and mmap64) and refuses the chosen one with MAP_FAILED and
 * errno ENOMEM; file mappings pass uncounted. A program may also name the
 * code whose malloc-family calls count too (malloc, calloc, realloc,
 * aligned_alloc, memalign, posix_memalign), by the call's return address:
 * the library's own raw block source then meets the same refusals, while the
 * program's and the C library's own calls pass. Calls the C library makes
 * inside itself (its mmap for large blocks, thread stacks) are not seen.
 *
 * Environment (read once, at the first call): MOKADU_FAILMAP_FAIL=N refuses
 * the N-th counted call since start (0 or unset: count only), and
 * MOKADU_FAILMAP_PERSIST=1 every one from the N-th on.
 *
 * Controls, looked up with dlsym(RTLD_DEFAULT, ...) (absent when not
 * preloaded):
 *   void failmap_arm(long n, int persist)  count from 0 again; refuse the
 *                             n-th counted call from now (0: none), or with
 *                             persist every one from the n-th on
 *   long failmap_calls(void)  counted since start or the last arm
 *   long failmap_refused(void) of them refused
 *   void failmap_count_from(const void *low, const void *high)  malloc-family
 *                             calls returning into [low, high) count as well
 *                             (low == high: none)
 *   void failmap_record(void **starts, size_t *lengths, long capacity)
 *                             from now on store the start and length of each
 *                             anonymous mapping made and of each counted
 *                             malloc-family block (length 0) handed out;
 *                             NULL stops and keeps the tables as they are
 *   long failmap_recorded(void) entries since recording began (may pass
 *                             capacity: only the first are kept)
 *   long failmap_held(void)   blocks the named code took through the malloc
 *                             family and has not given back through free or
 *                             realloc, since start (a raw block it lost
 *                             stays counted here)
 * Only for plain builds: sanitizer runtimes own malloc and mmap. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "countdown.h"

#define FM_API __attribute__((visibility("default")))

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *block);

static struct fm_countdown fm_count = {.fail_variable = "MOKADU_FAILMAP_FAIL",
                                       .persist_variable = "MOKADU_FAILMAP_PERSIST"};
static atomic_uintptr_t fm_low, fm_high;
static void **_Atomic fm_starts;
static size_t *_Atomic fm_lengths;
static atomic_long fm_capacity;
static atomic_long fm_fill;
static atomic_long fm_held;

static int fm_refuse(void) { return fm_countdown_refuse(&fm_count); }

static void fm_note(void *start, size_t length) {
    void **starts = atomic_load_explicit(&fm_starts, memory_order_acquire);
    if (starts == NULL || start == NULL) return;
    long at = atomic_fetch_add_explicit(&fm_fill, 1, memory_order_relaxed);
    if (at < atomic_load_explicit(&fm_capacity, memory_order_relaxed)) {
        starts[at] = start;
        atomic_load_explicit(&fm_lengths, memory_order_relaxed)[at] = length;
    }
}

static int fm_counted_caller(void *caller) {
    uintptr_t at = (uintptr_t)caller;
    return at >= atomic_load_explicit(&fm_low, memory_order_relaxed) &&
           at < atomic_load_explicit(&fm_high, memory_order_relaxed);
}

/* A malloc-family call from the named code: refused, or handed to glibc and
 * noted. Other callers go to glibc untouched. */
#define FM_FORWARD(call)                                                                           \
    do {                                                                                           \
        if (!fm_counted_caller(__builtin_return_address(0))) return call;                          \
        if (fm_refuse()) return NULL;                                                              \
        void *block = call;                                                                        \
        if (block != NULL) atomic_fetch_add_explicit(&fm_held, 1, memory_order_relaxed);           \
        fm_note(block, 0);                                                                         \
        return block;                                                                              \
    } while (0)

FM_API void *malloc(size_t size) { FM_FORWARD(__libc_malloc(size)); }
FM_API void *calloc(size_t count, size_t size) { FM_FORWARD(__libc_calloc(count, size)); }
FM_API void *aligned_alloc(size_t alignment, size_t size) { FM_FORWARD(__libc_memalign(alignment, size)); }
FM_API void *memalign(size_t alignment, size_t size) { FM_FORWARD(__libc_memalign(alignment, size)); }

FM_API void free(void *block) {
    if (block != NULL && fm_counted_caller(__builtin_return_address(0)))
        atomic_fetch_sub_explicit(&fm_held, 1, memory_order_relaxed);
    __libc_free(block);
}

/* realloc(p, 0) frees p and is never refused. */
FM_API void *realloc(void *block, size_t size) {
    if (!fm_counted_caller(__builtin_return_address(0))) return __libc_realloc(block, size);
    if (block != NULL && size == 0) {
        atomic_fetch_sub_explicit(&fm_held, 1, memory_order_relaxed);
        return __libc_realloc(block, size);
    }
    if (fm_refuse()) return NULL;
    void *moved = __libc_realloc(block, size);
    if (moved != NULL && block == NULL) atomic_fetch_add_explicit(&fm_held, 1, memory_order_relaxed);
    if (moved != block) fm_note(moved, 0);
    return moved;
}

FM_API int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void *) != 0)
        return EINVAL;
    const int counted = fm_counted_caller(__builtin_return_address(0));
    if (counted && fm_refuse()) return ENOMEM;
    void *block = __libc_memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    if (counted) {
        atomic_fetch_add_explicit(&fm_held, 1, memory_order_relaxed);
        fm_note(block, 0);
    }
    *out = block;
    return 0;
}

/* The mapping itself is the system call, which is all glibc's mmap does on
 * this platform. */
static void *fm_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    const int anonymous = (flags & MAP_ANONYMOUS) != 0;
    if (anonymous && fm_refuse()) return MAP_FAILED;
    long mapped = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    if (mapped == -1) return MAP_FAILED; /* errno set by syscall */
    if (anonymous) fm_note((void *)mapped, length);
    return (void *)mapped;
}

FM_API void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    return fm_mmap(address, length, protection, flags, fd, offset);
}

FM_API void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    return fm_mmap(address, length, protection, flags, fd, offset);
}

FM_API void failmap_arm(long n, int persist) {
    fm_countdown_arm(&fm_count, n, persist);
}

FM_API long failmap_calls(void) { return atomic_load(&fm_count.calls); }
FM_API long failmap_refused(void) { return atomic_load(&fm_count.refused); }

FM_API void failmap_count_from(const void *low, const void *high) {
    atomic_store(&fm_high, 0);
    atomic_store(&fm_low, (uintptr_t)low);
    atomic_store(&fm_high, (uintptr_t)high);
}

FM_API void failmap_record(void **starts, size_t *lengths, long capacity) {
    atomic_store(&fm_starts, NULL);
    if (starts == NULL || lengths == NULL) return;
    atomic_store(&fm_fill, 0);
    atomic_store(&fm_capacity, capacity > 0 ? capacity : 0);
    atomic_store(&fm_lengths, lengths);
    atomic_store_explicit(&fm_starts, starts, memory_order_release);
}

FM_API long failmap_recorded(void) { return atomic_load(&fm_fill); }
FM_API long failmap_held(void) { return atomic_load(&fm_held); }
