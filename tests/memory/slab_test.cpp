// Pooled blocks come from slabs, and a block of up to 32 bytes shares its
// cell with its registry node, which sits right before it. These tests show what that must not
// change: live blocks never overlap, the registry holds a block exactly while
// it is live, a cell's node never joins the spare stack, pointers into a cell
// (its node included) are foreign, and under valgrind the library's blocks
// are heap blocks with the usual accessibility.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "memory/allocator.h"
#include "memory/registry.h"
#include "memory/slab.h"
#include "mokadu/memory.h"
#include "support.h"
#include "support/checkers.h"

namespace {

uintptr_t at(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Blocks of every class, more than any cache holds, interleaved between the
// classes: no two live blocks overlap, no live block covers a registry node,
// and each is recorded exactly while live.
TEST(Slab, live_blocks_and_their_nodes_never_overlap) {
    const int32_t live = mem_live_count();
    std::vector<std::pair<void *, int32_t>> blocks;
    for (int round = 0; round < 40; ++round)
        for (int klass = 0; klass < MEM_CLASS_COUNT; ++klass) {
            const int32_t size = mem_class_block_size(klass);
            void *p = base_malloc(size);
            ASSERT_NE(p, nullptr);
            std::memset(p, klass, std::size_t(size));
            blocks.emplace_back(p, size);
        }
    // Every extent: the blocks, the nodes that record them, and the heads of
    // the spans they were carved from (each head once).
    std::vector<std::pair<uintptr_t, uintptr_t>> extents;
    std::vector<const mem_span *> spans;
    for (auto &[p, size] : blocks) {
        const mem_node *n = mem_live_node(p);
        ASSERT_NE(n, nullptr);
        extents.emplace_back(at(p), at(p) + uintptr_t(size));
        extents.emplace_back(at(n), at(n) + (n->in_cell() ? sizeof(mem_node) : sizeof(mem_solo_node)));
        for (const void *piece : {static_cast<const void *>(p), static_cast<const void *>(n)}) {
            const mem_span *sp = mem_span_of(piece);
            if (std::find(spans.begin(), spans.end(), sp) != spans.end()) continue;
            spans.push_back(sp);
            const auto words = std::size_t(mem_span_words(sp->size));
            extents.emplace_back(at(sp), at(sp) + offsetof(mem_span, bits) + 8 * words);
        }
    }
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 1; i < extents.size(); ++i)
        ASSERT_LE(extents[i - 1].second, extents[i].first) << "extents overlap";
    for (auto &[p, size] : blocks) {
        const unsigned char first = *static_cast<unsigned char *>(p);
        for (int32_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned char *>(p)[i], first);
        void *v = p;
        ASSERT_EQ(base_free(&v), BASE_OK);
        EXPECT_EQ(base_test_mem(p), BASE_ENOTFOUND);
        EXPECT_EQ(mem_live_node(p), nullptr);
    }
    EXPECT_EQ(mem_live_count(), live);
}

// Classes 0..2 live in cells: the node sits right before the block and
// stays there, so the spare stack never moves; a class-3 block takes its
// node from the stack and gives it back. Every block is 16-byte aligned.
TEST(Slab, cell_blocks_keep_their_node_beside_them) {
    for (int klass = 0; klass <= 3; ++klass) {
        SCOPED_TRACE(klass);
        Drained drained(klass);
        const int spare = mem_node_spare();
        void *p = base_malloc(mem_class_block_size(klass));
        ASSERT_NE(p, nullptr);
        const mem_node *n = mem_live_node(p);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->class_index(), klass);
        EXPECT_EQ(n->in_cell(), klass < MEM_CELL_CLASSES);
        EXPECT_EQ(at(p) % 16, 0u);
        if (klass < MEM_CELL_CLASSES) {
            EXPECT_EQ(at(n), at(p) - MEM_CELL_NODE_BYTES);
            EXPECT_EQ(mem_node_spare(), spare);
        } else if (spare > 0) {
            EXPECT_EQ(mem_node_spare(), spare - 1);
        }
        void *first = p;
        ASSERT_EQ(base_free(&p), BASE_OK);
        EXPECT_EQ(mem_node_spare(), klass < MEM_CELL_CLASSES ? spare : std::max(spare, 1));
        // Cached, then handed out again: the same block and the same node
        // (for class 3, the spare put back last).
        void *q = base_malloc(mem_class_block_size(klass));
        EXPECT_EQ(q, first);
        EXPECT_EQ(mem_live_node(q), n);
        base_free(&q);
    }
}

