// The pooled allocator: ten size classes with bounded LIFO caches, larger
// blocks straight from the system, and every live block recorded by address
// in the registry. Blocks carry no header.
//
// Locking: mem_lock is innermost. It guards the class caches, the registry
// and the registry's spare nodes; while it is held no other lock is taken and
// no caller code runs. It is not recursive: start-up takes and drops it
// before base_malloc/base_free take it for their own work.
#include "allocator.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lock.h"
#include "mokadu/memory.h"
#include "platform.h"
#include "registry.h"

#if defined(__SANITIZE_ADDRESS__)
#define MOKADU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOKADU_ASAN 1
#endif
#endif

#ifdef MOKADU_ASAN
#include <sanitizer/asan_interface.h>
// A cached block is poisoned so that a use after base_free is reported even
// though the block never went back to the system.
#define MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MEM_POISON(p, n) ((void)(p), (void)(n))
#define MEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct mem_class {
    int32_t block_size;
    int32_t capacity;
    int32_t cached;
    void **blocks; // stack of free blocks, top at cached - 1
};

mem_class mem_classes[MEM_CLASS_COUNT] = {
    {8, 512, 0, nullptr},   {16, 512, 0, nullptr}, {32, 32, 0, nullptr},
    {64, 16, 0, nullptr},   {128, 8, 0, nullptr},  {256, 4, 0, nullptr},
    {512, 4, 0, nullptr},   {1024, 4, 0, nullptr}, {4096, 4, 0, nullptr},
    {16384, 2, 0, nullptr},
};

constexpr int32_t kLargestClass = 16384;

pthread_mutex_t mem_lock = PTHREAD_MUTEX_INITIALIZER;
// -1 until start-up has finished, then 1 (stored last, with release order).
std::atomic<int32_t> mem_state{-1};
mem_registry *g_registry = nullptr;

struct lock_guard {
    lock_guard() { mem_mutex_lock(&mem_lock); }
    ~lock_guard() { pthread_mutex_unlock(&mem_lock); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

} // namespace

int32_t mem_classify(int32_t *size) {
    int32_t s = *size;
    if (s > kLargestClass) {
        // Next multiple of 128 strictly above s; beyond INT32_MAX it cannot be
        // requested, which the caller sees as -1.
        int64_t rounded = int64_t(s) - s % 128 + 128;
        *size = rounded > INT32_MAX ? -1 : int32_t(rounded);
        return MEM_UNPOOLED;
    }
    int low = 0, high = MEM_CLASS_COUNT - 1;
    int mid = (low + high) / 2;
    for (;;) {
        int32_t bs = mem_classes[mid].block_size;
        if (bs == s) return mid;
        if (bs < s) {
            low = mid + 1;
        } else {
            high = mid;
            if (low >= mid) {
                *size = bs;
                return mid;
            }
        }
        mid = (low + high) / 2;
    }
}

int mem_startup() {
    if (mem_state.load(std::memory_order_acquire) > 0) return BASE_OK;
    lock_guard guard;
    if (mem_state.load(std::memory_order_relaxed) >= 0) return BASE_OK;
    for (auto &c : mem_classes) {
        if (c.blocks != nullptr) continue;
        void *array = mem_fault_refuse() ? nullptr : mem_platform_take(sizeof(void *) * c.capacity);
        if (array == nullptr) {
            std::perror("base_malloc overflow");
            std::exit(-3);
        }
        c.blocks = static_cast<void **>(array);
        for (int32_t i = 0; i < c.capacity; ++i) c.blocks[i] = nullptr;
    }
    if (g_registry == nullptr) {
        g_registry = mem_registry_create();
        if (g_registry == nullptr) return BASE_ENOMEM;
    }
    mem_state.store(1, std::memory_order_release);
    return BASE_OK;
}

extern "C" MOKADU_API void *base_malloc(int32_t size) {
    if (mem_startup() != BASE_OK) return nullptr;
    if (size < 1) return nullptr;
    int32_t klass = mem_classify(&size);
    void *block;
    int recorded;
    if (klass == MEM_UNPOOLED) {
        if (size < 0 || mem_fault_refuse()) return nullptr;
        block = mem_platform_take(std::size_t(size));
        if (block == nullptr) return nullptr;
        lock_guard guard;
        recorded = mem_registry_insert(g_registry, block, MEM_UNPOOLED);
    } else {
        mem_class &c = mem_classes[klass];
        lock_guard guard;
        if (mem_fault_refuse()) return nullptr;
        if (c.cached > 0) {
            block = c.blocks[--c.cached];
            c.blocks[c.cached] = nullptr;
            MEM_UNPOISON(block, c.block_size);
        } else {
            block = mem_platform_take(std::size_t(c.block_size));
            if (block == nullptr) return nullptr;
        }
        recorded = mem_registry_insert(g_registry, block, klass);
    }
    if (recorded == BASE_OK) return block;
    mem_platform_give(block);
    return nullptr;
}

extern "C" MOKADU_API int base_free(void *pointer_address) {
    if (pointer_address == nullptr) return BASE_OK;
    void **variable = static_cast<void **>(pointer_address);
    if (*variable == nullptr) return BASE_OK;
    int rc = mem_startup();
    if (rc != BASE_OK) return rc;
    void *block = *variable;
    {
        lock_guard guard;
        int32_t klass;
        if (mem_registry_delete(g_registry, block, &klass) != BASE_OK) return BASE_OK;
        if (klass >= 0) {
            mem_class &c = mem_classes[klass];
            if (c.cached < c.capacity) {
                MEM_POISON(block, c.block_size);
                c.blocks[c.cached++] = block;
                *variable = nullptr;
                return BASE_OK;
            }
        }
    }
    *variable = nullptr;
    return mem_platform_give(block);
}

extern "C" MOKADU_API int base_test_mem(const void *pointer) {
    lock_guard guard;
    if (g_registry == nullptr) return BASE_ENOTFOUND;
    return mem_registry_find(g_registry, pointer);
}

int32_t mem_live_count() {
    lock_guard guard;
    return g_registry == nullptr ? 0 : g_registry->count;
}

int32_t mem_class_cached(int class_index) {
    lock_guard guard;
    return mem_classes[class_index].cached;
}

int32_t mem_class_block_size(int class_index) { return mem_classes[class_index].block_size; }
int32_t mem_class_capacity(int class_index) { return mem_classes[class_index].capacity; }
