// The raw block source under the allocator, and its test-only fault switch.
// Porting or instrumenting the library's memory touches only this pair of
// files (and slab.h, which carves the spans taken here). Nothing here is
// exported from the shared library.
#ifndef MOKADU_SRC_MEMORY_PLATFORM_H
#define MOKADU_SRC_MEMORY_PLATFORM_H

#include <atomic>
#include <cstddef>

// A fixed (non-moving) block of size bytes from the system, or null: blocks
// above the pools, the class arrays and the registry's spare-node stack.
void *mem_platform_take(std::size_t size);
// Gives a block back; the release status, 0 (the C library cannot fail).
int mem_platform_give(void *block);

// A span of size bytes (a power of two, at least a page) for slabs, aligned
// to its size, or null.
void *mem_platform_map(std::size_t size);
// Gives a span (or any whole part of one) back to the system: unmapped, or,
// where the system refuses to unmap (its limit on mappings), emptied of its
// pages (MADV_DONTNEED) and left as unused address space. Its memory is no
// longer resident either way; nothing may touch it afterwards.
void mem_platform_unmap(void *span, std::size_t size);
// As mem_platform_map, and the system is asked to back the span with huge
// pages (where it offers them, as on Linux with transparent huge pages).
void *mem_platform_map_huge(std::size_t size);

// Fault switch. Every block request the allocator serves (a base_malloc
// block, pooled from a cache or not; a registry node, recycled, beside its
// block or not; the registry's spare-node stack; a class array) first asks
// mem_fault_refuse(). When the countdown set by mem_fault_fail_nth reaches the
// request, it is refused as if the system had no memory and the cache were
// empty. While no test has armed it, a request pays one relaxed load.
extern std::atomic<int> mem_fault_armed;
bool mem_fault_refuse_counted();
inline bool mem_fault_refuse() {
    return __builtin_expect(mem_fault_armed.load(std::memory_order_relaxed) != 0, 0) &&
           mem_fault_refuse_counted();
}

// Test interface (tests link the library's objects directly):
// refuse the n-th request from now (n >= 1) and only that one; 0 disarms.
void mem_fault_fail_nth(long n);
// Refuse every request from the n-th from now on (n >= 1); 0 disarms.
void mem_fault_fail_from(long n);
// Requests counted since the last call of mem_fault_reset_count.
long mem_fault_count();
void mem_fault_reset_count();

#endif
