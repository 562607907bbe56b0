// The pooled allocator: ten size classes with bounded LIFO caches, larger
// blocks straight from the system, and every live block recorded by address
// in the registry. Blocks carry no header. Pooled blocks are carved from
// slabs; a block of up to 32 bytes shares a cell with its node.
//
// Locking: mem_lock is innermost. It guards the class caches, the slabs, the
// registry and the registry's spare nodes; while it is held no other lock is
// taken and no caller code runs. It is not recursive: start-up takes and
// drops it before base_malloc/base_free take it for their own work.
#include "allocator.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hot.h"
#include "lock.h"
#include "mokadu/memory.h"
#include "platform.h"
#include "registry.h"
#include "slab.h"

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

// Where each class's blocks are carved: cells for classes 0..2, plain
// blocks for the rest.
constexpr mem_slab slab_of(int32_t block_size) {
    return mem_slab_kind(block_size <= MEM_CELL_MAX_BLOCK ? mem_cell_bytes(block_size) : block_size,
                         true);
}

// Arenas whose threads have ended, and the key whose destructor puts a
// thread's arena there. Guarded by mem_lock.
mem_arena *g_free_arenas = nullptr;
pthread_key_t g_arena_key;
bool g_arena_key_made = false;

constexpr int32_t kLargestClass = 16384;

// Class of a pooled size by the bit length of size - 1 (sizes 1..16384).
constexpr int8_t kClassOfBits[15] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9};
inline int class_of(int32_t size) {
    int bits = size > 1 ? 32 - __builtin_clz(uint32_t(size - 1)) : 0;
    return kClassOfBits[bits];
}

// -1 until start-up has finished, then 1 (stored last, with release order).
// Read by every call before it locks: on a cache line that nothing else
// writes, so that the calls of other threads do not take it away.
struct alignas(64) mem_state_line {
    std::atomic<int32_t> word{-1};
    char pad[64 - sizeof(std::atomic<int32_t>)];
};
mem_state_line mem_state_word;
std::atomic<int32_t> &mem_state = mem_state_word.word;
alignas(64) mem_fast_lock mem_lock;
mem_registry *g_registry = nullptr;

struct lock_guard : mem_fast_guard {
    lock_guard() : mem_fast_guard(&mem_lock, mem_wait::polite, MEM_TSAN_STATIC) {}
};

// A block leaves its slab: the caller's bytes become a heap block to valgrind
// and visible to AddressSanitizer; a cell's node part is the library's.
inline void *carve(int klass) {
    mem_slab *s = mem_slab_here(klass);
    char *piece = s == nullptr ? nullptr : static_cast<char *>(mem_slab_take(*s));
    if (piece == nullptr) return nullptr;
    void *block = piece;
    if (klass < MEM_CELL_CLASSES) {
        block = piece + MEM_CELL_NODE_BYTES;
        MEM_VG_OPEN(piece, MEM_CELL_NODE_BYTES);
        MEM_ASAN_SHOW(piece, MEM_CELL_NODE_BYTES);
    }
    const int32_t size = mem_classes[klass].block_size;
    MEM_VG_BLOCK_OUT(block, size);
    MEM_ASAN_SHOW(block, size);
    return block;
}

// A pooled block goes back to its slab (the pooled form of giving a block
// back to the platform); its bytes are nobody's until carved again.
inline void uncarve(int klass, void *block) {
    mem_slab_give(klass < MEM_CELL_CLASSES ? static_cast<void *>(mem_cell_node(block)) : block);
    MEM_VG_BLOCK_BACK(block);
    MEM_ASAN_HIDE(block, mem_classes[klass].block_size);
}

__attribute__((noinline)) void *malloc_unpooled(int32_t size) {
    if (size < 0 || mem_fault_refuse()) return nullptr;
    void *block = mem_platform_take(std::size_t(size));
    if (block == nullptr) return nullptr;
    int recorded;
    {
        lock_guard guard;
        recorded = mem_registry_insert(g_registry, block, MEM_UNPOOLED);
    }
    if (recorded == BASE_OK) return block;
    mem_platform_give(block);
    return nullptr;
}

// A thread's end: its arena, with the spans it carves from, waits for the
// next thread that carves.
void arena_detach(void *arena) {
    lock_guard guard;
    auto *a = static_cast<mem_arena *>(arena);
    a->next_free = g_free_arenas;
    g_free_arenas = a;
    mem_thread_arena = nullptr;
}

} // namespace

__thread mem_arena *mem_thread_arena __attribute__((tls_model("initial-exec"))) = nullptr;

