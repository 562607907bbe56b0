/* A C library allocation interposer for allocation-failure tests of whole
 * programs: preloaded (LD_PRELOAD=libmokadu_failmalloc.so), it counts every
 * call of malloc, calloc, realloc, reallocarray, posix_memalign,
 * aligned_alloc, memalign, valloc, pvalloc and of anonymous mmap (libstdc++'s
 * operator new and the allocator's raw block source reach these), refuses
 * the chosen one with NULL (MAP_FAILED for mmap) and errno ENOMEM, and hands
 * every other call to glibc (or the kernel, for mmap) unchanged. Calls the C
 * library makes inside itself (its own mmap for large blocks) are not seen.
 *
 * Environment (read once, at the first call):
 *   MOKADU_FAILMALLOC_FAIL=N     refuse the N-th call since start (1-based);
 *                                unset or 0: refuse nothing, only count
 *   MOKADU_FAILMALLOC_PERSIST=1  refuse every call from the N-th on
 *   MOKADU_FAILMALLOC_REPORT=F   at exit, write "calls=C failed=K\n" to file F
 *                                (appended; "-" for standard error): C calls
 *                                counted, K of them refused. Nothing is
 *                                written when the process ends by a signal or
 *                                _exit.
 * realloc(p, 0) is counted but never refused (it frees p).
 *
 * A program that preloads it may also drive it directly (look the functions
 * up with dlsym(RTLD_DEFAULT, ...); they are absent when not preloaded):
 *   void failmalloc_arm(long n, int persist)  count from 0 again and refuse
 *                                the n-th call from now (0: none)
 *   long failmalloc_calls(void)  calls counted since start or the last arm
 *   long failmalloc_failed(void) calls refused since then
 *   long failmalloc_live(void)   blocks handed out and not yet freed, over the
 *                                whole process (a leak check compares two
 *                                readings)
 *   void failmalloc_record(void **table, long capacity)  from now on, store
 *                                the address of every block handed out into
 *                                table (up to capacity); NULL stops recording
 *                                and keeps the table and count as they are,
 *                                so a leak check can then ask which of the
 *                                blocks are still held
 *   long failmalloc_recorded(void) blocks handed out since recording began
 *                                (may pass capacity: only the first are kept)
 *   void failmalloc_record_maps(void **starts, size_t *lengths, long capacity)
 *                                the same for anonymous mappings: from now on,
 *                                store the start and length of each one made;
 *                                NULL stops and keeps the tables as they are
 *   long failmalloc_maps_recorded(void) mappings made since that recording
 *                                began (may pass capacity)
 * Only for plain builds: sanitizer runtimes own malloc themselves. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "countdown.h"

#define FM_API __attribute__((visibility("default")))

/* glibc's own entry points, which the interposed names forward to. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void *__libc_valloc(size_t size);
extern void *__libc_pvalloc(size_t size);
extern void __libc_free(void *block);

static struct fm_countdown fm_count = {.fail_variable = "MOKADU_FAILMALLOC_FAIL",
                                       .persist_variable = "MOKADU_FAILMALLOC_PERSIST"};
static atomic_long fm_live;
static void **_Atomic fm_table;
static atomic_long fm_table_capacity;
static atomic_long fm_table_fill;
static void **_Atomic fm_map_starts;
static size_t *_Atomic fm_map_lengths;
static atomic_long fm_map_capacity;
static atomic_long fm_map_fill;

static int fm_refuse(void) { return fm_countdown_refuse(&fm_count); }

static void fm_note(void *block) {
    void **table = atomic_load_explicit(&fm_table, memory_order_acquire);
    if (table == NULL) return;
    long at = atomic_fetch_add_explicit(&fm_table_fill, 1, memory_order_relaxed);
    if (at < atomic_load_explicit(&fm_table_capacity, memory_order_relaxed)) table[at] = block;
}

static void *fm_counted(void *block) {
    if (block != NULL) {
        atomic_fetch_add_explicit(&fm_live, 1, memory_order_relaxed);
        fm_note(block);
    }
    return block;
}

FM_API void *malloc(size_t size) {
    return fm_refuse() ? NULL : fm_counted(__libc_malloc(size));
}

FM_API void *calloc(size_t count, size_t size) {
    return fm_refuse() ? NULL : fm_counted(__libc_calloc(count, size));
}

FM_API void *realloc(void *block, size_t size) {
    if (block != NULL && size == 0) {
        fm_refuse(); /* counted only: glibc frees the block and returns NULL */
        atomic_fetch_sub_explicit(&fm_live, 1, memory_order_relaxed);
        return __libc_realloc(block, 0);
    }
    if (fm_refuse()) return NULL;
    void *moved = __libc_realloc(block, size);
    if (moved != NULL && block == NULL) atomic_fetch_add_explicit(&fm_live, 1, memory_order_relaxed);
    if (moved != NULL && moved != block) fm_note(moved);
    return moved;
}