// Pointers into a cell, its node's address included, are not blocks: they
// are refused by base_test_mem and ignored by base_free, and the block and
// its record stay as they were.
TEST(Slab, pointers_into_a_cell_are_foreign) {
    Drained drained(2);
    const int32_t live = mem_live_count();
    auto *p = static_cast<char *>(base_malloc(32));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x33, 32);
    const mem_node *node = mem_live_node(p);
    ASSERT_NE(node, nullptr);
    const mem_node before = *node;
    // The cell's node, the block's inside, and what lies after it up to the
    // next block (the next cell's node).
    for (int offset : {-MEM_CELL_NODE_BYTES, -8, -1, 1, 8, 31, 32, 40, 47}) {
        void *inside = p + offset;
        EXPECT_EQ(base_test_mem(inside), BASE_ENOTFOUND) << offset;
        EXPECT_EQ(base_free(&inside), BASE_OK) << offset;
        EXPECT_EQ(inside, p + offset);
    }
    EXPECT_EQ(base_test_mem(p), BASE_OK);
    EXPECT_EQ(mem_live_count(), live + 1);
    const mem_node *after = mem_live_node(p);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after, node);
    EXPECT_EQ(after->address(), static_cast<void *>(p));
    EXPECT_EQ(after->class_index(), 2);
    EXPECT_EQ(after->lower, before.lower);
    EXPECT_EQ(after->higher_tags, before.higher_tags);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(p[i], 0x33);
    void *v = p;
    EXPECT_EQ(base_free(&v), BASE_OK);
    EXPECT_EQ(mem_live_count(), live);
}

// A block that a full cache turns away goes back to its slab, which hands
// the pieces given back out again lowest address first (within a span), and
// before anything new is carved; the cache keeps its own order.
TEST(Slab, blocks_a_full_cache_turns_away_are_reused_lowest_address_first) {
    for (int klass : {2, 9}) {
        SCOPED_TRACE(klass);
        own_kind(klass);
        Drained drained(klass);
        const int32_t size = mem_class_block_size(klass);
        const int capacity = mem_class_capacity(klass);
        std::vector<void *> blocks;
        for (int i = 0; i < capacity + 40; ++i) blocks.push_back(base_malloc(size));
        std::reverse(blocks.begin(), blocks.end());
        std::swap(blocks[capacity + 3], blocks[capacity + 30]);
        for (void *p : blocks) base_free(&p); // the first `capacity` fill the cache
        EXPECT_EQ(mem_class_cached(klass), capacity);
        for (int i = capacity - 1; i >= 0; --i) EXPECT_EQ(base_malloc(size), blocks[std::size_t(i)]);
        std::vector<void *> again;
        for (int i = 0; i < 40; ++i) again.push_back(base_malloc(size));
        std::vector<void *> given(blocks.begin() + capacity, blocks.end());
        std::vector<void *> sorted_again = again;
        std::sort(given.begin(), given.end());
        std::sort(sorted_again.begin(), sorted_again.end());
        EXPECT_EQ(sorted_again, given) << "the pieces given back come out first";
        for (std::size_t i = 1; i < again.size(); ++i)
            if (mem_span_of(again[i - 1]) == mem_span_of(again[i])) {
                EXPECT_LT(again[i - 1], again[i]);
            }
        for (int i = 0; i < capacity; ++i) base_free(&blocks[std::size_t(i)]);
        for (void *p : again) base_free(&p);
    }
}

// A span of any piece size (a cell's 48 bytes is no power of two) hands out
// every piece after its head exactly once, lowest address first and wholly
// inside the span, then leaves the kind's partial list; each piece given
// back, in any order, finds its own bit, and the lowest comes out first.
TEST(Slab, a_span_hands_out_each_piece_once_whatever_the_piece_size) {
    for (int32_t size : {48, 32, 16384}) {
        SCOPED_TRACE(size);
        mem_slab s = mem_slab_kind(size, false);
        mem_span *sp = mem_detail::new_span(s);
        ASSERT_NE(sp, nullptr);
        const std::size_t head = offsetof(mem_span, bits) + 8 * std::size_t(mem_span_words(s.size));
        const int32_t pieces = int32_t(MEM_SLAB_BYTES / std::size_t(size));
        const int32_t first = int32_t((head + std::size_t(size) - 1) / std::size_t(size));
        EXPECT_EQ(sp->free, pieces - first);
        std::vector<void *> taken;
        while (s.partial == sp) taken.push_back(mem_slab_take(s));
        ASSERT_EQ(int32_t(taken.size()), pieces - first);
        for (std::size_t i = 0; i < taken.size(); ++i) {
            ASSERT_EQ(at(taken[i]) - at(sp), (std::size_t(first) + i) * std::size_t(size));
        }
        EXPECT_LE(at(taken.back()) + uintptr_t(size), at(sp) + MEM_SLAB_BYTES);
        EXPECT_EQ(sp->free, 0);
        std::vector<void *> back = {taken[taken.size() / 2], taken.back(), taken.front()};
        for (void *piece : back) mem_slab_give(piece);
        EXPECT_EQ(sp->free, 3);
        EXPECT_EQ(s.partial, sp);
        EXPECT_EQ(mem_slab_take(s), taken.front());
        EXPECT_EQ(mem_slab_take(s), taken[taken.size() / 2]);
        EXPECT_EQ(mem_slab_take(s), taken.back());
        EXPECT_EQ(s.partial, nullptr);
    }
}

