// Slabs: pooled blocks and registry nodes carved from large spans of the raw
// source, each kind with a list of pieces given back, and the marks that tell
// AddressSanitizer and valgrind which carved bytes a caller may touch. Each
// thread carves from an arena of its own, so that one thread's blocks sit
// together in address order (and in the registry); an arena passes to another
// thread when its thread ends. All of it runs under mem_lock (the
// allocator's lock), like the registry.
#ifndef MOKADU_SRC_MEMORY_SLAB_H
#define MOKADU_SRC_MEMORY_SLAB_H

#include <cstddef>
#include <cstdint>

#include "platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define MOKADU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOKADU_ASAN 1
#endif
#endif

#ifdef MOKADU_ASAN
#include <sanitizer/asan_interface.h>
#define MEM_ASAN_HIDE(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MEM_ASAN_SHOW(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MEM_ASAN_HIDE(p, n) ((void)(p), (void)(n))
#define MEM_ASAN_SHOW(p, n) ((void)(p), (void)(n))
#endif

// valgrind sees a carved block as a heap block of its own from the moment it
// leaves its slab until it goes back (VALGRIND_MALLOCLIKE/FREELIKE), and its
// bytes as inaccessible while it waits in a class cache. Outside valgrind
// each client request is a handful of register instructions; without
// valgrind's header (package valgrind) the marks compile to nothing.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define MEM_VG_BLOCK_OUT(p, n) VALGRIND_MALLOCLIKE_BLOCK((p), (n), 0, 0)
#define MEM_VG_BLOCK_BACK(p) VALGRIND_FREELIKE_BLOCK((p), 0)
#define MEM_VG_HIDE(p, n) VALGRIND_MAKE_MEM_NOACCESS((p), (n))
#define MEM_VG_KEEP(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#define MEM_VG_OPEN(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#else
#define MEM_VG_BLOCK_OUT(p, n) ((void)(p), (void)(n))
#define MEM_VG_BLOCK_BACK(p) ((void)(p))
#define MEM_VG_HIDE(p, n) ((void)(p), (void)(n))
#define MEM_VG_KEEP(p, n) ((void)(p), (void)(n))
#define MEM_VG_OPEN(p, n) ((void)(p), (void)(n))
#endif

// A cell of a class of at most MEM_CELL_MAX_BLOCK bytes holds the block and,
// right after it, the block's registry node: one cache line for both.
constexpr int32_t MEM_CELL_BYTES = 64;
constexpr int32_t MEM_CELL_MAX_BLOCK = 32;
constexpr int MEM_CELL_CLASSES = 3; // classes 0..2 (8, 16 and 32 bytes)

constexpr std::size_t MEM_SLAB_BYTES = std::size_t(1) << 20;

// One kind of piece: `piece` bytes, carved in address order from the current
// span, or taken from `given` (pieces given back, linked through the word at
// offset `link`, which for a cell is its node half and otherwise the piece's
// first word).
struct mem_slab {
    char *next;   // first uncarved byte of the current span
    char *end;    // end of the current span
    char *given;  // last piece given back, or null
    int32_t piece;
    int32_t link;
    bool guarded; // new spans start inaccessible to checked code (blocks)
};

// Ten kinds for the classes, by class index, and one for registry nodes.
constexpr int MEM_SLAB_KINDS = 11;
constexpr int MEM_SLAB_NODES = 10;

struct mem_arena {
    mem_slab slab[MEM_SLAB_KINDS];
    mem_arena *next_free; // on the list of arenas whose threads have ended
};

// This thread's arena, null until it first carves.
extern __thread mem_arena *mem_thread_arena __attribute__((tls_model("initial-exec")));
// Gives this thread an arena (one left by an ended thread, else a new one);
// null when there is no memory for a new one.
mem_arena *mem_arena_attach();

// The slab of this thread for a kind, or null (no arena could be had).
inline mem_slab *mem_slab_here(int kind) {
    mem_arena *a = mem_thread_arena;
    if (__builtin_expect(a == nullptr, 0) && (a = mem_arena_attach()) == nullptr) return nullptr;
    return &a->slab[kind];
}

// A piece, or null when the raw source refuses a new span. The piece's bytes
// keep whatever marks they had; the caller marks what it hands out.
inline void *mem_slab_take(mem_slab &s) {
    if (char *p = s.given) {
        MEM_ASAN_SHOW(p + s.link, sizeof(char *));
        MEM_VG_KEEP(p + s.link, sizeof(char *));
        s.given = *reinterpret_cast<char **>(p + s.link);
        return p;
    }
    if (s.end - s.next < s.piece) {
        auto *span = static_cast<char *>(mem_platform_map(MEM_SLAB_BYTES));
        if (span == nullptr) return nullptr;
        if (s.guarded) { // uncarved bytes belong to no one until carved
            MEM_ASAN_HIDE(span, MEM_SLAB_BYTES);
            MEM_VG_HIDE(span, MEM_SLAB_BYTES);
        }
        s.next = span;
        s.end = span + MEM_SLAB_BYTES;
    }
    char *p = s.next;
    s.next += s.piece;
    return p;
}

// Takes a piece back for reuse by mem_slab_take (last given, first taken).
inline void mem_slab_give(mem_slab &s, void *piece) {
    char *p = static_cast<char *>(piece);
    MEM_ASAN_SHOW(p + s.link, sizeof(char *));
    MEM_VG_KEEP(p + s.link, sizeof(char *));
    *reinterpret_cast<char **>(p + s.link) = s.given;
    s.given = p;
}

#endif
