/* libmokadu: the pooled allocator behind every structure of the library.
 * Requests of 1..16384 bytes come from ten size classes (8, 16, 32, 64, 128,
 * 256, 512, 1024, 4096, 16384 bytes) with small LIFO caches of free blocks;
 * larger requests go straight to the system. Every live block is recorded by
 * address, so releasing a pointer the allocator does not hold is harmless.
 * Blocks are never cleared. The allocator starts itself on first use and is
 * never torn down. All three functions are safe to call from any thread.
 *
 * Start-up, on the first base_malloc (any size) or the first base_free of a
 * non-NULL pointer, takes eleven blocks from the C library: the ten class
 * caches' pointer arrays, in class order, then the registry's record. A
 * refused cache array ends the process: "base_malloc overflow" and the error
 * text go to standard error through perror, then exit(-3) (status 253 to a
 * shell; atexit handlers run). Nothing returns NULL for it. A refused
 * registry record is not fatal: that call fails (base_malloc NULL, base_free
 * BASE_ENOMEM) and the next one tries again. */
#ifndef MOKADU_MEMORY_H
#define MOKADU_MEMORY_H

#include <stdint.h>
#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a block of at least size bytes (exactly the class size for pooled
 * requests), aligned to 16 bytes, owned by the caller until base_free.
 * Returns NULL when size < 1, when the system or the registry refuses, or
 * when the rounded size of a large request would exceed INT32_MAX. Even a
 * refused call starts the allocator, and a first call whose start-up cannot
 * get a cache array ends the process instead of returning (see the top of
 * this header). */
MOKADU_API void *base_malloc(int32_t size);

/* Takes the ADDRESS of the caller's pointer variable. When the variable names
 * a live block, the block is taken back, the variable set to NULL and
 * BASE_OK returned. A NULL address, a NULL variable, or a pointer that is not
 * the start of a live block (never allocated, already freed, interior) give
 * BASE_OK and change nothing, the variable included. BASE_ENOMEM when the
 * allocator could not start (the variable keeps its value). */
MOKADU_API int base_free(void *pointer_address);

/* BASE_OK when pointer is exactly the start of a live block, BASE_ENOTFOUND
 * otherwise (interior pointers, freed blocks, NULL, before any allocation).
 * Does not start the allocator. */
MOKADU_API int base_test_mem(const void *pointer);

#ifdef __cplusplus
}
#endif

#endif