// Whether the mapping that holds p carries the huge-page advice (Linux: the
// "hg" flag of its VmFlags line in /proc/self/smaps).
bool advised_huge(const void *p) {
    std::FILE *f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) return false;
    char line[512];
    bool inside = false, advised = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2) { // a mapping's first line
            inside = at(p) >= lo && at(p) < hi;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            advised = std::strstr(line, " hg") != nullptr;
            break;
        }
    }
    std::fclose(f);
    return advised;
}

// A kind maps its first spans one at a time. Later ones come in pairs from
// one region aligned to its size, which the system is asked to back with
// huge pages; the second of a pair waits for the next new span of any kind.
TEST(Slab, later_spans_come_in_pairs_from_huge_page_regions) {
    mem_slab s = mem_slab_kind(64, false); // its spans stay: a few MiB of address space
    char *waiting = std::exchange(mem_reserve_span, nullptr);
    std::vector<char *> spans;
    for (int i = 0; i < MEM_SMALL_SPANS + 4; ++i) {
        mem_span *sp = mem_detail::new_span(s);
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(sp->owner, &s);
        spans.push_back(reinterpret_cast<char *>(sp));
        // A span that opens a region leaves the region's second span waiting.
        const bool opens_region = i >= MEM_SMALL_SPANS && (i - MEM_SMALL_SPANS) % 2 == 0;
        EXPECT_EQ(mem_reserve_span, opens_region ? spans.back() + MEM_SLAB_BYTES : nullptr);
    }
    EXPECT_EQ(s.spans, MEM_SMALL_SPANS + 4);
    for (int i = 0; i < MEM_SMALL_SPANS; ++i) EXPECT_FALSE(advised_huge(spans[std::size_t(i)])) << i;
    for (int i = MEM_SMALL_SPANS; i < MEM_SMALL_SPANS + 4; i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(at(spans[std::size_t(i)]) % MEM_HUGE_BYTES, 0u);
        EXPECT_EQ(spans[std::size_t(i) + 1], spans[std::size_t(i)] + MEM_SLAB_BYTES);
        // The advice shows where the kernel has transparent huge pages.
        if (!RUNNING_ON_VALGRIND && access("/sys/kernel/mm/transparent_hugepage", F_OK) == 0) {
            EXPECT_TRUE(advised_huge(spans[std::size_t(i) + 1]));
        }
    }
    if (mem_reserve_span == nullptr) mem_reserve_span = waiting;
}

