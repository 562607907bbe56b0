// Slabs: pooled blocks and registry nodes carved from large spans of the raw
// source, each span with a bitmap of its free pieces, and the marks that tell
// AddressSanitizer and valgrind which carved bytes a caller may touch. Each
// kind of piece is carved from the common slabs that all threads share until
// a thread has used enough of it to be given a slab of its own in its arena,
// so that one busy thread's blocks sit together in address order (and in the
// registry) while a thread that allocates little maps nothing of its own; an
// arena passes to another thread when its thread ends, and a span that no
// piece is carved from any more passes to whichever kind of whichever arena
// next needs one. All of it runs under mem_lock (the allocator's lock), like
// the registry, and calls nothing above the raw source.
#ifndef MOKADU_SRC_MEMORY_SLAB_H
#define MOKADU_SRC_MEMORY_SLAB_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "memory/classes.h"
#include "memory/platform.h"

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
// bytes as inaccessible while it waits in a class cache. Whether the process
// runs under valgrind is asked once, with the first mark: outside valgrind a
// client request is still a dozen instructions on every block, the answer
// kept a load and a predicted branch. Without valgrind's header (package
// valgrind), or built with MOKADU_VALGRIND_MARKS=OFF, the marks compile to
// nothing.
#ifndef MOKADU_VALGRIND_MARKS
#define MOKADU_VALGRIND_MARKS 1
#endif
#if MOKADU_VALGRIND_MARKS && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// 1 under valgrind, 0 outside, -1 until the first mark asks.
extern std::atomic<int> mem_valgrind_state;
int mem_valgrind_ask();
inline bool mem_under_valgrind() {
    const int state = mem_valgrind_state.load(std::memory_order_relaxed);
    return __builtin_expect(state > 0, 0) || (__builtin_expect(state < 0, 0) && mem_valgrind_ask() > 0);
}
#define MEM_VG_MARK(request)                                                                       \
    do {                                                                                           \
        if (mem_under_valgrind()) {                                                                \
            request;                                                                               \
        }                                                                                          \
    } while (0)
#define MEM_VG_BLOCK_OUT(p, n) MEM_VG_MARK(VALGRIND_MALLOCLIKE_BLOCK((p), (n), 0, 0))
#define MEM_VG_BLOCK_BACK(p) MEM_VG_MARK(VALGRIND_FREELIKE_BLOCK((p), 0))
#define MEM_VG_HIDE(p, n) MEM_VG_MARK(VALGRIND_MAKE_MEM_NOACCESS((p), (n)))
#define MEM_VG_KEEP(p, n) MEM_VG_MARK(VALGRIND_MAKE_MEM_DEFINED((p), (n)))
#define MEM_VG_OPEN(p, n) MEM_VG_MARK(VALGRIND_MAKE_MEM_UNDEFINED((p), (n)))
#else
#define MEM_VG_BLOCK_OUT(p, n) ((void)(p), (void)(n))
#define MEM_VG_BLOCK_BACK(p) ((void)(p))
#define MEM_VG_HIDE(p, n) ((void)(p), (void)(n))
#define MEM_VG_KEEP(p, n) ((void)(p), (void)(n))
#define MEM_VG_OPEN(p, n) ((void)(p), (void)(n))
#endif

// A cell of a class of at most MEM_CELL_MAX_BLOCK bytes holds the block's
// registry node and, right after it, the block: 32 bytes for a block of 8 or
// 16, 48 for one of 32. Cells are 16-byte aligned, and so are their blocks.
constexpr int32_t MEM_CELL_NODE_BYTES = 16;
constexpr int32_t MEM_CELL_MAX_BLOCK = 32;
constexpr int MEM_CELL_CLASSES = 3; // classes 0..2 (8, 16 and 32 bytes)
constexpr int32_t mem_cell_bytes(int32_t block_size) {
    return MEM_CELL_NODE_BYTES + (block_size + 15) / 16 * 16;
}

// Spans are MEM_SLAB_BYTES long and aligned to their length, so that a
// piece's span is its address with the low bits cleared.
constexpr std::size_t MEM_SLAB_BYTES = std::size_t(1) << 20;
constexpr int MEM_SPAN_MAX_WORDS = int(MEM_SLAB_BYTES / 32 / 64); // 32-byte pieces at least
constexpr int MEM_SPAN_MAX_SUMMARY = MEM_SPAN_MAX_WORDS / 64;
constexpr std::size_t MEM_HUGE_BYTES = 2 * MEM_SLAB_BYTES;
constexpr int32_t MEM_SMALL_SPANS = 8;

struct mem_slab;

