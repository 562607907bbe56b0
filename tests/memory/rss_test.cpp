// What the allocator's memory costs a program whose threads come and go:
// memory freed on one thread, in one size class, must serve the next
// allocations of another class, and of another thread. Measured on the
// resident set of a process of its own (this program run again, for this
// test alone), since whatever earlier tests left in the allocator would
// serve the allocations measured here.
//   1. A tree of a million items is built and destroyed on a thread of its
//      own; its growth of the resident set is the tree's size.
//   2. A million 256-byte blocks, allocated and written on the main thread,
//      may then grow the resident set by at most 1.1 times their bytes: the
//      tree's freed memory is reused.
//   3. Those freed as well, the same tree built on another new thread may
//      grow it by at most a tenth of the tree's size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mokadu/avl.h"
#include "mokadu/memory.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RSS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define RSS_SANITIZED 1
#endif
#endif

namespace {

constexpr intptr_t kItems = 1000000;
constexpr int kBlocks = 1000000;
constexpr int32_t kBlockBytes = 256;

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

int compare_words(const void *a, const void *b, void *) {
    const auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return (x > y) - (x < y);
}

// Builds the tree on a thread of its own and destroys it there; returns how
// far the resident set stood above `from` with the tree built.
double tree_on_new_thread(double from) {
    double grown = 0;
    std::thread([&] {
        avl_tree *t = avl_create(compare_words, nullptr);
        ASSERT_NE(t, nullptr);
        for (intptr_t i = 0; i < kItems; ++i) { // scrambled: a step prime to the count
            void *item = reinterpret_cast<void *>((i * 7919) % kItems + 1);
            ASSERT_NE(avl_probe(t, item), nullptr);
        }
        ASSERT_EQ(avl_count(t), kItems);
        grown = resident_mb() - from;
        avl_destroy(t, nullptr);
    }).join();
    return grown;
}

// The measurement, in the fresh process.
void measure() {
    std::vector<void *> blocks(kBlocks, nullptr); // its own pages before the first reading
    const double start = resident_mb();
    const double tree = tree_on_new_thread(start);
    const double after_tree = resident_mb();
    for (void *&p : blocks) {
        p = base_malloc(kBlockBytes);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, kBlockBytes);
    }
    const double blocks_grown = resident_mb() - after_tree;
    for (void *&p : blocks) ASSERT_EQ(base_free(&p), BASE_OK);
    const double after_blocks = resident_mb();
    const double second_tree = tree_on_new_thread(after_blocks);
    const double own = double(kBlocks) * kBlockBytes / 1e6;
    std::printf("figures: tree of %ld items +%.1f MB (%.1f MB after it was freed); %d live blocks "
                "of %d bytes (%.1f MB) +%.1f MB (limit %.1f); the tree again on a new thread "
                "+%.1f MB (limit %.1f)\n",
                long(kItems), tree, after_tree - start, kBlocks, kBlockBytes, own, blocks_grown,
                1.1 * own, second_tree, tree / 10);
    EXPECT_LE(blocks_grown, 1.1 * own) << "the freed tree's memory was not reused for the blocks";
    EXPECT_LE(second_tree, tree / 10) << "a new thread's tree did not reuse the memory freed";
}

TEST(ResidentSetDeathTest, freed_memory_serves_other_classes_and_threads) {
#ifdef RSS_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory and quarantine are not the allocator's";
#endif
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "under valgrind every block is a heap block of its own";
#endif
    if (std::getenv("MOKADU_RSS_CHILD") != nullptr) {
        measure();
        return;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string command = std::string("MOKADU_RSS_CHILD=1 '") + self +
                                "' --gtest_filter=ResidentSetDeathTest.* 2>&1";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, child)) > 0) output.append(chunk, got);
    const int status = pclose(child);
    const size_t at = output.find("figures:");
    if (at != std::string::npos) {
        std::printf("[ measured ] %s", output.substr(at + 9, output.find('\n', at) - at - 8).c_str());
    }
    EXPECT_EQ(status, 0) << "the fresh process failed:\n" << output;
}

} // namespace
