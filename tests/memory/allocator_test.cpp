// base_malloc, base_free and base_test_mem: classification, reuse order,
// cache capacities, and harmless release of pointers the allocator does not
// hold. Tests that depend on a cache drain it first.
#include <gtest/gtest.h>
#include <malloc.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "memory/allocator.h"
#include "memory/registry.h"
#include "mokadu/memory.h"
#include "support.h"

namespace {

struct Classified {
    int32_t request, klass, size;
};

TEST(Classify, every_boundary_maps_to_documented_class_and_size) {
    const Classified table[] = {
        {1, 0, 8},          {8, 0, 8},          {9, 1, 16},         {16, 1, 16},
        {17, 2, 32},        {33, 3, 64},        {100, 4, 128},      {128, 4, 128},
        {129, 5, 256},      {257, 6, 512},      {513, 7, 1024},     {1024, 7, 1024},
        {1025, 8, 4096},    {4096, 8, 4096},    {4097, 9, 16384},   {16384, 9, 16384},
        {16385, MEM_UNPOOLED, 16512}, {16511, MEM_UNPOOLED, 16512},
        {16512, MEM_UNPOOLED, 16640}, {20000, MEM_UNPOOLED, 20096},
        {INT32_MAX - 128, MEM_UNPOOLED, INT32_MAX - 127},
    };
    for (const Classified &c : table) {
        int32_t size = c.request;
        EXPECT_EQ(mem_classify(&size), c.klass) << c.request;
        EXPECT_EQ(size, c.size) << c.request;
    }
}

TEST(Classify, pooled_sizes_take_smallest_class_that_holds_them) {
    for (int32_t request = 1; request <= 16384; ++request) {
        int expect = 0;
        while (mem_class_block_size(expect) < request) ++expect;
        int32_t size = request;
        ASSERT_EQ(mem_classify(&size), expect) << request;
        ASSERT_EQ(size, mem_class_block_size(expect)) << request;
    }
}

TEST(BaseMalloc, sizes_below_one_or_past_int32_give_null) {
    int32_t live = mem_live_count();
    // INT32_MAX - 127 is a multiple of 128, so it would still gain 128 bytes.
    for (int32_t size : {0, -5, INT32_MIN, INT32_MAX, INT32_MAX - 127})
        EXPECT_EQ(base_malloc(size), nullptr) << size;
    EXPECT_EQ(mem_live_count(), live);
}

TEST(BaseMalloc, block_spans_its_class_or_rounded_size_and_is_16_byte_aligned) {
    // The blocks are written end to end; under AddressSanitizer a short
    // block would be reported. Two of each size, one kept live while the
    // other is checked, so that not only the first block of a span is seen.
    for (int32_t size : {1, 8, 9, 16, 17, 32, 33, 1025, 4096, 16384, 16385, 16512}) {
        int32_t expect = size;
        int klass = mem_classify(&expect);
        void *neighbour = base_malloc(size);
        ASSERT_NE(neighbour, nullptr);
        void *p = base_malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(neighbour) % 16, 0u) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << size;
        base_free(&neighbour);
        std::memset(p, 0x5a, std::size_t(expect));
        if (klass == MEM_UNPOOLED) {
            EXPECT_GE(malloc_usable_size(p), std::size_t(expect));
        }
        EXPECT_EQ(base_free(&p), BASE_OK);
    }
}

TEST(BaseMalloc, freed_block_is_reused_first) {
    Drained drained(0);
    void *p = base_malloc(1);
    ASSERT_NE(p, nullptr);
    void *first = p;
    ASSERT_EQ(base_free(&p), BASE_OK);
    EXPECT_EQ(mem_class_cached(0), 1);
    void *q = base_malloc(5);
    EXPECT_EQ(q, first);
    EXPECT_EQ(mem_class_cached(0), 0);
    base_free(&q);
}

TEST(BaseMalloc, requests_up_to_4096_above_1024_share_class_8) {
    Drained drained(8);
    for (int32_t size : {1025, 4096}) {
        void *p = base_malloc(4096);
        void *expect = p;
        ASSERT_EQ(base_free(&p), BASE_OK);
        void *q = base_malloc(size);
        EXPECT_EQ(q, expect) << size;
        base_free(&q);
    }
}

