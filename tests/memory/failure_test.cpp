// Start-up and every allocation failure path, driven by the fault switch.
// Start-up tests run in a fresh process so they see an allocator that has
// never started, however the test binary is run.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "memory/slab.h"
#include "mokadu/memory.h"
#include "support.h"

namespace {

using Startup = FaultTest;
using Refusal = FaultTest;

TEST_F(Startup, nothing_is_recorded_before_first_use) {
    EXPECT_IN_FRESH_PROCESS({
        int local = 0;
        void *none = nullptr;
        mem_fault_reset_count();
        CHILD_CHECK(base_test_mem(&local) == BASE_ENOTFOUND);
        CHILD_CHECK(base_test_mem(nullptr) == BASE_ENOTFOUND);
        CHILD_CHECK(base_free(nullptr) == BASE_OK);
        CHILD_CHECK(base_free(&none) == BASE_OK);
        CHILD_CHECK(mem_fault_count() == 0); // none of these started it
    });
}

TEST_F(Startup, non_positive_request_starts_allocator_once) {
    EXPECT_IN_FRESH_PROCESS({
        mem_fault_reset_count();
        CHILD_CHECK(base_malloc(0) == nullptr);
        CHILD_CHECK(mem_fault_count() == kStartupRequests);
        CHILD_CHECK(base_malloc(-5) == nullptr);
        CHILD_CHECK(mem_fault_count() == kStartupRequests);
        CHILD_CHECK(mem_live_count() == 0);
    });
}

TEST_F(Startup, release_of_foreign_pointer_starts_allocator) {
    EXPECT_IN_FRESH_PROCESS({
        int local = 0;
        void *foreign = &local;
        mem_fault_reset_count();
        CHILD_CHECK(base_free(&foreign) == BASE_OK);
        CHILD_CHECK(foreign == &local);
        CHILD_CHECK(mem_fault_count() == kStartupRequests);
    });
}

TEST_F(Startup, missing_registry_fails_calls_until_a_retry_succeeds) {
    EXPECT_IN_FRESH_PROCESS({
        int local = 0;
        void *foreign = &local;
        mem_fault_fail_nth(kStartupRequests); // the registry's spare-node stack
        CHILD_CHECK(base_malloc(8) == nullptr);
        CHILD_CHECK(mem_fault_count() == kStartupRequests);

        mem_fault_fail_nth(1); // the retry asks for the registry only
        CHILD_CHECK(base_free(&foreign) == BASE_ENOMEM);
        CHILD_CHECK(foreign == &local);
        CHILD_CHECK(mem_fault_count() == 1);
        CHILD_CHECK(base_test_mem(&local) == BASE_ENOTFOUND);

        mem_fault_reset_count();
        void *p = base_malloc(8);
        CHILD_CHECK(p != nullptr);
        CHILD_CHECK(mem_fault_count() == 3); // registry, block, node
        CHILD_CHECK(base_test_mem(p) == BASE_OK);
        CHILD_CHECK(mem_live_count() == 1);
        CHILD_CHECK(base_free(&p) == BASE_OK && p == nullptr);
        CHILD_CHECK(mem_live_count() == 0);
    });
}

TEST_F(Startup, missing_registry_fails_first_release_too) {
    EXPECT_IN_FRESH_PROCESS({
        int local = 0;
        void *foreign = &local;
        mem_fault_fail_nth(kStartupRequests);
        CHILD_CHECK(base_free(&foreign) == BASE_ENOMEM);
        CHILD_CHECK(foreign == &local);
        CHILD_CHECK(base_free(&foreign) == BASE_OK); // retried and started
        CHILD_CHECK(foreign == &local);
    });
}

TEST_F(Startup, concurrent_first_calls_start_allocator_once) {
    EXPECT_IN_FRESH_PROCESS({
        constexpr int kThreads = 8;
        mem_fault_reset_count();
        std::vector<std::thread> threads;
        std::vector<void *> blocks(kThreads);
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&blocks, i] { blocks[i] = base_malloc(8); });
        for (auto &t : threads) t.join();
        for (void *p : blocks) CHILD_CHECK(p != nullptr);
        // Start-up once, then a block and a node per thread.
        CHILD_CHECK(mem_fault_count() == kStartupRequests + 2 * kThreads);
        CHILD_CHECK(mem_live_count() == kThreads);
        for (void *&p : blocks) CHILD_CHECK(base_free(&p) == BASE_OK);
    });
}

