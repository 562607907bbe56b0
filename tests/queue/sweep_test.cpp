// The queue under allocation failure: create and fill with each allocator
// request refused in turn. A refused cell gives BASE_ENOMEM and leaves the
// queue as it was; nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mokadu/queue.h"
#include "support/sweep.h"

namespace {

void *item(uintptr_t n) { return reinterpret_cast<void *>(n); }

TEST(QueueSweep, create_and_fill_refused_at_each_request) {
    constexpr uintptr_t n = 16;
    fault_sweep([&](sweep_run &run) {
        run.arm();
        queue *q = nullptr;
        if (run.step([&] { q = queue_create(); }) != 0) {
            run.disarm();
            EXPECT_EQ(q, nullptr);
            return;
        }
        ASSERT_NE(q, nullptr);
        std::vector<void *> want;
        for (uintptr_t i = 1; i <= n; ++i) {
            int rc = 0;
            if (run.step([&] { rc = queue_insert(q, item(i)); }) != 0) {
                EXPECT_EQ(rc, BASE_ENOMEM);
            } else {
                EXPECT_EQ(rc, BASE_OK);
                want.push_back(item(i));
            }
            EXPECT_EQ(queue_count(q), int(want.size()));
        }
        run.disarm();
        std::vector<void *> got;
        while (void *it = queue_delete(q)) got.push_back(it);
        EXPECT_EQ(got, want);
        EXPECT_EQ(queue_destroy(&q, nullptr), BASE_OK);
    });
}

} // namespace
