// What freed memory is worth to the next user: spans that a tree gave back
// hold the next blocks of another size, and a tree built on a thread of its
// own after everything was freed fits in what the process already holds.
// Read from the resident set, in plain builds only (a sanitizer keeps freed
// memory on purpose, and valgrind's own heap is what it would measure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "mokadu/avl.h"
#include "mokadu/memory.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RESIDENT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define RESIDENT_SANITIZED 1
#endif
#endif

namespace {

constexpr int kItems = 1000000;
constexpr int32_t kBlock = 256;

long resident_bytes() {
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int compare(const void *a, const void *b, void *) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return (x > y) - (x < y);
}

// A tree of kItems items, inserted in a scattered order.
avl_tree *build_tree() {
    avl_tree *tree = avl_create(compare, nullptr);
    if (tree == nullptr) return nullptr;
    for (uint64_t i = 0; i < kItems; ++i) {
        const uint64_t key = (i * 2654435761u) % kItems + 1;
        if (avl_probe(tree, reinterpret_cast<void *>(key)) == nullptr) {
            avl_destroy(tree, nullptr);
            return nullptr;
        }
    }
    return tree;
}

TEST(Resident, freed_spans_serve_other_sizes_and_other_threads) {
#ifdef RESIDENT_SANITIZED
    GTEST_SKIP() << "a sanitizer keeps freed memory resident";
#endif
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind's heap is not the library's";
    std::vector<void *> blocks(kItems, nullptr);
    std::memset(blocks.data(), 0, blocks.size() * sizeof(void *)); // resident before the first figure

    const long start = resident_bytes();
    avl_tree *tree = build_tree();
    ASSERT_NE(tree, nullptr);
    const long tree_bytes = resident_bytes() - start;
    avl_destroy(tree, nullptr);

    // A million live 256-byte blocks, written through, beside the freed tree.
    const long before_blocks = resident_bytes();
    for (void *&p : blocks) {
        p = base_malloc(kBlock);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5a, kBlock);
    }
    const long block_bytes = resident_bytes() - before_blocks;
    EXPECT_LE(double(block_bytes), 1.1 * double(kBlock) * kItems)
        << "the blocks took " << block_bytes << " bytes beside a freed tree of " << tree_bytes;
    for (void *&p : blocks) base_free(&p);

    // The same tree again, on a thread of its own.
    const long before_thread = resident_bytes();
    long thread_bytes = 0;
    std::thread([&] {
        avl_tree *again = build_tree();
        thread_bytes = resident_bytes() - before_thread;
        ASSERT_NE(again, nullptr);
        avl_destroy(again, nullptr);
    }).join();
    EXPECT_LE(thread_bytes, tree_bytes / 10)
        << "a tree of " << tree_bytes << " bytes grew the resident set by " << thread_bytes << " on a new thread";
    std::printf("[ resident ] tree %.1f MiB; blocks %.1f MiB for %.1f MiB of their own; the tree again on "
                "a new thread %.1f MiB\n",
                tree_bytes / 1048576.0, block_bytes / 1048576.0, double(kBlock) * kItems / 1048576.0,
                thread_bytes / 1048576.0);
}

} // namespace