TEST(StartupDeathTest, missing_class_array_ends_process_with_message) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (long nth : {1L, long(MEM_CLASS_COUNT)}) {
        EXPECT_EXIT(
            {
                mem_fault_fail_nth(nth);
                base_malloc(8);
            },
            ::testing::ExitedWithCode(253), "base_malloc overflow");
    }
}

// A request refused at each point of base_malloc: the call gives null and
// nothing stays recorded, cached or leaked.
struct Point {
    const char *name;
    int klass;
    int32_t size;
    long nth;         // which request to refuse: 1 the block, 2 the node
    bool from_cache;  // a block waits in the class cache beforehand
    int cache_change; // cached blocks of the class afterwards, relative
};

TEST_F(Refusal, refused_request_gives_null_and_records_nothing) {
    const Point points[] = {
        {"pooled block", 3, 64, 1, false, 0},
        {"pooled block, one cached", 3, 64, 1, true, 0},
        {"node for fresh block", 3, 64, 2, false, 0},
        {"node for cached block", 3, 64, 2, true, -1}, // the block goes to the system
        // A block of up to 32 bytes brings its node in its cell, but the node
        // is still a request of its own.
        {"cell block", 2, 32, 1, false, 0},
        {"node of fresh cell", 2, 32, 2, false, 0},
        {"node of cached cell", 2, 32, 2, true, -1},
        {"node of fresh 8-byte cell", 0, 8, 2, false, 0},
        {"unpooled block", 3, 20000, 1, false, 0},
        {"node for unpooled block", 3, 20000, 2, false, 0},
    };
    ASSERT_EQ(base_malloc(0), nullptr); // started before counting
    for (const Point &pt : points) {
        SCOPED_TRACE(pt.name);
        Drained drained(pt.klass);
        if (pt.from_cache) {
            void *p = base_malloc(pt.size);
            ASSERT_EQ(base_free(&p), BASE_OK);
        }
        // A freshly carved block that is refused goes back to its span: a
        // block carved just before shows the span and its free count.
        const bool carves = !pt.from_cache && pt.size <= mem_class_block_size(MEM_CLASS_COUNT - 1);
        void *probe = carves ? base_malloc(pt.size) : nullptr;
        const mem_span *span = probe != nullptr ? mem_span_of(probe) : nullptr;
        const int32_t span_free = span != nullptr ? span->free : 0;
        const int32_t cached = mem_class_cached(pt.klass);
        const int32_t live = mem_live_count();
        mem_fault_fail_nth(pt.nth);
        EXPECT_EQ(base_malloc(pt.size), nullptr);
        EXPECT_EQ(mem_fault_count(), pt.nth);
        EXPECT_EQ(mem_live_count(), live);
        EXPECT_EQ(mem_class_cached(pt.klass), cached + pt.cache_change);
        if (span != nullptr) {
            EXPECT_EQ(span->free, span_free) << "the refused block's piece is back in its span";
        }
        mem_fault_fail_nth(0);

        void *p = base_malloc(pt.size); // the next request is served
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(base_free(&p), BASE_OK);
        EXPECT_EQ(mem_live_count(), live);
        base_free(&probe);
    }
}

TEST_F(Refusal, release_needs_no_allocation) {
    void *p = base_malloc(16);
    ASSERT_NE(p, nullptr);
    const int32_t live = mem_live_count();
    mem_fault_fail_from(1);
    EXPECT_EQ(base_free(&p), BASE_OK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(mem_live_count(), live - 1);
}

} // namespace
