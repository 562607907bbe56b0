// Helpers shared by the allocator tests: draining a class cache so that a
// test controls what it holds, and running a body in a freshly started
// process so that start-up paths see an allocator that has never run.
#ifndef MOKADU_TESTS_MEMORY_SUPPORT_H
#define MOKADU_TESTS_MEMORY_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "memory/slab.h"
#include "mokadu/memory.h"

// Takes every free block out of a class's cache and keeps it live, so that
// the cache starts empty whatever earlier tests in this process left there.
class Drained {
public:
    explicit Drained(int class_index) {
        while (mem_class_cached(class_index) > 0)
            held_.push_back(base_malloc(mem_class_block_size(class_index)));
    }
    ~Drained() {
        for (void *p : held_) base_free(&p);
    }
    Drained(const Drained &) = delete;
    Drained &operator=(const Drained &) = delete;

private:
    std::vector<void *> held_;
};

// Makes a class a kind of the calling thread's own arena: until a thread has
// carved enough of a kind, its pieces come from the slabs all threads share,
// and a test that watches pieces come back from one slab starts after that.
inline void own_kind(int class_index) {
    std::vector<void *> held;
    while (mem_thread_arena == nullptr || ((mem_thread_arena->own >> class_index) & 1) == 0)
        held.push_back(base_malloc(mem_class_block_size(class_index)));
    for (void *p : held) base_free(&p);
}

// Inside a fresh-process body: report the failed condition and fail the child.
#define CHILD_CHECK(cond)                                                              \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::exit(1);                                                              \
        }                                                                              \
    } while (0)

// Runs body in a re-executed copy of this test binary that runs only the
// current test, so the allocator there has not been started by earlier
// tests (a plain fork would inherit a started one). The child passes when
// body returns normally.
#define EXPECT_IN_FRESH_PROCESS(body)                                        \
    do {                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                      \
        EXPECT_EXIT(                                                         \
            {                                                                \
                body;                                                        \
                std::exit(0);                                                \
            },                                                               \
            ::testing::ExitedWithCode(0), "");                               \
    } while (0)

// Start-up asks the platform for the ten class arrays, then the registry
// (its spare-node stack).
constexpr long kStartupRequests = MEM_CLASS_COUNT + 1;

// Disarms the fault switch after every test, passed or failed.
class FaultTest : public ::testing::Test {
protected:
    void TearDown() override { mem_fault_fail_nth(0); }
};

#endif