// Frees `count` live blocks of a class with an empty cache, then shows that
// `capacity` of them are cached and handed out again newest first.
void expect_cache_capacity(int klass, int count) {
    Drained drained(klass);
    const int32_t size = mem_class_block_size(klass);
    const int capacity = mem_class_capacity(klass);
    const int32_t live = mem_live_count();
    std::vector<void *> blocks(count);
    for (void *&b : blocks) ASSERT_NE(b = base_malloc(size), nullptr);
    for (int i = 0; i < count; ++i) {
        void *v = blocks[i];
        ASSERT_EQ(base_free(&v), BASE_OK);
        EXPECT_EQ(v, nullptr); // nulled whether cached or given back
        ASSERT_EQ(mem_class_cached(klass), std::min(i + 1, capacity));
    }
    EXPECT_EQ(mem_live_count(), live);
    // Any size of the class is served from the cache, newest release first.
    for (int i = capacity - 1; i >= 0; --i) {
        void *p = base_malloc(i % 2 ? size : size / 2 + 1);
        ASSERT_EQ(p, blocks[i]) << i;
        blocks[i] = p;
    }
    EXPECT_EQ(mem_class_cached(klass), 0);
    for (int i = 0; i < capacity; ++i) base_free(&blocks[i]);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(BaseMalloc, class_0_caches_512_and_the_513th_goes_back) { expect_cache_capacity(0, 513); }
TEST(BaseMalloc, class_9_caches_2_and_the_third_goes_back) { expect_cache_capacity(9, 3); }

TEST(BaseMalloc, every_class_caches_exactly_its_capacity) {
    for (int klass = 0; klass < MEM_CLASS_COUNT; ++klass) {
        SCOPED_TRACE(klass);
        expect_cache_capacity(klass, mem_class_capacity(klass) + 1);
    }
}

TEST(BaseMalloc, unpooled_blocks_are_never_cached) {
    Drained drained(9);
    for (int32_t size : {16385, 16512, 100000}) {
        void *p = base_malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(base_test_mem(p), BASE_OK);
        EXPECT_EQ(base_free(&p), BASE_OK);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(mem_class_cached(9), 0) << size;
    }
}

TEST(BaseTestMem, only_start_of_live_block_is_recognised) {
    int local = 0;
    void *p = base_malloc(64);
    ASSERT_NE(p, nullptr);
    char *c = static_cast<char *>(p);
    EXPECT_EQ(base_test_mem(p), BASE_OK);
    EXPECT_EQ(base_test_mem(c + 1), BASE_ENOTFOUND);
    EXPECT_EQ(base_test_mem(c + 63), BASE_ENOTFOUND);
    EXPECT_EQ(base_test_mem(&local), BASE_ENOTFOUND);
    EXPECT_EQ(base_test_mem(nullptr), BASE_ENOTFOUND);
    void *copy = p;
    ASSERT_EQ(base_free(&p), BASE_OK);
    EXPECT_EQ(base_test_mem(copy), BASE_ENOTFOUND);
}

TEST(BaseFree, null_address_or_null_variable_is_accepted) {
    void *none = nullptr;
    EXPECT_EQ(base_free(nullptr), BASE_OK);
    EXPECT_EQ(base_free(&none), BASE_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(BaseFree, pointer_not_held_is_ignored_and_variable_kept) {
    int local = 7;
    void *p = base_malloc(100);
    ASSERT_NE(p, nullptr);
    const int32_t live = mem_live_count();
    void *foreign = &local;
    void *interior = static_cast<char *>(p) + 1;
    void *heap = std::malloc(32); // a system block the allocator never saw
    void *system = heap;
    for (void **v : {&foreign, &interior, &system}) {
        void *before = *v;
        EXPECT_EQ(base_free(v), BASE_OK);
        EXPECT_EQ(*v, before);
    }
    EXPECT_EQ(local, 7);
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(base_test_mem(p), BASE_OK);
    std::free(heap);
    base_free(&p);
}

TEST(BaseFree, second_release_through_stale_copy_is_ignored) {
    for (int32_t size : {8, 16384, 50000}) { // cached, cached, given back
        Drained drained(size > 8 ? 9 : 0);
        void *p = base_malloc(size);
        ASSERT_NE(p, nullptr);
        void *stale = p;
        const int32_t live = mem_live_count();
        ASSERT_EQ(base_free(&p), BASE_OK);
        EXPECT_EQ(p, nullptr);
        const int32_t cached = mem_class_cached(0) + mem_class_cached(9);
        EXPECT_EQ(base_free(&stale), BASE_OK);
        EXPECT_NE(stale, nullptr);
        EXPECT_EQ(mem_live_count(), live - 1);
        EXPECT_EQ(mem_class_cached(0) + mem_class_cached(9), cached) << size;
    }
}

TEST(BaseFree, stale_copy_of_reissued_address_releases_new_owner) {
    // The registry knows addresses, not owners: once an address is handed
    // out again, a release through an old copy takes it from the new owner.
    Drained drained(1);
    void *p = base_malloc(16);
    void *stale = p;
    base_free(&p);
    void *owner = base_malloc(16);
    ASSERT_EQ(owner, stale);
    EXPECT_EQ(base_free(&stale), BASE_OK);
    EXPECT_EQ(stale, nullptr);
    EXPECT_EQ(base_test_mem(owner), BASE_ENOTFOUND);
}

} // namespace
