// Under AddressSanitizer, a block waiting in a class cache is poisoned: a
// read after base_free is reported although the block never went back to the
// system, and the block is usable again once handed out.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/allocator.h"
#include "mokadu/memory.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#define MOKADU_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOKADU_TEST_ASAN 1
#endif
#endif

#ifdef MOKADU_TEST_ASAN
namespace {

TEST(SanitizerDeathTest, read_of_cached_block_after_free_is_reported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Drained drained(3);
            auto *p = static_cast<volatile char *>(base_malloc(64));
            void *v = const_cast<char *>(p);
            base_free(&v);
            if (mem_class_cached(3) == 1) std::fprintf(stderr, "cached\n");
            (void)p[10];
        },
        "cached(.|\n)*use-after-poison");
}

TEST(Sanitizer, reissued_cached_block_is_usable_again) {
    Drained drained(3);
    void *p = base_malloc(64);
    void *first = p;
    base_free(&p);
    p = base_malloc(64);
    ASSERT_EQ(p, first);
    std::memset(p, 1, 64);
    base_free(&p);
}

} // namespace
#endif
