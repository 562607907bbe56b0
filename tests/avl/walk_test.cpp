// Walks, step-wise traversal and copying of the public tree: order, the
// traverser's life, the copy's shape and items, failure part-way through a
// copy, and a walk beside inserting threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "avl/support.h"
#include "avl/tree.h"
#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"

namespace {

using namespace avl_test;

// Inserts in ascending order, so the resulting shape is the same each time and tests can rely on
// it: 1 to 7 gives a perfect tree with 4 at the top. With from greater than to the tree stays
// empty. The caller destroys the tree.
avl_tree *tree_of_range(intptr_t from, intptr_t to) {
    avl_tree *t = avl_create(by_value, nullptr);
    for (intptr_t k = from; k <= to; ++k) avl_insert(t, key(k));
    return t;
}

// The walks and the traversals, locked and not, as one table.
struct Walker {
    const char *name;
    // Returns the visited items as integers, in the order visited, so that one expected vector
    // serves each row of the table.
    std::vector<intptr_t> (*all)(avl_tree *);
};

std::vector<intptr_t> by_walk(avl_tree *t) {
    std::vector<intptr_t> v;
    EXPECT_EQ(avl_walk(t, collect, &v), BASE_OK);
    return v;
}
std::vector<intptr_t> by_walk_ex(avl_tree *t) {
    std::vector<intptr_t> v;
    EXPECT_EQ(avl_walk_ex(t, collect, &v), 0);
    return v;
}
// Step is a template argument, not a function argument, so that each instance is a plain function
// that fits Walker::all. The loop ends at the first null, so a tree holding a null item would stop
// it early, with started still 1, and fail the check below.
template <void *(*Step)(avl_tree *, avl_traverser *)>
std::vector<intptr_t> by_steps(avl_tree *t) {
    std::vector<intptr_t> v;
    avl_traverser tr{};
    for (void *p; (p = Step(t, &tr)) != nullptr;) v.push_back(val(p));
    EXPECT_EQ(tr.started, 0);
    return v;
}
void *step_locked(avl_tree *t, avl_traverser *tr) { return avl_traverse(t, tr); }
void *step_ex(avl_tree *t, avl_traverser *tr) { return avl_traverse_ex(t, tr); }

const Walker kWalkers[] = {
    {"walk", by_walk},
    {"walk_ex", by_walk_ex},
    {"traverse", by_steps<step_locked>},
    {"traverse_ex", by_steps<step_ex>},
};

// Same shape, same balance bytes, node for node; items compared by `same`.
template <class Same>
bool same_shape(const avl_node *a, const avl_node *b, Same same) {
    // If either side has ended, the shapes agree only if both have.
    if (a == nullptr || b == nullptr) return a == b;
    // a != b demands separate nodes: a copy that shared a node with its source would fail here
    // even though the contents match.
    return a != b && a->balance == b->balance && same(a->data, b->data) &&
           same_shape(a->link[0], b->link[0], same) && same_shape(a->link[1], b->link[1], same);
}
bool identical(const void *a, const void *b) { return a == b; }

class Walk : public ::testing::Test {
  protected:
    // Runs create, insert, copy and destroy once before taking the baseline, so that blocks still
    // live after a first use are counted in live_ and not reported as a leak of the test. The
    // count must therefore be read last.
    void SetUp() override {
        avl_destroy(tree_of({1}), nullptr);
        avl_tree *src = tree_of_range(1, 3);
        avl_destroy(avl_copy(src, nullptr), nullptr);
        avl_destroy(src, nullptr);
        live_ = mem_live_count();
    }
    void TearDown() override {
        // Switches off any refusal still armed, so that it cannot reach the next test. A test left
        // early by an ASSERT skips its avl_destroy calls and so reports leaked blocks here as
        // well.
        mem_fault_fail_nth(0);
        EXPECT_EQ(mem_live_count(), live_) << "blocks leaked";
    }
    int32_t live_ = 0;
};

TEST_F(Walk, empty_tree_visits_nothing) {
    avl_tree *t = tree_of({});
    for (const Walker &w : kWalkers) EXPECT_TRUE(w.all(t).empty()) << w.name;
    avl_traverser tr{};
    EXPECT_EQ(avl_traverse(t, &tr), nullptr);
    EXPECT_EQ(tr.started, 0);
    avl_destroy(t, nullptr);
}

TEST_F(Walk, every_walker_visits_in_ascending_order) {
    avl_tree *t = tree_of({4, 1, 7, 3, 6, 2, 5, 9, 8});
    for (const Walker &w : kWalkers)
        EXPECT_EQ(w.all(t), (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << w.name;
    avl_destroy(t, nullptr);
}

// The param is what is being tested, so the callback cannot learn the expected pointer from it and
// compares against this global instead.
void *g_walk_param;
int g_visits, g_wrong_param;
void check_param(void *, void *param) {
    ++g_visits;
    if (param != g_walk_param) ++g_wrong_param;
}

TEST_F(Walk, walk_hands_the_callback_its_own_param_not_the_tree_param) {
    int tree_param = 0, walk_param = 0;
    avl_tree *t = tree_of({1, 2, 3}, by_value, &tree_param);
    g_walk_param = &walk_param;
    g_visits = g_wrong_param = 0;
    avl_walk(t, check_param, &walk_param);
    avl_walk_ex(t, check_param, &walk_param);
    // Three items seen by two walks make six visits.
    EXPECT_EQ(g_visits, 6);
    EXPECT_EQ(g_wrong_param, 0);
    avl_destroy(t, nullptr);
}

TEST_F(Walk, traverse_gives_one_to_seven_then_null_then_starts_over) {
    avl_tree *t = tree_of_range(1, 7);
    for (auto step : {step_locked, step_ex}) {
        avl_traverser tr{};
        for (intptr_t k = 1; k <= 7; ++k) EXPECT_EQ(val(step(t, &tr)), k);
        EXPECT_EQ(step(t, &tr), nullptr);
        EXPECT_EQ(tr.started, 0);
        // The same traverser is used again without being cleared: the null at the end has put it
        // back to its starting state.
        EXPECT_EQ(val(step(t, &tr)), 1);
        EXPECT_EQ(tr.started, 1);
    }
    avl_destroy(t, nullptr);
}

TEST_F(Walk, stored_null_item_comes_back_mid_traversal_and_the_walk_goes_on) {
    avl_tree *t = tree_of({0, -1, 1}); // item 0 is the null pointer
    avl_traverser tr{};
    EXPECT_EQ(val(avl_traverse(t, &tr)), -1);
    // Null alone does not tell a stored null item from the end. The caller has to look at started,
    // which is 1 here and 0 after the last item.
    EXPECT_EQ(avl_traverse(t, &tr), nullptr);
    EXPECT_EQ(tr.started, 1) << "still under way";
    EXPECT_EQ(val(avl_traverse(t, &tr)), 1);
    EXPECT_EQ(avl_traverse(t, &tr), nullptr);
    EXPECT_EQ(tr.started, 0);
    EXPECT_EQ(by_walk(t), (std::vector<intptr_t>{-1, 0, 1}));
    avl_destroy(t, nullptr);
}

TEST_F(Walk, traversal_of_a_full_height_tree_stays_within_the_traverser) {
    // 1..(2^16 - 1) ascending makes a perfect tree of 16 levels; the path
    // holds at most one entry per level.
    avl_tree *t = tree_of_range(1, (1 << 16) - 1);
    avl_traverser tr{};
    int32_t deepest = 0;
    intptr_t expect = 1;
    for (void *p; (p = avl_traverse_ex(t, &tr)) != nullptr; ++expect) {
        // ASSERT stops at the first wrong item; the loop would otherwise report up to 65535
        // failures.
        ASSERT_EQ(val(p), expect);
        deepest = tr.depth > deepest ? tr.depth : deepest;
    }
    EXPECT_EQ(expect, 1 << 16);
    // A leaf on level 16 has 15 nodes above it, so the recorded path peaks at 15.
    EXPECT_EQ(deepest, 15);
    avl_destroy(t, nullptr);
}

std::vector<intptr_t> g_copied;
// Multiplies by ten so that a copied item differs from its source: 3 becomes 30. A copy that
// skipped the function, or called it twice for an item, would show.
void *log_copy(void *item, void *) {
    g_copied.push_back(val(item));
    return key(val(item) * 10);
}

TEST_F(Walk, copy_builds_the_same_shape_in_pre_order) {
    int param = 0;
    avl_tree *src = tree_of_range(1, 7);
    src->param = &param;
    g_copied.clear();
    avl_tree *dup = avl_copy(src, log_copy);
    ASSERT_NE(dup, nullptr);
    // In the perfect tree of 1 to 7 a node comes before its left subtree, and that before the
    // right one: 4, then 2 with 1 and 3, then 6 with 5 and 7.
    EXPECT_EQ(g_copied, (std::vector<intptr_t>{4, 2, 1, 3, 6, 5, 7}));
    EXPECT_EQ(avl_count(dup), 7);
    EXPECT_EQ(dup->param, &param);
    EXPECT_EQ(dup->compare, src->compare);
    // The whole tree hangs from link[0] of the embedded root node, so link[1] has to stay null in
    // the copy too.
    EXPECT_EQ(dup->root.link[1], nullptr);
    EXPECT_TRUE(same_shape(src->root.link[0], dup->root.link[0],
                           [](const void *a, const void *b) { return val(a) * 10 == val(b); }));
    EXPECT_EQ(avl_destroy(dup, nullptr), BASE_OK);
    avl_destroy(src, nullptr);
}

TEST_F(Walk, copy_keeps_unbalanced_shapes_and_balance_bytes) {
    avl_tree *src = tree_of({50, 30, 70, 20, 40, 60, 10, 35, 45, 5});
    // Taking out 60 leaves 70 as a leaf beside a much taller left side, which forces a rebalance.
    // The nine items left cannot fill a perfect tree, so some node has subtrees of unequal height
    // for the copy to reproduce.
    avl_delete(src, key(60));
    avl_tree *dup = avl_copy(src, nullptr);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(same_shape(src->root.link[0], dup->root.link[0], identical));
    EXPECT_EQ(avl_count(dup), avl_count(src));
    avl_destroy(dup, nullptr);
    avl_destroy(src, nullptr);
}

TEST_F(Walk, shallow_copy_shares_items_and_leaves_them_to_the_source) {
    int items[5] = {3, 1, 4, 2, 5};
    // Subtraction cannot overflow for values as small as 1 to 5.
    auto cmp = [](const void *a, const void *b, void *) {
        return *static_cast<const int *>(a) - *static_cast<const int *>(b);
    };
    avl_tree *src = avl_create(cmp, nullptr);
    for (int &i : items) avl_insert(src, &i);
    avl_tree *dup = avl_copy(src, nullptr);
    ASSERT_NE(dup, nullptr);
    // Getting back &i, and not just an equal value, shows that the copy holds the caller's own
    // pointers.
    for (int &i : items) EXPECT_EQ(avl_find(dup, &i), &i);
    avl_destroy(dup, nullptr);
    for (int &i : items) EXPECT_EQ(avl_find(src, &i), &i);
    avl_destroy(src, nullptr);
}

TEST_F(Walk, copy_of_an_empty_tree_calls_nothing) {
    avl_tree *src = tree_of({});
    g_copied.clear();
    avl_tree *dup = avl_copy(src, log_copy);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(g_copied.empty());
    EXPECT_EQ(avl_count(dup), 0);
    EXPECT_EQ(dup->root.link[0], nullptr);
    avl_destroy(dup, nullptr);
    avl_destroy(src, nullptr);
}

TEST_F(Walk, copy_stores_a_null_result_and_keeps_the_source_count) {
    avl_tree *src = tree_of_range(1, 7);
    // Plain avl_copy takes a null result as an item and not as a failure. Null reads as 0 and sits
    // where 3 was, so the copy is no longer in key order; the test only counts and walks it, which
    // needs no comparisons.
    avl_tree *dup = avl_copy(src, [](void *item, void *) { return val(item) == 3 ? nullptr : item; });
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(avl_count(dup), 7);
    EXPECT_EQ(by_walk(dup), (std::vector<intptr_t>{1, 2, 0, 4, 5, 6, 7}));
    avl_destroy(dup, nullptr);
    avl_destroy(src, nullptr);
}

// Refuses each allocation request of a copy in turn, until one copy needs
// no more requests than the one refused.
template <class Attempt>
void sweep_copy_failures(avl_tree *src, Attempt attempt) {
    // The attempt returns null on failure, or else a tree that this function destroys without a
    // release callback. An attempt whose items need freeing must do that itself before returning.
    const std::vector<intptr_t> before = by_walk(src);
    const int32_t live = mem_live_count();
    for (long nth = 1;; ++nth) {
        mem_fault_fail_nth(nth);
        avl_tree *dup = attempt(src);
        const long requests = mem_fault_count();
        mem_fault_fail_nth(0);
        if (dup != nullptr) {
            // A copy that succeeds must never have reached the refused request, so it made at most
            // nth - 1 of them.
            EXPECT_LT(requests, nth) << "succeeded although a request was refused";
            EXPECT_TRUE(same_shape(src->root.link[0], dup->root.link[0],
                                   [](const void *, const void *) { return true; }));
            avl_destroy(dup, nullptr);
            // Guards against a sweep that ends too soon. With 12 items there are 13 blocks at two
            // requests each, so the first success can come no earlier than nth = 27.
            EXPECT_GT(nth, 2 * (1 + avl_count(src))) << "handle and nodes, block and registry node";
            break;
        }
        EXPECT_EQ(mem_live_count(), live) << "request " << nth;
        EXPECT_EQ(by_walk(src), before) << "request " << nth;
        // Trying the lock reports one left held as a failure, where a blocking acquire would hang
        // the test.
        ASSERT_TRUE(base_lock_trylock(&src->lock)) << "source left locked";
        base_lock_release(&src->lock);
    }
}

TEST_F(Walk, copy_failing_at_any_allocation_releases_everything_it_built) {
    avl_tree *src = tree_of_range(1, 12);
    sweep_copy_failures(src, [](avl_tree *s) { return avl_copy(s, nullptr); });
    avl_destroy(src, nullptr);
}

// Items produced by the copy function are heap ints; the release callback
// must give back exactly those produced by a copy that then failed.
struct Ledger {
    // Pointers, not values, are recorded, so equal sets mean that the very ints produced were
    // given back.
    std::set<int *> produced, released;
    int fail_at = 0; // the copy function returns null on this call (1-based)
    int calls = 0;
};
Ledger g_ledger;

void *produce(void *item, void *) {
    // calls is raised before the comparison, so fail_at = 1 refuses the first call, and the
    // default 0 never matches.
    if (++g_ledger.calls == g_ledger.fail_at) return nullptr;
    int *p = new int(static_cast<int>(val(item)));
    g_ledger.produced.insert(p);
    return p;
}
void release_produced(void *item, void *) {
    auto *p = static_cast<int *>(item);
    // insert reports false for a pointer already in the set, which exposes a second release.
    EXPECT_TRUE(g_ledger.released.insert(p).second) << "released twice";
    delete p;
}

TEST_F(Walk, checked_copy_failing_in_the_copy_function_releases_what_it_produced) {
    avl_tree *src = tree_of_range(1, 7);
    for (int fail_at = 1; fail_at <= 7; ++fail_at) {
        g_ledger = Ledger{};
        g_ledger.fail_at = fail_at;
        const int32_t live = mem_live_count();
        EXPECT_EQ(avl_copy_checked(src, produce, release_produced), nullptr) << fail_at;
        // The failing call adds nothing to the ledger: with fail_at = 4, three ints were produced
        // and three must come back. Unlike avl_copy, the checked copy treats null as failure.
        EXPECT_EQ(static_cast<int>(g_ledger.produced.size()), fail_at - 1);
        EXPECT_EQ(g_ledger.released, g_ledger.produced) << fail_at;
        EXPECT_EQ(mem_live_count(), live);
        ASSERT_TRUE(base_lock_trylock(&src->lock));
        base_lock_release(&src->lock);
    }
    EXPECT_EQ(avl_count(src), 7);
    avl_destroy(src, nullptr);
}

TEST_F(Walk, checked_copy_failing_at_any_allocation_releases_what_it_produced) {
    avl_tree *src = tree_of_range(1, 9);
    sweep_copy_failures(src, [](avl_tree *s) {
        // Starts each attempt with an empty ledger, so that the sets describe this copy alone.
        g_ledger = Ledger{};
        avl_tree *dup = avl_copy_checked(s, produce, release_produced);
        if (dup == nullptr) {
            EXPECT_EQ(g_ledger.released, g_ledger.produced);
        } else {
            EXPECT_TRUE(g_ledger.released.empty());
            // The sweep destroys the tree without a callback, so the ints are freed here. The tree
            // then holds dangling pointers, which is acceptable only because the sweep's shape
            // comparison ignores the items.
            avl_walk(dup, release_produced, nullptr);
        }
        return dup;
    });
    avl_destroy(src, nullptr);
}

TEST_F(Walk, checked_copy_that_succeeds_equals_a_plain_copy) {
    avl_tree *src = tree_of_range(1, 20);
    g_ledger = Ledger{};
    avl_tree *dup = avl_copy_checked(src, produce, release_produced);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(g_ledger.released.empty());
    // The two sides store items differently: the source holds integers made by key, the copy
    // pointers to heap ints.
    EXPECT_TRUE(same_shape(src->root.link[0], dup->root.link[0], [](const void *a, const void *b) {
        return val(a) == *static_cast<const int *>(b);
    }));
    avl_destroy(dup, release_produced);
    EXPECT_EQ(g_ledger.released, g_ledger.produced);
    avl_destroy(src, nullptr);
}

// Every callback bumps this while it runs; above one means a walk callback
// and a comparison of another thread overlapped, i.e. one ran unlocked.
std::atomic<int> g_inside{0};
std::atomic<bool> g_overlap{false};

// Counts a callback in for exactly its scope. A callback that called guarded_compare on its own
// thread would also count as an overlap, so guarded_visit makes no call that compares items.
struct Enter {
    Enter() {
        if (++g_inside != 1) g_overlap = true;
    }
    ~Enter() { --g_inside; }
};

int guarded_compare(const void *a, const void *b, void *param) {
    Enter e;
    return by_value(a, b, param);
}

struct Pass {
    avl_tree *tree;
    intptr_t last = 0;
    // -1 marks that no item has been visited yet; the first visit replaces it with the tree's
    // count.
    int visits = 0, count_at_start = -1;
    bool ordered = true;
};

void guarded_visit(void *item, void *param) {
    Enter e;
    auto *p = static_cast<Pass *>(param);
    if (p->count_at_start < 0) p->count_at_start = avl_count(p->tree); // stable under the lock
    // The first visit has no predecessor to compare with. After that the order must be strict, so
    // an item seen twice also fails.
    if (p->visits++ > 0 && val(item) <= p->last) p->ordered = false;
    p->last = val(item);
}

// Threaded tests carry Concurrency in their suite name, which the
// ThreadSanitizer run selects.
class WalkConcurrency : public Walk {};

TEST_F(WalkConcurrency, walk_beside_inserters_sees_a_whole_tree_each_time) {
    avl_tree *t = avl_create(guarded_compare, nullptr);
    // This key lies above the writers' largest, 1999 * 4 + 3 + 1 = 8000, so it never collides with
    // theirs.
    avl_insert(t, key(1 << 30)); // never empty, so every pass reads the count
    g_overlap = false;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    // Plain bools are enough: only the walker writes them, and the test reads them after join.
    bool whole = true, ordered = true;
    std::thread walker([&] {
        while (!stop) {
            Pass p{t};
            avl_walk(t, guarded_visit, &p);
            whole = whole && p.visits == p.count_at_start;
            ordered = ordered && p.ordered;
            ++passes;
            // The mutex is not fair: leave the writers room between passes.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> writers;
    for (int id = 0; id < 4; ++id)
        writers.emplace_back([t, id, &passes] {
            while (passes == 0) std::this_thread::yield(); // the walker is running
            // Each writer has its own keys: id 0 inserts 1, 5, up to 7997 and id 3 inserts 4, 8,
            // up to 8000. Together they cover 1 to 8000 once each, which with the first key makes
            // 8001.
            for (intptr_t k = 0; k < 2000; ++k) avl_insert(t, key(k * 4 + id + 1));
        });
    for (auto &w : writers) w.join();
    stop = true;
    walker.join();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(ordered);
    EXPECT_FALSE(g_overlap);
    EXPECT_EQ(avl_count(t), 8001);
    EXPECT_EQ(by_walk(t).size(), 8001u);
    avl_destroy(t, nullptr);
}

TEST_F(WalkConcurrency, copy_function_runs_under_the_source_lock) {
    avl_tree *src = tree_of_range(1, 5);
    // The copy function captures nothing, as it is passed as a plain callback, so it reaches the
    // source through this static.
    static avl_tree *g_src;
    g_src = src;
    avl_tree *dup = avl_copy(src, [](void *item, void *) {
        // Another thread cannot take the source's lock while the copy runs.
        bool taken = true;
        // The helper only tries the lock, so joining it from inside the callback cannot deadlock.
        // If it does get the lock it gives it back, and the copy can still finish.
        std::thread([&taken] {
            taken = base_lock_trylock(&g_src->lock);
            if (taken) base_lock_release(&g_src->lock);
        }).join();
        EXPECT_FALSE(taken);
        return item;
    });
    ASSERT_NE(dup, nullptr);
    avl_destroy(dup, nullptr);
    avl_destroy(src, nullptr);
}

} // namespace