// The head of a span, followed by its pieces. Bit i of `bits` is set while
// piece i is free (uncarved or given back); bit w of `summary` while
// bits[w] is nonzero. The head's own pieces, and the bits past the last
// piece, are never set. Only the first mem_span_words(size) words of `bits`
// exist: the pieces start right after them.
struct mem_span {
    mem_slab *owner;       // the kind this span serves, in some arena
    mem_span *next, *prev; // on owner's list while free > 0
    int32_t free;          // pieces with their bit set
    uint32_t size;         // the piece size (the owner's, read here by give)
    int32_t pieces;        // pieces after the head: free == pieces when none is carved
    uint64_t reciprocal;   // 2^32 / size + 1: offset * reciprocal >> 32 is the
                           // index of the piece at a multiple of size
    uint64_t summary[MEM_SPAN_MAX_SUMMARY];
    uint64_t bits[MEM_SPAN_MAX_WORDS];
};

// One kind of piece, `size` bytes (a multiple of 16). Pieces are taken
// lowest address first from the span at the head of `partial` (the spans
// that have free pieces), so that blocks given back are reused in address
// order: a run of allocations then lands side by side, in memory and in the
// registry.
//
// A kind's first MEM_SMALL_SPANS spans are mapped one at a time, in small
// pages. Later ones come in pairs from a region of MEM_HUGE_BYTES that the
// system is asked to back with one huge page: a large structure then costs
// one address translation per region instead of one per 4 KiB page, while a
// program that keeps few blocks still grows a page at a time. The second
// span of a region waits for the next new span of any kind of any arena
// (mem_reserve_span), so that one span in all is mapped ahead of need.
struct mem_slab {
    mem_span *partial;
    int32_t spans;   // spans mapped so far
    uint32_t size;
    bool guarded; // new spans start inaccessible to checked code (blocks)
    bool common;  // one of the slabs all threads share (see mem_arena)
};

constexpr mem_slab mem_slab_kind(int32_t piece, bool guarded, bool common = false) {
    return mem_slab{nullptr, 0, uint32_t(piece), guarded, common};
}

// Words of a span's bitmap for pieces of `size` bytes.
constexpr int mem_span_words(uint32_t size) {
    return int((MEM_SLAB_BYTES / size + 63) / 64);
}

// Ten kinds for the classes, by class index, and one for registry nodes
// (the registry's solo nodes, MEM_SOLO_NODE_BYTES each).
constexpr int MEM_SLAB_KINDS = 11;
constexpr int MEM_SLAB_NODES = 10;
constexpr int32_t MEM_SOLO_NODE_BYTES = 32;

// A thread's slabs. A kind is the arena's own (bit `kind` of `own`) once the
// thread has carved MEM_OWN_AFTER bytes of it from the common slab, for the
// first kind to get there, or a whole span's worth, for any other kind; until
// then it carves from the common slab. So the spans a thread holds mapped
// beyond the pieces it uses are at most one: the first own kind's span costs
// up to one span ahead of use, and every other own kind's first span is no
// larger than what the thread carved of it before.
constexpr int64_t MEM_OWN_AFTER = 32 * 1024;
// Built with MOKADU_THREAD_ARENAS=0 (the benchmarks' comparison), no kind
// ever becomes a thread's own.
#ifndef MOKADU_THREAD_ARENAS
#define MOKADU_THREAD_ARENAS 1
#endif
struct mem_arena {
    mem_slab slab[MEM_SLAB_KINDS];
    int64_t carved[MEM_SLAB_KINDS]; // bytes carved from the common slabs
    uint32_t own;                   // kinds carved from `slab`
    bool ahead;                     // a kind became own before a span's worth
    bool attached;                  // a live thread carves from it
    mem_arena *next_free;           // on the list of arenas whose threads have ended
};

// This thread's arena, null until it first carves.
extern __thread mem_arena *mem_thread_arena __attribute__((tls_model("initial-exec")));
// Once, at the allocator's start-up: thread_end(arena) will run when a thread
// that has an arena ends (it takes mem_lock and calls mem_arena_detach).
// Without it (or when the system refuses the thread key) an ended thread's
// arena simply stays with the memory it holds.
void mem_arenas_start(void (*thread_end)(void *arena));
// Gives this thread an arena (one left by an ended thread, else a new one,
// carved from the common slabs); null when there is no memory for a new one.
mem_arena *mem_arena_attach();
// The thread that owns `arena` ends: the arena, with the spans it carves
// from, waits for the next thread that carves.
void mem_arena_detach(mem_arena *arena);
// The slab that a's thread carves its next piece of kind from while the kind
// is not yet a's own: counts the piece, and makes the kind a's own once the
// count reaches its bound (see mem_arena).
mem_slab *mem_slab_unowned(mem_arena *a, int kind);

