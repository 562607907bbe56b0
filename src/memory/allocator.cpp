// The pooled allocator: ten size classes with bounded LIFO caches, larger
// blocks straight from the system, and every live block recorded by address
// in the registry. Blocks carry no header. Pooled blocks are carved from
// slabs; a block of up to 32 bytes shares a cell with its node.
//
// Locking: mem_lock is innermost. It guards the class caches, the slabs, the
// registry and the registry's spare nodes; while it is held no other lock is
// taken and no caller code runs. It is not recursive: start-up takes and
// drops it before base_malloc/base_free take it for their own work.
#include "memory/allocator.h"


#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/hot.h"
#include "base/lock.h"
#include "mokadu/memory.h"
#include "memory/platform.h"
#include "memory/registry.h"
#include "memory/slab.h"

namespace {

// A cached block, with the arena of the thread that gave it back (null when
// that thread never carved): a block another thread has just freed sits in
// that thread's core, so while that thread lives, a thread that has a piece
// of its own at hand carves that instead (base_malloc), and the block waits
// for its own thread.
struct mem_cached {
    void *block;
    const mem_arena *by;
};

struct mem_class {
    int32_t block_size;
    int32_t capacity;
    int32_t admits;     // capacity, or 0 from a trim until the class next carves
    int32_t cached;
    mem_cached *blocks; // stack of free blocks, top at cached - 1
};

mem_class mem_classes[MEM_CLASS_COUNT] = {
    {MEM_CLASS_SIZES[0], 512, 512, 0, nullptr}, {MEM_CLASS_SIZES[1], 512, 512, 0, nullptr},
    {MEM_CLASS_SIZES[2], 32, 32, 0, nullptr},  {MEM_CLASS_SIZES[3], 16, 16, 0, nullptr},
    {MEM_CLASS_SIZES[4], 8, 8, 0, nullptr},   {MEM_CLASS_SIZES[5], 4, 4, 0, nullptr},
    {MEM_CLASS_SIZES[6], 4, 4, 0, nullptr},   {MEM_CLASS_SIZES[7], 4, 4, 0, nullptr},
    {MEM_CLASS_SIZES[8], 4, 4, 0, nullptr},   {MEM_CLASS_SIZES[9], 2, 2, 0, nullptr},
};

constexpr int32_t kLargestClass = MEM_CLASS_SIZES[MEM_CLASS_COUNT - 1];

// Class of a pooled size by the bit length of size - 1 (sizes 1..16384).
constexpr int8_t kClassOfBits[15] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9};
inline int class_of(int32_t size) {
    int bits = size > 1 ? 32 - __builtin_clz(uint32_t(size - 1)) : 0;
    return kClassOfBits[bits];
}

// -1 until start-up has finished, then 1 (stored last, with release order).
// Both this line and the lock's are constant-initialised: no initialiser runs
// at load, so a call made before this file's initialisers finds them set.
// Read by every call before it locks: on a cache line that nothing else
// writes, so that the calls of other threads do not take it away.
struct alignas(64) mem_state_line {
    std::atomic<int32_t> word{-1};
    char pad[64 - sizeof(std::atomic<int32_t>)]{};
};
mem_state_line mem_state_word;
std::atomic<int32_t> &mem_state = mem_state_word.word;
// The line that a handover moves first: the lock word, with the registry's
// record (its root and count, which every call reads and writes) and the
// registry's address beside it, so that taking the lock brings them along.
struct alignas(64) mem_shared_line {
    base_lock lock;
    mem_registry registry{}; // in use once start-up has the spare-node stack
    mem_registry *live = nullptr; // &registry from then on
};
static_assert(sizeof(mem_shared_line) == 64, "the lock and the registry's record share one line");
mem_shared_line g_shared;
base_lock &mem_lock = g_shared.lock;
mem_registry *const &g_registry = g_shared.live;

// mem_lock held for one scope (held guard;); once it is released, the spans
// that the section left for the system go back to it.
struct held {
    held() { base_lock_acquire(&mem_lock, BASE_TSAN_STATIC); }
    ~held() {
        base_lock_release(&mem_lock);
        if (__builtin_expect(mem_spans_leaving != nullptr, 0)) mem_spans_give_back();
    }
    held(const held &) = delete;
    held &operator=(const held &) = delete;
};

__attribute__((noinline)) void *malloc_unpooled(int32_t size) {
    if (size < 0 || mem_fault_refuse()) return nullptr;
    void *block = mem_platform_take(std::size_t(size));
    if (block == nullptr) return nullptr;
    int recorded;
    {
        held guard;
        recorded = mem_registry_insert(g_registry, block, MEM_UNPOOLED);
    }
    if (recorded == BASE_OK) return block;
    mem_platform_give(block);
    return nullptr;
}

// A span given back to the system is a sign of memory no longer used: the
// blocks that the caches and the spare nodes keep would each hold a span of
// their own resident (a tree torn down in key order leaves every cache row
// in another span), so they go back to their spans too, and the caches take
// no block until their class (or the node source) carves again: the rest of
// a teardown goes straight to the spans. Under mem_lock.
__attribute__((noinline, cold)) void trim_caches() {
    for (int klass = 0; klass < MEM_CLASS_COUNT; ++klass) {
        mem_class &c = mem_classes[klass];
        c.admits = 0;
        while (c.cached > 0) {
            void *block = c.blocks[--c.cached].block;
            c.blocks[c.cached] = mem_cached{nullptr, nullptr};
            mem_block_uncarve(klass, block);
        }
    }
    mem_node_trim();
}