FM_API void *reallocarray(void *block, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        fm_refuse();
        errno = ENOMEM;
        return NULL;
    }
    return realloc(block, count * size);
}

FM_API void free(void *block) {
    if (block == NULL) return;
    atomic_fetch_sub_explicit(&fm_live, 1, memory_order_relaxed);
    __libc_free(block);
}

FM_API int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void *) != 0)
        return EINVAL;
    if (fm_refuse()) return ENOMEM;
    void *block = fm_counted(__libc_memalign(alignment, size));
    if (block == NULL) return ENOMEM;
    *out = block;
    return 0;
}

FM_API void *aligned_alloc(size_t alignment, size_t size) {
    return fm_refuse() ? NULL : fm_counted(__libc_memalign(alignment, size));
}

FM_API void *memalign(size_t alignment, size_t size) {
    return fm_refuse() ? NULL : fm_counted(__libc_memalign(alignment, size));
}

FM_API void *valloc(size_t size) {
    return fm_refuse() ? NULL : fm_counted(__libc_valloc(size));
}

FM_API void *pvalloc(size_t size) {
    return fm_refuse() ? NULL : fm_counted(__libc_pvalloc(size));
}

/* Anonymous mappings are memory too; file mappings pass uncounted. The real
 * mapping is made by the system call itself, which is all glibc's mmap does
 * on this platform. */
static void *fm_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0 && fm_refuse()) return MAP_FAILED;
    long mapped = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    if (mapped == -1) return MAP_FAILED; /* errno set by syscall */
    void **starts = atomic_load_explicit(&fm_map_starts, memory_order_acquire);
    if ((flags & MAP_ANONYMOUS) != 0 && starts != NULL) {
        long at = atomic_fetch_add_explicit(&fm_map_fill, 1, memory_order_relaxed);
        if (at < atomic_load_explicit(&fm_map_capacity, memory_order_relaxed)) {
            starts[at] = (void *)mapped;
            atomic_load_explicit(&fm_map_lengths, memory_order_relaxed)[at] = length;
        }
    }
    return (void *)mapped;
}

FM_API void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    return fm_mmap(address, length, protection, flags, fd, offset);
}

FM_API void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    return fm_mmap(address, length, protection, flags, fd, offset);
}

FM_API void failmalloc_arm(long n, int persist) {
    fm_countdown_arm(&fm_count, n, persist);
}

FM_API long failmalloc_calls(void) { return atomic_load(&fm_count.calls); }
FM_API long failmalloc_failed(void) { return atomic_load(&fm_count.refused); }
FM_API long failmalloc_live(void) { return atomic_load(&fm_live); }

FM_API void failmalloc_record(void **table, long capacity) {
    atomic_store(&fm_table, NULL);
    if (table == NULL) return; /* stopped: the count stays readable */
    atomic_store(&fm_table_fill, 0);
    atomic_store(&fm_table_capacity, capacity > 0 ? capacity : 0);
    atomic_store_explicit(&fm_table, table, memory_order_release);
}

FM_API long failmalloc_recorded(void) { return atomic_load(&fm_table_fill); }

FM_API void failmalloc_record_maps(void **starts, size_t *lengths, long capacity) {
    atomic_store(&fm_map_starts, NULL);
    if (starts == NULL || lengths == NULL) return;
    atomic_store(&fm_map_fill, 0);
    atomic_store(&fm_map_capacity, capacity > 0 ? capacity : 0);
    atomic_store(&fm_map_lengths, lengths);
    atomic_store_explicit(&fm_map_starts, starts, memory_order_release);
}

FM_API long failmalloc_maps_recorded(void) { return atomic_load(&fm_map_fill); }

/* The report is formatted by hand and written with write(2): stdio would
 * allocate, and the failure switch may still be set. */
static void fm_put_number(char **at, long value) {
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) *(*at)++ = '-';
    while (n > 0) *(*at)++ = digits[--n];
}

__attribute__((destructor)) static void fm_report(void) {
    const char *path = getenv("MOKADU_FAILMALLOC_REPORT");
    if (path == NULL || path[0] == '\0') return;
    char line[96];
    char *at = line;
    memcpy(at, "calls=", 6);
    at += 6;
    fm_put_number(&at, atomic_load(&fm_count.calls));
    memcpy(at, " failed=", 8);
    at += 8;
    fm_put_number(&at, atomic_load(&fm_count.refused));
    *at++ = '\n';
    int fd = strcmp(path, "-") == 0 ? 2 : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line, (size_t)(at - line));
    (void)written;
    if (fd != 2) close(fd);
}
