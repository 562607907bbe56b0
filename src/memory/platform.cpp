// The raw block source (the C library's malloc and free, and anonymous
// mappings for slabs) and the fault switch that tests use to make it refuse.
#include "memory/platform.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// 0: off. Otherwise requests are counted and `g_target` decides which are
// refused.
std::atomic<int> mem_fault_armed{0};

namespace {
std::atomic<long> g_count{0};
std::atomic<long> g_target{0};   // request number to refuse (0: none)
std::atomic<bool> g_from{false}; // refuse every request from g_target on
} // namespace

void *mem_platform_take(std::size_t size) { return std::malloc(size); }

int mem_platform_give(void *block) {
    std::free(block);
    return 0;
}

// Twice the size is mapped and everything outside the aligned span in it is
// unmapped again: one mapping per span, whatever address the system picks.
void *mem_platform_map(std::size_t size) {
    void *m = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t aligned = (start + size - 1) & ~std::uintptr_t(size - 1);
    // A failed unmap (the system's limit on mappings) only leaves unused
    // address space mapped.
    if (aligned > start) munmap(m, aligned - start);
    munmap(reinterpret_cast<void *>(aligned + size), start + size - aligned);
    return reinterpret_cast<void *>(aligned);
}

void mem_platform_unmap(void *span, std::size_t size) {
    if (munmap(span, size) != 0) madvise(span, size, MADV_DONTNEED);
}

void *mem_platform_map_huge(std::size_t size) {
    void *m = mem_platform_map(size);
#ifdef MADV_HUGEPAGE
    // Only advice: a system without huge pages leaves the span in small ones.
    if (m != nullptr) madvise(m, size, MADV_HUGEPAGE);
#endif
    return m;
}

bool mem_fault_refuse_counted() {
    long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    long target = g_target.load(std::memory_order_relaxed);
    if (target == 0) return false;
    bool refuse = g_from.load(std::memory_order_relaxed) ? n >= target : n == target;
    if (refuse) errno = ENOMEM; // as a refusing malloc would leave it
    return refuse;
}

static void arm(long n, bool from) {
    g_count.store(0);
    g_from.store(from);
    g_target.store(n > 0 ? n : 0);
    mem_fault_armed.store(1);
}

void mem_fault_fail_nth(long n) { arm(n, false); }
void mem_fault_fail_from(long n) { arm(n, true); }
long mem_fault_count() { return g_count.load(); }
void mem_fault_reset_count() { arm(0, false); }
