// Arenas: the common slabs, each thread's own, and the list of the arenas
// whose threads have ended. Everything here runs under mem_lock.
#include "memory/slab.h"

#include <pthread.h>

namespace {

// Where each class's blocks are carved: cells for classes 0..2, plain
// blocks for the rest.
constexpr mem_slab slab_of(int32_t block_size, bool common) {
    return mem_slab_kind(block_size <= MEM_CELL_MAX_BLOCK ? mem_cell_bytes(block_size) : block_size,
                         true, common);
}

// Slabs with no span yet, for every kind.
constexpr mem_arena empty_slabs(bool common) {
    mem_arena a{};
    for (int k = 0; k < MEM_CLASS_COUNT; ++k) a.slab[k] = slab_of(MEM_CLASS_SIZES[k], common);
    a.slab[MEM_SLAB_NODES] = mem_slab_kind(MEM_SOLO_NODE_BYTES, false, common);
    return a;
}
// The slabs every thread carves from until a kind becomes its own;
// constant-initialised, so nothing runs at load.
mem_arena g_common = empty_slabs(true);

// An arena is a piece of the common slab of the smallest class above the
// cells that holds it, never given back: a thread's first request makes no
// call to the C library (whose first call on a thread would set up an arena
// of its own, reserving far more than this one).
constexpr int arena_class() {
    int k = MEM_CELL_CLASSES;
    while (MEM_CLASS_SIZES[k] < int32_t(sizeof(mem_arena))) ++k;
    return k;
}

// Arenas whose threads have ended, and the key whose destructor puts a
// thread's arena there.
mem_arena *g_free_arenas = nullptr;
pthread_key_t g_arena_key;
bool g_arena_key_made = false;

} // namespace

#if MOKADU_VALGRIND_MARKS && __has_include(<valgrind/memcheck.h>)
std::atomic<int> mem_valgrind_state{-1};

int mem_valgrind_ask() {
    const int state = RUNNING_ON_VALGRIND ? 1 : 0;
    mem_valgrind_state.store(state, std::memory_order_relaxed);
    return state;
}
#endif

mem_span *mem_free_spans = nullptr;
int32_t mem_free_span_count = 0;
char *mem_reserve_span = nullptr;
__thread mem_span *mem_spans_leaving __attribute__((tls_model("initial-exec"))) = nullptr;

void mem_spans_give_back() {
    while (mem_spans_leaving != nullptr) {
        mem_span *sp = mem_spans_leaving;
        mem_spans_leaving = sp->next;
        // Whatever code maps these addresses next finds them unmarked.
        MEM_ASAN_SHOW(sp, MEM_SLAB_BYTES);
        mem_platform_unmap(sp, MEM_SLAB_BYTES);
    }
}

__thread mem_arena *mem_thread_arena __attribute__((tls_model("initial-exec"))) = nullptr;

void mem_arenas_start(void (*thread_end)(void *arena)) {
    if (!g_arena_key_made) g_arena_key_made = pthread_key_create(&g_arena_key, thread_end) == 0;
}

mem_arena *mem_arena_attach() {
    mem_arena *a = g_free_arenas;
    if (a != nullptr) {
        g_free_arenas = a->next_free;
    } else {
        a = static_cast<mem_arena *>(mem_slab_take(g_common.slab[arena_class()]));
        if (a == nullptr) return nullptr;
        MEM_ASAN_SHOW(a, sizeof(mem_arena));
        MEM_VG_OPEN(a, sizeof(mem_arena));
        *a = empty_slabs(false);
    }
    a->next_free = nullptr;
    a->attached = true;
    if (g_arena_key_made) pthread_setspecific(g_arena_key, a);
    mem_thread_arena = a;
    return a;
}

mem_slab *mem_slab_unowned(mem_arena *a, int kind) {
    mem_slab &common = g_common.slab[kind];
    if (!MOKADU_THREAD_ARENAS) return &common;
    const int64_t carved = a->carved[kind] += common.size;
    const bool first = !a->ahead && carved >= MEM_OWN_AFTER;
    if (!first && carved < int64_t(MEM_SLAB_BYTES)) return &common;
    a->ahead = a->ahead || carved < int64_t(MEM_SLAB_BYTES);
    a->own |= uint32_t{1} << kind;
    return &a->slab[kind];
}

void mem_arena_detach(mem_arena *a) {
    a->attached = false;
    a->next_free = g_free_arenas;
    g_free_arenas = a;
    mem_thread_arena = nullptr;
}