// Address space mapped by this process, in bytes (/proc/self/statm).
rlim_t mapped_bytes() {
    unsigned long pages = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// Lets this process map at most `more` bytes beyond what it has mapped now.
bool allow_only(rlim_t more) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = mapped_bytes() + more;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Where the address space has no room for a huge region (mapped at twice its
// size to align it), a kind maps one ordinary span instead and no region is
// left waiting; with no room even for that, it gets no span and its state is
// as it was. The limit is set in a process of its own.
TEST(Slab, a_kind_maps_an_ordinary_span_when_a_huge_region_has_no_room) {
    if (under_a_sanitizer() || RUNNING_ON_VALGRIND) GTEST_SKIP() << "the checkers map memory of their own";
    EXPECT_IN_FRESH_PROCESS({
        mem_slab s = mem_slab_kind(64, false);
        mem_reserve_span = nullptr;
        for (int i = 0; i < MEM_SMALL_SPANS; ++i) CHILD_CHECK(mem_detail::new_span(s) != nullptr);
        CHILD_CHECK(allow_only(3 * MEM_SLAB_BYTES));
        mem_span *sp = mem_detail::new_span(s);
        CHILD_CHECK(sp != nullptr && s.partial == sp);
        CHILD_CHECK(at(sp) % MEM_SLAB_BYTES == 0);
        CHILD_CHECK(mem_reserve_span == nullptr && s.spans == MEM_SMALL_SPANS + 1);

        CHILD_CHECK(allow_only(0));
        CHILD_CHECK(mem_detail::new_span(s) == nullptr);
        CHILD_CHECK(s.partial == sp && mem_reserve_span == nullptr && s.spans == MEM_SMALL_SPANS + 1);
    });
}

// Whether the page at p is mapped (mincore refuses an unmapped range).
bool mapped(const void *p) {
    unsigned char resident = 0;
    return mincore(const_cast<void *>(p), std::size_t(sysconf(_SC_PAGESIZE)), &resident) == 0;
}

// Spans that empty go back to the system once more than MEM_KEPT_SPANS wait
// for reuse; a kind's last span and one that a cached block still holds
// stay. Whatever was given back, the same blocks can be had again, and hold
// what is written to them.
TEST(Slab, spans_past_the_bound_go_back_to_the_system) {
    constexpr int kClass = 8; // 4096 bytes: 255 blocks a span
    const int32_t size = mem_class_block_size(kClass);
    const int per_span = int(MEM_SLAB_BYTES / std::size_t(size)) - 1;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<void *> blocks;
        for (int i = 0; i < 6 * per_span; ++i) {
            void *p = base_malloc(size);
            ASSERT_NE(p, nullptr);
            std::memset(p, i, std::size_t(size));
            blocks.push_back(p);
        }
        std::vector<const mem_span *> spans;
        for (void *p : blocks)
            if (std::find(spans.begin(), spans.end(), mem_span_of(p)) == spans.end())
                spans.push_back(mem_span_of(p));
        ASSERT_GE(spans.size(), 6u);
        for (std::size_t i = 0; i < blocks.size(); ++i)
            ASSERT_EQ(static_cast<unsigned char *>(blocks[i])[size - 1], static_cast<unsigned char>(i));
        for (void *p : blocks) ASSERT_EQ(base_free(&p), BASE_OK);
        EXPECT_LE(mem_free_span_count, MEM_KEPT_SPANS);
        std::size_t unmapped = 0;
        for (const mem_span *sp : spans) unmapped += mapped(sp) ? 0 : 1;
        EXPECT_GE(unmapped + std::size_t(MEM_KEPT_SPANS) + 2, spans.size()) << unmapped << " given back";
    }
}

// valgrind sees each pooled block as a heap block: a fresh block's bytes are
// undefined, a cached block cannot be touched at all, and a block handed out
// again holds what its last user left. (GET_VBITS reports without an error.)
TEST(Slab, valgrind_sees_pooled_blocks_as_heap_blocks) {
    if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "only under valgrind";
    for (int klass : {0, 2, 3, 9}) {
        SCOPED_TRACE(klass);
        Drained drained(klass);
        std::vector<void *> fresh; // past the cache, so that the slab carves
        const int32_t size = mem_class_block_size(klass);
        for (int i = 0; i <= mem_class_capacity(klass); ++i) fresh.push_back(base_malloc(size));
        unsigned char bits[8];
        void *p = fresh.back();
        EXPECT_EQ(VALGRIND_GET_VBITS(p, bits, 8), 1);
        EXPECT_EQ(bits[0], 0xff) << "a fresh block is undefined";
        std::memset(p, 7, std::size_t(size));
        void *v = p;
        base_free(&v);
        EXPECT_EQ(VALGRIND_GET_VBITS(p, bits, 8), 3) << "a cached block is not addressable";
        void *again = base_malloc(size);
        ASSERT_EQ(again, p);
        EXPECT_EQ(VALGRIND_GET_VBITS(p, bits, 8), 1);
        EXPECT_EQ(bits[0], 0) << "a reissued block keeps its bytes";
        EXPECT_EQ(static_cast<unsigned char *>(again)[0], 7);
        fresh.back() = again;
        for (void *q : fresh) base_free(&q);
    }
}

// Zeroes the registers that a call may leave as it likes: a function that
// has just returned a block may leave a copy of its address in one of them,
// where the leak check would find it. Only the caller's own copies remain.
__attribute__((noinline)) void clear_scratch_registers() {
#if defined(__x86_64__)
    __asm__ volatile("xor %%eax, %%eax\n\txor %%ecx, %%ecx\n\txor %%edx, %%edx\n\t"
                     "xor %%esi, %%esi\n\txor %%edi, %%edi\n\txor %%r8d, %%r8d\n\t"
                     "xor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\txor %%r11d, %%r11d"
                     ::: "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");
#elif defined(__aarch64__)
    __asm__ volatile("mov x0, xzr\n\tmov x1, xzr\n\tmov x2, xzr\n\tmov x3, xzr\n\t"
                     "mov x4, xzr\n\tmov x5, xzr\n\tmov x6, xzr\n\tmov x7, xzr\n\t"
                     "mov x8, xzr\n\tmov x9, xzr\n\tmov x10, xzr\n\tmov x11, xzr\n\t"
                     "mov x12, xzr\n\tmov x13, xzr\n\tmov x14, xzr\n\tmov x15, xzr\n\t"
                     "mov x16, xzr\n\tmov x17, xzr"
                     ::: "x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10",
                         "x11", "x12", "x13", "x14", "x15", "x16", "x17");
#endif
}

// Bytes valgrind's leak check finds definitely lost right now.
__attribute__((noinline)) unsigned long lost_bytes() {
    VALGRIND_DO_QUICK_LEAK_CHECK;
    unsigned long leaked = 0, dubious = 0, reachable = 0, suppressed = 0;
    VALGRIND_COUNT_LEAKS(leaked, dubious, reachable, suppressed);
    (void)dubious, (void)reachable, (void)suppressed;
    return leaked;
}

// The registry holds no pointer to a block, so that valgrind's leak check
// finds a block lost once its caller has lost it, whatever its size: a cell
// block, a pooled one with a solo node, and one from the C library. Here
// the one pointer is kept complemented while the check runs, then restored.
TEST(Slab, valgrind_finds_a_lost_block_of_any_size) {
    if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "only under valgrind";
    for (int32_t size : {8, 32, 64, 1000, 20000}) {
        SCOPED_TRACE(size);
        const unsigned long before = lost_bytes();
        // Held in memory, so that no register keeps the block's address.
        volatile uintptr_t hidden = ~at(base_malloc(size));
        clear_scratch_registers();
        EXPECT_GE(lost_bytes(), before + unsigned(size));
        void *p = reinterpret_cast<void *>(~hidden);
        EXPECT_EQ(base_free(&p), BASE_OK);
        EXPECT_EQ(lost_bytes(), before);
    }
}

} // namespace