mem_arena *mem_arena_attach() {
    mem_arena *a = g_free_arenas;
    if (a != nullptr) {
        g_free_arenas = a->next_free;
    } else {
        a = static_cast<mem_arena *>(mem_platform_take(sizeof(mem_arena)));
        if (a == nullptr) return nullptr;
        for (int k = 0; k < MEM_CLASS_COUNT; ++k) a->slab[k] = slab_of(mem_classes[k].block_size);
        a->slab[MEM_SLAB_NODES] = mem_slab_kind(int32_t(sizeof(mem_solo_node)), false);
    }
    a->next_free = nullptr;
    // Without the key (a failure to make it) the arena simply stays with the
    // ended thread's memory.
    if (!g_arena_key_made) g_arena_key_made = pthread_key_create(&g_arena_key, arena_detach) == 0;
    if (g_arena_key_made) pthread_setspecific(g_arena_key, a);
    mem_thread_arena = a;
    return a;
}

int32_t mem_classify(int32_t *size) {
    int32_t s = *size;
    if (s > kLargestClass) {
        // Next multiple of 128 strictly above s; beyond INT32_MAX it cannot be
        // requested, which the caller sees as -1.
        int64_t rounded = int64_t(s) - s % 128 + 128;
        *size = rounded > INT32_MAX ? -1 : int32_t(rounded);
        return MEM_UNPOOLED;
    }
    int klass = class_of(s);
    *size = mem_classes[klass].block_size;
    return klass;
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

extern "C" MOKADU_API MOKADU_HOT void *base_malloc(int32_t size) {
    // One test covers start-up and non-positive sizes; start-up comes first,
    // so that even base_malloc(0) starts the allocator.
    if (__builtin_expect(mem_state.load(std::memory_order_acquire) <= 0 || size < 1, 0)) {
        if (mem_startup() != BASE_OK || size < 1) return nullptr;
    }
    if (size > kLargestClass) {
        mem_classify(&size);
        return malloc_unpooled(size);
    }
    const int klass = class_of(size);
    mem_class &c = mem_classes[klass];
    void *block;
    bool fresh;
    int recorded;
    {
        lock_guard guard;
        if (mem_fault_refuse()) return nullptr;
        if (c.cached > 0) {
            block = c.blocks[--c.cached];
            c.blocks[c.cached] = nullptr;
            fresh = false;
        } else {
            block = carve(klass);
            if (block == nullptr) return nullptr;
            fresh = true;
        }
        if (klass < MEM_CELL_CLASSES) {
            // The node request is counted like any other node's.
            if (mem_fault_refuse()) {
                recorded = BASE_ENOMEM;
            } else {
                mem_node *n = mem_cell_node(block);
                mem_cell_node_init(n, klass);
                recorded = mem_registry_insert_cell(g_registry, n);
            }
        } else {
            recorded = mem_registry_insert(g_registry, block, klass);
        }
        if (__builtin_expect(recorded != BASE_OK, 0)) {
            // Refused: the block goes back to the raw source, not to the cache.
            uncarve(klass, block);
            return nullptr;
        }
    }
    if (!fresh) {
        MEM_ASAN_SHOW(block, c.block_size);
        MEM_VG_KEEP(block, c.block_size); // holds what its last user left
    }
    return block;
}

extern "C" MOKADU_API MOKADU_HOT int base_free(void *pointer_address) {
    if (pointer_address == nullptr) return BASE_OK;
    void **variable = static_cast<void **>(pointer_address);
    if (*variable == nullptr) return BASE_OK;
    if (__builtin_expect(mem_state.load(std::memory_order_acquire) <= 0, 0)) {
        int rc = mem_startup();
        if (rc != BASE_OK) return rc;
    }
    void *block = *variable;
    int32_t klass;
    {
        lock_guard guard;
        if (mem_registry_delete(g_registry, block, &klass) != BASE_OK) return BASE_OK;
        if (klass >= 0) {
            mem_class &c = mem_classes[klass];
            if (c.cached < c.capacity) {
                c.blocks[c.cached++] = block;
                MEM_ASAN_HIDE(block, c.block_size);
                MEM_VG_HIDE(block, c.block_size);
            } else {
                uncarve(klass, block);
            }
            *variable = nullptr;
            return BASE_OK;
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

const mem_node *mem_live_node(const void *block) {
    lock_guard guard;
    return g_registry == nullptr ? nullptr : mem_registry_node(g_registry, block);
}

int32_t mem_class_block_size(int class_index) { return mem_classes[class_index].block_size; }
int32_t mem_class_capacity(int class_index) { return mem_classes[class_index].capacity; }