// The slab this thread carves a kind from, or null (no arena could be had).
inline mem_slab *mem_slab_here(int kind) {
    mem_arena *a = mem_thread_arena;
    if (__builtin_expect(a == nullptr, 0) && (a = mem_arena_attach()) == nullptr) return nullptr;
    if (__builtin_expect((a->own >> kind) & 1, 1)) return &a->slab[kind];
    return mem_slab_unowned(a, kind);
}

inline mem_span *mem_span_of(const void *piece) {
    return reinterpret_cast<mem_span *>(reinterpret_cast<std::uintptr_t>(piece) &
                                        ~std::uintptr_t(MEM_SLAB_BYTES - 1));
}

// Spans that no piece of theirs is carved from any more, left by their kind
// for any kind of any arena (linked through `next`), at most MEM_KEPT_SPANS
// of them: their pages stay resident, so a span freed by one thread or class
// costs no new memory when another takes it. Guarded by mem_lock.
constexpr int32_t MEM_KEPT_SPANS = 1;
extern mem_span *mem_free_spans;
extern int32_t mem_free_span_count;
// The unused second span of the last huge region mapped, or null. Guarded by
// mem_lock.
extern char *mem_reserve_span;
// Wholly free spans beyond that bound, left by the calling thread's last
// section under mem_lock (linked through `next`): they belong to no kind and
// hold no piece, so mem_spans_give_back returns them to the system once the
// lock is released (a system call is no work for the lock's holder).
extern __thread mem_span *mem_spans_leaving __attribute__((tls_model("initial-exec")));
// Without mem_lock held: unmaps the calling thread's leaving spans.
void mem_spans_give_back();

namespace mem_detail {
inline void link_partial(mem_slab &s, mem_span *sp) {
    sp->prev = nullptr;
    sp->next = s.partial;
    if (s.partial != nullptr) s.partial->prev = sp;
    s.partial = sp;
}

inline void unlink_partial(mem_slab &s, mem_span *sp) {
    if (sp->prev != nullptr)
        sp->prev->next = sp->next;
    else
        s.partial = sp->next;
    if (sp->next != nullptr) sp->next->prev = sp->prev;
}

// The bytes of s's next span, or null.
inline char *map_span(mem_slab &s) {
    char *m = mem_reserve_span;
    if (m != nullptr) {
        mem_reserve_span = nullptr;
    } else if (s.spans < MEM_SMALL_SPANS) {
        m = static_cast<char *>(mem_platform_map(MEM_SLAB_BYTES));
    } else if ((m = static_cast<char *>(mem_platform_map_huge(MEM_HUGE_BYTES))) != nullptr) {
        mem_reserve_span = m + MEM_SLAB_BYTES;
    } else {
        m = static_cast<char *>(mem_platform_map(MEM_SLAB_BYTES)); // no room for a region
    }
    if (m != nullptr) ++s.spans;
    return m;
}

// A new span for s with every piece after the head free, or null: one that
// some kind gave up (mem_free_spans), else a fresh one.
inline mem_span *new_span(mem_slab &s) {
    char *m = reinterpret_cast<char *>(mem_free_spans);
    if (m != nullptr) {
        mem_free_spans = mem_free_spans->next;
        --mem_free_span_count;
        if (!s.guarded) { // it may come from a kind whose free pieces were hidden
            MEM_ASAN_SHOW(m, MEM_SLAB_BYTES);
            MEM_VG_OPEN(m, MEM_SLAB_BYTES);
        }
    } else if ((m = map_span(s)) == nullptr) {
        return nullptr;
    }
    const int32_t pieces = int32_t(MEM_SLAB_BYTES / s.size);
    const int words = mem_span_words(s.size);
    const std::size_t head = offsetof(mem_span, bits) + sizeof(uint64_t) * std::size_t(words);
    const int32_t first = int32_t((head + s.size - 1) / s.size);
    if (s.guarded) { // uncarved bytes belong to no one until carved
        MEM_ASAN_HIDE(m, MEM_SLAB_BYTES);
        MEM_VG_HIDE(m, MEM_SLAB_BYTES);
        MEM_ASAN_SHOW(m, head);
        MEM_VG_KEEP(m, head);
    }
    auto *sp = reinterpret_cast<mem_span *>(m);
    sp->owner = &s;
    sp->free = pieces - first;
    sp->pieces = pieces - first;
    sp->size = s.size;
    sp->reciprocal = (uint64_t{1} << 32) / s.size + 1;
    for (int w = 0; w < words; ++w) sp->bits[w] = ~uint64_t{0};
    if (pieces % 64 != 0) sp->bits[words - 1] = (uint64_t{1} << (pieces % 64)) - 1;
    for (int32_t i = 0; i < first; ++i) sp->bits[i / 64] &= ~(uint64_t{1} << (i % 64));
    for (int w = 0; w < MEM_SPAN_MAX_SUMMARY; ++w) sp->summary[w] = 0;
    for (int w = 0; w < words; ++w)
        if (sp->bits[w] != 0) sp->summary[w / 64] |= uint64_t{1} << (w % 64);
    link_partial(s, sp);
    return sp;
}
} // namespace mem_detail