namespace {

// A thread carves from an arena of its own; when it ends, the arena (with
// the pieces given back to it) passes to the next thread that carves, so
// nothing a thread returned is lost with it.
TEST(SlabConcurrency, an_ended_threads_arena_passes_to_the_next_thread) {
    constexpr int kClass = 5; // 256 bytes, 4 cached
    const int32_t size = mem_class_block_size(kClass);
    const int capacity = mem_class_capacity(kClass);
    Drained before(kClass);
    void *returned = nullptr;
    std::thread([&] {
        std::vector<void *> blocks;
        for (int i = 0; i <= capacity; ++i) blocks.push_back(base_malloc(size));
        for (void *p : blocks) {
            returned = p; // the last one finds the cache full
            base_free(&p);
        }
    }).join();
    EXPECT_EQ(mem_class_cached(kClass), capacity);
    Drained after(kClass); // the cache is empty again: the next block is carved
    void *next = nullptr;
    std::thread([&] { next = base_malloc(size); }).join();
    EXPECT_EQ(next, returned);
    base_free(&next);
}


// A block that another thread gave back waits in the cache for that thread
// while this one has a piece of its own at hand; once that thread has ended,
// its blocks serve whoever asks.
TEST(SlabConcurrency, a_block_another_thread_gave_back_waits_for_that_thread) {
    constexpr int kClass = 3; // 64 bytes, 16 cached
    const int32_t size = mem_class_block_size(kClass);
    own_kind(kClass);
    Drained drained(kClass);
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto wait_for = [&](int s) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return step >= s; });
    };
    auto go_to = [&](int s) {
        std::lock_guard<std::mutex> hold(m);
        step = s;
        cv.notify_all();
    };
    void *theirs = nullptr, *theirs_again = nullptr;
    std::thread other([&] {
        own_kind(kClass);
        theirs = base_malloc(size);
        void *given = theirs;
        base_free(&given); // the cache's top
        go_to(1);
        wait_for(2);
        theirs_again = base_malloc(size);
        given = theirs_again;
        base_free(&given);
    });
    wait_for(1);
    const int32_t cached = mem_class_cached(kClass);
    void *mine = base_malloc(size);
    EXPECT_NE(mine, theirs) << "a block another thread gave back came first";
    EXPECT_EQ(mem_class_cached(kClass), cached);
    go_to(2);
    other.join();
    EXPECT_EQ(theirs_again, theirs) << "the other thread's block did not come back to it";
    void *after = base_malloc(size); // the other thread has ended
    EXPECT_EQ(after, theirs);
    base_free(&mine);
    base_free(&after);
}

} // namespace
