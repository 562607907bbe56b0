// The raw block source under the allocator, and its test-only fault switch.
// Porting or instrumenting the library's memory touches only this pair of
// files. Nothing here is exported from the shared library.
#ifndef MOKADU_SRC_MEMORY_PLATFORM_H
#define MOKADU_SRC_MEMORY_PLATFORM_H

#include <cstddef>

// A fixed (non-moving) block of size bytes from the system, or null.
void *mem_platform_take(std::size_t size);
// Gives a block back; the release status, 0 (the C library cannot fail).
int mem_platform_give(void *block);

// Fault switch. Every block request the allocator serves (a base_malloc
// block, pooled from a cache or not; a registry node, recycled or not; the
// registry record; a class array) first asks mem_fault_refuse(). When the
// countdown set by mem_fault_fail_nth reaches the request, it is refused as if
// the system had no memory and the cache were empty.
bool mem_fault_refuse();

// Test interface (tests link the library's objects directly):
// refuse the n-th request from now (n >= 1) and only that one; 0 disarms.
void mem_fault_fail_nth(long n);
// Refuse every request from the n-th from now on (n >= 1); 0 disarms.
void mem_fault_fail_from(long n);
// Requests counted since the last call of mem_fault_reset_count.
long mem_fault_count();
void mem_fault_reset_count();

#endif