// The free piece of lowest address in the first span with one, or null when
// the raw source refuses a new span. The piece's bytes keep whatever marks
// they had; the caller marks what it hands out.
inline void *mem_slab_take(mem_slab &s) {
    mem_span *sp = s.partial;
    if (sp == nullptr && (sp = mem_detail::new_span(s)) == nullptr) return nullptr;
    int w = 0; // at most eight words, and free > 0 keeps one nonzero
    while (sp->summary[w] == 0) ++w;
    const int word = w * 64 + __builtin_ctzll(sp->summary[w]);
    uint64_t &bits = sp->bits[word];
    const int bit = __builtin_ctzll(bits);
    bits &= bits - 1;
    if (bits == 0) sp->summary[w] &= sp->summary[w] - 1;
    if (--sp->free == 0) mem_detail::unlink_partial(s, sp);
    return reinterpret_cast<char *>(sp) + std::size_t(word * 64 + bit) * sp->size;
}

// Takes a piece back into its own span, whichever thread gives it.
inline void mem_slab_give(void *piece) {
    mem_span *sp = mem_span_of(piece);
    const auto offset = uint64_t(static_cast<char *>(piece) - reinterpret_cast<char *>(sp));
    const auto index = int32_t((offset * sp->reciprocal) >> 32);
    const int word = index / 64, w = word / 64;
    sp->bits[word] |= uint64_t{1} << (index % 64);
    sp->summary[w] |= uint64_t{1} << (word % 64);
    mem_slab &s = *sp->owner;
    if (sp->free++ == 0) mem_detail::link_partial(s, sp);
    // Wholly free: given up for any kind, unless it is the only span with
    // free pieces of a thread's own kind (a kind that carves and gives back
    // one piece at a time would otherwise set a span up on every call; a
    // common kind's threads have little in it, and a busy one moves to a kind
    // of its own, whose span the common one would otherwise keep resident
    // beside it); past the bound of kept spans, given back to the system.
    if (sp->free == sp->pieces && (s.common || !(s.partial == sp && sp->next == nullptr))) {
        mem_detail::unlink_partial(s, sp);
        if (mem_free_span_count < MEM_KEPT_SPANS) {
            sp->next = mem_free_spans;
            mem_free_spans = sp;
            ++mem_free_span_count;
        } else {
            sp->next = mem_spans_leaving;
            mem_spans_leaving = sp;
        }
    }
}

// The start of the cell of a block of a cell class: its node part.
inline void *mem_cell_of(void *block) { return static_cast<char *>(block) - MEM_CELL_NODE_BYTES; }

// A block of class klass leaves its slab, or null when none can be had: the
// caller's bytes become a heap block to valgrind and visible to
// AddressSanitizer; a cell's node part is the library's.
inline void *mem_block_carve(int klass) {
    mem_slab *s = mem_slab_here(klass);
    char *piece = s == nullptr ? nullptr : static_cast<char *>(mem_slab_take(*s));
    if (piece == nullptr) return nullptr;
    void *block = piece;
    if (klass < MEM_CELL_CLASSES) {
        block = piece + MEM_CELL_NODE_BYTES;
        MEM_VG_OPEN(piece, MEM_CELL_NODE_BYTES);
        MEM_ASAN_SHOW(piece, MEM_CELL_NODE_BYTES);
    }
    const int32_t size = MEM_CLASS_SIZES[klass];
    MEM_VG_BLOCK_OUT(block, size);
    MEM_ASAN_SHOW(block, size);
    return block;
}

// A block of class klass goes back to its slab (the pooled form of giving a
// block back to the platform); its bytes are nobody's until carved again.
inline void mem_block_uncarve(int klass, void *block) {
    mem_slab_give(klass < MEM_CELL_CLASSES ? mem_cell_of(block) : block);
    MEM_VG_BLOCK_BACK(block);
    MEM_ASAN_HIDE(block, MEM_CLASS_SIZES[klass]);
}

#endif
