// Trees under allocation failure: a build through every inserting call and
// a copy, each allocator request refused in turn. A refused node leaves the
// tree as it was; a refused copy gives null with the source unchanged and
// unlocked; nothing leaks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <algorithm>
#include <vector>

#include "avl/support.h"
#include "avl/tree.h"
#include "support/sweep.h"

namespace {

using namespace avl_test;


// Each inserting call with an item that is new (it takes a node).
enum class call { insert, probe, replace };
bool add(avl_tree *t, call c, intptr_t v) {
    switch (c) {
    case call::insert: return avl_insert(t, key(v)) == nullptr && avl_find(t, key(v)) == key(v);
    case call::probe: return avl_probe(t, key(v)) != nullptr;
    case call::replace: return avl_replace(t, key(v)) == nullptr && avl_find(t, key(v)) == key(v);
    }
    return false;
}

TEST(AvlSweep, build_and_copy_refused_at_each_request) {
    const call calls[] = {call::insert, call::probe, call::replace};
    constexpr intptr_t n = 24;
    fault_sweep([&](sweep_run &run) {
        run.arm();
        avl_tree *t = nullptr;
        if (run.step([&] { t = avl_create(by_value, nullptr); }) != 0) {
            run.disarm();
            EXPECT_EQ(t, nullptr);
            return;
        }
        ASSERT_NE(t, nullptr);
        std::vector<intptr_t> want;
        for (intptr_t v = 1; v <= n; ++v) {
            const intptr_t k = (v * 7) % n + 1; // a mixed order, every key once
            const call c = calls[v % 3];
            bool ok = false;
            if (run.step([&] { ok = add(t, c, k); }) != 0) {
                EXPECT_FALSE(ok) << "refused node reported as stored, key " << k;
                EXPECT_EQ(avl_find(t, key(k)), nullptr);
            } else {
                EXPECT_TRUE(ok) << k;
                want.push_back(k);
            }
            EXPECT_EQ(avl_count(t), int(want.size()));
        }
        std::sort(want.begin(), want.end());
        avl_tree *dup = nullptr;
        const long copy_refused = run.step([&] { dup = avl_copy(t, nullptr); });
        run.disarm();
        EXPECT_EQ(items_of(t), want);
        ASSERT_TRUE(base_lock_trylock(&t->lock)) << "source left locked";
        base_lock_release(&t->lock);
        if (copy_refused != 0) {
            EXPECT_EQ(dup, nullptr);
        } else {
            ASSERT_NE(dup, nullptr);
            EXPECT_EQ(items_of(dup), want);
            EXPECT_EQ(avl_count(dup), avl_count(t));
            avl_destroy(dup, nullptr);
        }
        avl_destroy(t, nullptr);
    });
}

} // namespace