// fork: the forking thread holds mem_lock across the fork, so the child's
// copy of everything mem_lock guards (caches, slabs, arenas, registry) is
// between two sections, never inside one; the parent releases it, the child
// releases it with the parent's waiters forgotten. A container lock held by
// another thread at the fork stays held in the child, as with any mutex.
void before_fork() { base_lock_acquire(&mem_lock, BASE_TSAN_STATIC); }
void after_fork_parent() { base_lock_release(&mem_lock); }
void after_fork_child() { base_lock_release_in_child(&mem_lock); }
bool g_fork_handlers = false;

// Registered when the library is loaded, before any thread can be inside an
// allocation; start-up tries again if the system refused here.
__attribute__((constructor)) void register_fork_handlers() {
    g_fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
}

// A thread's end: its arena waits for the next thread that carves.
void arena_detach(void *arena) {
    held guard;
    mem_arena_detach(static_cast<mem_arena *>(arena));
}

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
    int klass = class_of(s);
    *size = mem_classes[klass].block_size;
    return klass;
}

int mem_startup() {
    if (mem_state.load(std::memory_order_acquire) > 0) return BASE_OK;
    held guard;
    if (mem_state.load(std::memory_order_relaxed) >= 0) return BASE_OK;
    for (auto &c : mem_classes) {
        if (c.blocks != nullptr) continue;
        void *array = mem_fault_refuse() ? nullptr : mem_platform_take(sizeof(mem_cached) * c.capacity);
        if (array == nullptr) {
            std::perror("base_malloc overflow");
            std::exit(-3);
        }
        c.blocks = static_cast<mem_cached *>(array);
        for (int32_t i = 0; i < c.capacity; ++i) c.blocks[i] = mem_cached{nullptr, nullptr};
    }
    mem_arenas_start(arena_detach);
    if (!g_fork_handlers) // refused at load: tried again here, as a child forked without them may find the lock held
        g_fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    if (g_shared.live == nullptr) { // the registry: its spare-node stack is its one request
        if (!mem_node_store_start()) return BASE_ENOMEM;
        mem_registry_init(&g_shared.registry);
        g_shared.live = &g_shared.registry;
    }
    mem_state.store(1, std::memory_order_release);
    return BASE_OK;
}

// The allocation pair is flattened: the registry's insertion and removal
// and the slab's steps compile into each, which would otherwise call them.
extern "C" MOKADU_API MOKADU_HOT __attribute__((flatten)) void *base_malloc(int32_t size) {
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
        held guard;
        if (mem_fault_refuse()) return nullptr;
        // The cache's top, unless another live thread gave that block back
        // and this thread's own slab has a free piece at hand: then the
        // piece is carved (no request to the system, as a cache hit makes
        // none), and the block waits for its own thread. A block just freed
        // on another core would bring that core's lines along, and a
        // thread's structure built from another's blocks shares lines with
        // it from then on. A single thread's reuse stays last in, first out,
        // and a block whose thread has ended serves whoever asks.
        const mem_arena *here = mem_thread_arena;
        const mem_arena *by = c.cached > 0 ? c.blocks[c.cached - 1].by : nullptr;
        const bool foreign = here != nullptr && by != nullptr && by != here && by->attached;
        if (c.cached > 0 && !(foreign && here->slab[klass].partial != nullptr)) {
            block = c.blocks[--c.cached].block;
            c.blocks[c.cached] = mem_cached{nullptr, nullptr};
            fresh = false;
        } else {
            block = mem_block_carve(klass);
            if (block == nullptr) return nullptr;
            c.admits = c.capacity;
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
            mem_block_uncarve(klass, block);
            return nullptr;
        }
    }
    if (!fresh) {
        MEM_ASAN_SHOW(block, c.block_size);
        MEM_VG_KEEP(block, c.block_size); // holds what its last user left
    }
    return block;
}

extern "C" MOKADU_API MOKADU_HOT __attribute__((flatten)) int base_free(void *pointer_address) {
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
        held guard;
        if (mem_registry_delete(g_registry, block, &klass) != BASE_OK) return BASE_OK;
        if (klass >= 0) {
            mem_class &c = mem_classes[klass];
            if (c.cached < c.admits) {
                c.blocks[c.cached++] = mem_cached{block, mem_thread_arena};
                MEM_ASAN_HIDE(block, c.block_size);
                MEM_VG_HIDE(block, c.block_size);
            } else {
                mem_block_uncarve(klass, block);
            }
            if (__builtin_expect(mem_spans_leaving != nullptr, 0)) trim_caches();
            *variable = nullptr;
            return BASE_OK;
        }
    }
    *variable = nullptr;
    return mem_platform_give(block);
}

extern "C" MOKADU_API int base_test_mem(const void *pointer) {
    held guard;
    if (g_registry == nullptr) return BASE_ENOTFOUND;
    return mem_registry_find(g_registry, pointer);
}

int32_t mem_live_count() {
    held guard;
    return g_registry == nullptr ? 0 : g_registry->count;
}

int32_t mem_class_cached(int class_index) {
    held guard;
    return mem_classes[class_index].cached;
}

const mem_node *mem_live_node(const void *block) {
    held guard;
    return g_registry == nullptr ? nullptr : mem_registry_node(g_registry, block);
}

int32_t mem_class_block_size(int class_index) { return mem_classes[class_index].block_size; }
int32_t mem_class_capacity(int class_index) { return mem_classes[class_index].capacity; }
