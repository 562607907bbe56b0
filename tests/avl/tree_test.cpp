// The public tree's handle, insertion, lookup and removal: results on every
// path, allocation failure, the height limit, a randomized run against
// std::map, and several threads on one tree.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "avl/support.h"
#include "avl/tree.h"
#include "mokadu.hpp"
#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"

namespace {

using namespace avl_test;

// Items are pointers to ints, ordered by the pointee: equal keys, distinct pointers.
int by_pointee(const void *a, const void *b, void *) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

std::atomic<int> g_compares{0};
int counting(const void *a, const void *b, void *param) {
    ++g_compares;
    return by_value(a, b, param);
}

// Height of the subtree, or -1 when an AVL balance is wrong anywhere below.
int checked_height(const avl_node *n) {
    if (n == nullptr) return 0;
    int l = checked_height(n->link[0]), r = checked_height(n->link[1]);
    if (l < 0 || r < 0 || r - l != n->balance || n->balance < -1 || n->balance > 1) return -1;
    return 1 + (l > r ? l : r);
}

// Keeps the allocator started and its classes set up, so that leak checks
// and fault counts see only the scenario's own requests.
class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        avl_tree *warm = tree_of({1});
        avl_destroy(warm, nullptr);
        live_ = mem_live_count();
    }
    void TearDown() override {
        mem_fault_fail_nth(0);
        EXPECT_EQ(mem_live_count(), live_) << "blocks leaked";
    }
    int32_t live_ = 0;
};

TEST_F(Tree, new_tree_is_empty_and_every_lookup_gives_null) {
    g_compares = 0;
    avl_tree *t = avl_create(counting, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(avl_count(t), 0);
    EXPECT_EQ(avl_find(t, key(1)), nullptr);
    EXPECT_EQ(avl_find_nolock(t, key(1)), nullptr);
    EXPECT_EQ(avl_find_close(t, key(1)), nullptr);
    EXPECT_EQ(avl_delete(t, key(1)), nullptr);
    EXPECT_EQ(g_compares, 0);
    EXPECT_EQ(avl_destroy(t, nullptr), BASE_OK);
}

TEST_F(Tree, find_close_on_empty_tree_returns_without_taking_the_lock) {
    avl_tree *t = avl_create(by_value, nullptr);
    base_lock_acquire(&t->lock);
    auto done = std::async(std::launch::async, [t] { return avl_find_close(t, key(5)); });
    bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    base_lock_release(&t->lock);
    EXPECT_TRUE(returned);
    EXPECT_EQ(done.get(), nullptr);
    avl_destroy(t, nullptr);
}

TEST_F(Tree, create_without_memory_gives_null) {
    for (long nth : {1L, 2L}) { // the handle block, then its registry node
        mem_fault_fail_nth(nth);
        EXPECT_EQ(avl_create(by_value, nullptr), nullptr) << nth;
        mem_fault_fail_nth(0);
    }
}

TEST_F(Tree, comparison_gets_caller_item_then_stored_item_then_param) {
    struct Seen {
        std::vector<std::pair<intptr_t, intptr_t>> calls;
    } seen;
    auto cmp = [](const void *a, const void *b, void *param) {
        auto *s = static_cast<Seen *>(param);
        s->calls.emplace_back(val(a), val(b));
        return by_value(a, b, nullptr);
    };
    avl_tree *t = avl_create(cmp, &seen);
    avl_insert(t, key(20));
    seen.calls.clear();
    avl_insert(t, key(10));
    avl_find(t, key(10));
    avl_delete(t, key(10));
    using P = std::pair<intptr_t, intptr_t>;
    EXPECT_EQ(seen.calls, (std::vector<P>{{10, 20}, {10, 20}, {10, 10}, {10, 20}, {10, 10}}));
    avl_destroy(t, nullptr);
}

TEST_F(Tree, insert_stores_new_item_and_keeps_the_stored_equal_one) {
    int a = 7, b = 7, c = 3;
    avl_tree *t = avl_create(by_pointee, nullptr);
    EXPECT_EQ(avl_insert(t, &a), nullptr);
    EXPECT_EQ(avl_count(t), 1);
    mem_fault_reset_count();
    EXPECT_EQ(avl_insert(t, &a), nullptr) << "same pointer again";
    EXPECT_EQ(avl_insert(t, &b), &a) << "equal item: the stored one comes back";
    EXPECT_EQ(mem_fault_count(), 0) << "no node is taken for a present key";
    EXPECT_EQ(avl_count(t), 1);
    EXPECT_EQ(avl_find(t, &b), &a);
    EXPECT_EQ(avl_insert(t, &c), nullptr);
    EXPECT_EQ(avl_count(t), 2);
    avl_destroy(t, nullptr);
}

TEST_F(Tree, replace_swaps_the_item_in_place) {
    int a = 7, b = 7, c = 3;
    avl_tree *t = avl_create(by_pointee, nullptr);
    EXPECT_EQ(avl_replace(t, &a), nullptr) << "new item";
    EXPECT_EQ(avl_replace(t, &c), nullptr);
    void **slot = avl_probe(t, &a);
    EXPECT_EQ(avl_replace(t, &a), nullptr) << "same pointer again";
    EXPECT_EQ(avl_replace(t, &b), &a);
    EXPECT_EQ(avl_find(t, &a), &b);
    EXPECT_EQ(avl_count(t), 2);
    EXPECT_EQ(avl_probe(t, &a), slot) << "same node";
    EXPECT_EQ(*slot, &b);
    avl_destroy(t, nullptr);
}

TEST_F(Tree, probe_gives_one_stable_slot_per_key) {
    int a = 7, b = 7;
    avl_tree *t = avl_create(by_pointee, nullptr);
    void **slot = avl_probe(t, &a);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, &a);
    EXPECT_EQ(avl_probe(t, &b), slot);
    EXPECT_EQ(*slot, &a) << "the stored item stays";
    for (int k : {1, 2, 3, 8, 9, 10}) {
        int *item = new int(k);
        avl_insert(t, item);
    }
    EXPECT_EQ(avl_probe(t, &b), slot) << "rotations move no item";
    avl_delete(t, &a);
    avl_destroy(t, [](void *item, void *) {
        if (*static_cast<int *>(item) != 7) delete static_cast<int *>(item);
    });
}

TEST_F(Tree, find_close_returns_the_neighbour_where_the_search_ends) {
    avl_tree *t = tree_of({10, 20, 30});
    struct Case {
        intptr_t sought, expected;
    };
    for (Case c : {Case{20, 20}, Case{25, 30}, Case{15, 10}, Case{5, 10}, Case{35, 30}, Case{10, 10}})
        EXPECT_EQ(val(avl_find_close(t, key(c.sought))), c.expected) << c.sought;
    avl_destroy(t, nullptr);
}

TEST_F(Tree, find_nolock_stops_at_a_null_item_that_find_compares) {
    g_compares = 0;
    avl_tree *t = tree_of({0, -10, 10}, counting); // root is the null item 0
    ASSERT_EQ(t->root.link[0]->data, nullptr);
    g_compares = 0;
    for (intptr_t k : {-10, 0, 10}) EXPECT_EQ(avl_find_nolock(t, key(k)), nullptr) << k;
    EXPECT_EQ(g_compares, 0);
    EXPECT_EQ(val(avl_find(t, key(-10))), -10);
    EXPECT_EQ(val(avl_find(t, key(10))), 10);
    avl_destroy(t, nullptr);
}

TEST_F(Tree, delete_returns_the_stored_pointer) {
    int a = 7, b = 7, c = 3, d = 4;
    avl_tree *t = avl_create(by_pointee, nullptr);
    avl_insert(t, &a);
    avl_insert(t, &c);
    EXPECT_EQ(avl_delete(t, &d), nullptr) << "absent";
    EXPECT_EQ(avl_count(t), 2);
    EXPECT_EQ(avl_delete(t, &b), &a);
    EXPECT_EQ(avl_count(t), 1);
    EXPECT_EQ(avl_find(t, &b), nullptr);
    EXPECT_EQ(avl_delete(t, &c), &c);
    EXPECT_EQ(avl_count(t), 0);
    EXPECT_EQ(t->root.link[0], nullptr);
    avl_destroy(t, nullptr);
}

TEST_F(Tree, destroy_releases_each_item_once_in_post_order_with_the_tree_param) {
    struct Log {
        std::vector<intptr_t> order;
        int foreign_param = 0;
    } log;
    avl_tree *t = tree_of({1, 2, 3, 4, 5, 6, 7});
    t->param = &log;
    EXPECT_EQ(avl_destroy(t,
                          [](void *item, void *param) {
                              static_cast<Log *>(param)->order.push_back(val(item));
                          }),
              BASE_OK);
    EXPECT_EQ(log.order, (std::vector<intptr_t>{1, 3, 2, 5, 7, 6, 4}));
}

TEST_F(Tree, destroy_without_callback_leaves_items_alone) {
    int items[3] = {1, 2, 3};
    avl_tree *t = avl_create(by_pointee, nullptr);
    for (int &i : items) avl_insert(t, &i);
    EXPECT_EQ(avl_destroy(t, nullptr), BASE_OK);
    EXPECT_EQ(items[0] + items[1] + items[2], 6);
}

TEST_F(Tree, destroy_of_a_large_tree_releases_every_node) {
    avl_tree *t = avl_create(by_value, nullptr);
    for (intptr_t k = 0; k < 20000; ++k) avl_insert(t, key(k * 7919 % 20011));
    long released = 0;
    t->param = &released;
    avl_destroy(t, [](void *, void *count) { ++*static_cast<long *>(count); });
    EXPECT_EQ(released, 20000);
}

// Each entry runs one inserting operation with the node allocation refused
// at the given request, and reports whether it signalled the refusal.
TEST_F(Tree, refused_node_leaves_tree_and_count_unchanged) {
    struct Op {
        const char *name;
        bool (*run)(avl_tree *, void *);
    };
    const Op ops[] = {
        {"probe", [](avl_tree *t, void *i) { return avl_probe(t, i) == nullptr; }},
        {"insert", [](avl_tree *t, void *i) { return avl_insert(t, i) == nullptr; }},
        {"replace", [](avl_tree *t, void *i) { return avl_replace(t, i) == nullptr; }},
    };
    for (const Op &op : ops) {
        for (intptr_t fresh : {5, 25, 99}) { // into the root slot, mid-tree, at an end
            avl_tree *t = fresh == 5 ? tree_of({}) : tree_of({10, 20, 30, 40, 50});
            const std::vector<intptr_t> before = items_of(t);
            const int count = avl_count(t);
            const int32_t live = mem_live_count();
            for (long nth : {1L, 2L}) { // the node's block, then its registry node
                mem_fault_fail_nth(nth);
                EXPECT_TRUE(op.run(t, key(fresh))) << op.name;
                mem_fault_fail_nth(0);
                EXPECT_EQ(avl_count(t), count) << op.name;
                EXPECT_EQ(items_of(t), before) << op.name;
                EXPECT_EQ(avl_find(t, key(fresh)), nullptr) << op.name;
                EXPECT_EQ(mem_live_count(), live) << op.name;
                EXPECT_GE(checked_height(t->root.link[0]), 0);
            }
            op.run(t, key(fresh));
            EXPECT_EQ(avl_count(t), count + 1) << op.name << ": works again";
            EXPECT_EQ(avl_find(t, key(fresh)), key(fresh)) << op.name;
            avl_destroy(t, nullptr);
        }
    }
}

// A real tree of AVL_MAX_HEIGHT levels takes at least 5,702,886 items, and
// one whose path is level all the way down (the only kind that refuses)
// 9,227,463 (limit_test.cpp builds both), so these are hand-built right
// spines of that many levels whose balance bytes stand for such a tree (the
// subtrees they imply are left out: an insertion reads only the bytes on its
// path). A spine of level nodes would grow by the new
// maximum and is refused; one leaning right down to its last node takes the
// new maximum with one rotation and stays AVL_MAX_HEIGHT tall, so that a
// caller's traverser still follows every step.
TEST_F(Tree, insertion_refuses_only_what_would_grow_past_the_traverser) {
    struct Case {
        int spine;
        int8_t lean; // balance of every spine node but the last
        bool accepted;
    };
    for (Case c : {Case{AVL_MAX_HEIGHT - 1, 0, true}, Case{AVL_MAX_HEIGHT, 0, false},
                   Case{AVL_MAX_HEIGHT, 1, true}}) {
        SCOPED_TRACE(testing::Message() << "spine " << c.spine << " lean " << int(c.lean));
        avl_tree *t = avl_create(by_value, nullptr);
        avl_node **slot = &t->root.link[0];
        for (int i = 1; i <= c.spine; ++i) {
            auto *n = static_cast<avl_node *>(base_malloc(sizeof(avl_node)));
            *n = avl_node{key(i), {nullptr, nullptr}, i < c.spine ? c.lean : int8_t{0}};
            *slot = n;
            slot = &n->link[1];
        }
        t->count.assign(c.spine);
        const int32_t live = mem_live_count();
        const intptr_t fresh = c.spine + 1;
        void **probed = avl_probe(t, key(fresh));
        EXPECT_EQ(probed != nullptr, c.accepted);
        EXPECT_EQ(avl_count(t), c.spine + (c.accepted ? 1 : 0));
        EXPECT_EQ(mem_live_count(), live + (c.accepted ? 1 : 0)) << "a refusal keeps no node";
        EXPECT_EQ(avl_find(t, key(fresh)), c.accepted ? key(fresh) : nullptr);

        avl_traverser trav{};
        std::vector<intptr_t> seen;
        for (void *item; (item = avl_traverse(t, &trav)) != nullptr;) seen.push_back(val(item));
        EXPECT_EQ(seen.size(), std::size_t(avl_count(t)));
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(seen.back(), c.accepted ? fresh : c.spine);
        avl_destroy(t, nullptr);
    }
}

// Over a few hundred keys, and over enough that the tree outgrows the
// nearest caches.
class TreeRandom : public Tree, public ::testing::WithParamInterface<std::pair<intptr_t, int>> {};

TEST_P(TreeRandom, operations_match_std_map) {
    const auto [range, steps] = GetParam();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<intptr_t> keys(1, range);
    std::map<intptr_t, intptr_t> ref;
    // Item word: key * 1000 + version, ordered by key only.
    auto cmp = [](const void *a, const void *b, void *) {
        intptr_t x = val(a) / 1000, y = val(b) / 1000;
        return (x > y) - (x < y);
    };
    avl_tree *t = avl_create(cmp, nullptr);
    std::size_t largest = 0;
    for (int step = 0; step < steps; ++step) {
        const intptr_t k = keys(rng), item = k * 1000 + step % 1000;
        auto it = ref.find(k);
        switch (rng() % 6) {
        case 0:
        case 1: {
            void *r = avl_insert(t, key(item));
            if (it == ref.end()) {
                EXPECT_EQ(r, nullptr);
                ref[k] = item;
            } else {
                EXPECT_EQ(val(r), it->second == item ? 0 : it->second);
            }
            break;
        }
        case 2: {
            void *r = avl_replace(t, key(item));
            EXPECT_EQ(val(r), it == ref.end() || it->second == item ? 0 : it->second);
            ref[k] = item;
            break;
        }
        case 3: {
            void *r = avl_delete(t, key(k * 1000));
            EXPECT_EQ(val(r), it == ref.end() ? 0 : it->second);
            if (it != ref.end()) ref.erase(it);
            break;
        }
        case 4: {
            const intptr_t want = it == ref.end() ? 0 : it->second;
            EXPECT_EQ(val(avl_find(t, key(k * 1000))), want);
            EXPECT_EQ(val(avl_find_nolock(t, key(k * 1000))), want);
            break;
        }
        default: {
            intptr_t r = val(avl_find_close(t, key(k * 1000)));
            if (ref.empty()) {
                EXPECT_EQ(r, 0);
            } else if (it != ref.end()) {
                EXPECT_EQ(r, it->second);
            } else { // the nearest stored neighbour on one side
                auto above = ref.upper_bound(k);
                bool ok = (above != ref.end() && r == above->second) ||
                          (above != ref.begin() && r == std::prev(above)->second);
                EXPECT_TRUE(ok) << k << " gave " << r;
            }
        }
        }
        ASSERT_EQ(avl_count(t), static_cast<int>(ref.size()));
        largest = std::max(largest, ref.size());
        if (step % 1000 == 0 || step == steps - 1) {
            std::vector<intptr_t> want;
            for (auto &kv : ref) want.push_back(kv.second);
            ASSERT_EQ(items_of(t), want);
            std::vector<intptr_t> stepped;
            avl_traverser tr{};
            for (void *p; (p = avl_traverse(t, &tr)) != nullptr;) stepped.push_back(val(p));
            ASSERT_EQ(stepped, want);
            ASSERT_GE(checked_height(t->root.link[0]), 0);
        }
    }
    if (range > 10000) {
        EXPECT_GT(largest, 8192u);
    }
    avl_destroy(t, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TreeRandom,
                         ::testing::Values(std::pair<intptr_t, int>{600, 30000},
                                           std::pair<intptr_t, int>{16000, 40000}));

// Comparisons from every thread bump this while they run: it can exceed one
// only if two of them ran at once, outside the tree's single lock.
std::atomic<int> g_inside{0};
std::atomic<bool> g_overlap{false};

struct Item {
    int key;
    std::atomic<int> removed{0};
};

int guarded_by_key(const void *a, const void *b, void *) {
    if (++g_inside != 1) g_overlap = true;
    int x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
    --g_inside;
    return (x > y) - (x < y);
}

// 8 threads insert, find and delete on one tree with fresh items each time.
// Every item that was stored is at the end either still in the tree or was
// handed back by exactly one delete; the comparison never ran twice at once.
void run_threads(int key_space, bool disjoint) {
    constexpr int kThreads = 8, kOps = 6000;
    g_overlap = false;
    avl_tree *t = avl_create(guarded_by_key, nullptr);
    std::vector<std::vector<Item>> items(kThreads);
    std::vector<std::vector<char>> stored(kThreads, std::vector<char>(kOps, 0));
    std::atomic<int> bad_delete{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        items[id] = std::vector<Item>(kOps);
        threads.emplace_back([&, id] {
            std::mt19937 rng(id + 1);
            for (int i = 0; i < kOps; ++i) {
                int k = static_cast<int>(rng() % key_space);
                if (disjoint) k = k * kThreads + id;
                Item &mine = items[id][i];
                mine.key = k;
                switch (rng() % 3) {
                case 0:
                    stored[id][i] = avl_insert(t, &mine) == nullptr;
                    break;
                case 1: {
                    auto *gone = static_cast<Item *>(avl_delete(t, &mine));
                    if (gone != nullptr && (gone->key != k || gone->removed.exchange(1) != 0))
                        ++bad_delete;
                    break;
                }
                default: {
                    auto *found = static_cast<Item *>(avl_find(t, &mine));
                    if (found != nullptr && found->key != k) ++bad_delete;
                }
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_FALSE(g_overlap);
    EXPECT_EQ(bad_delete, 0);

    std::vector<Item *> left;
    avl_walk_ex(t, [](void *item, void *out) {
        static_cast<std::vector<Item *> *>(out)->push_back(static_cast<Item *>(item));
    }, &left);
    EXPECT_EQ(static_cast<int>(left.size()), avl_count(t));
    long stored_total = 0, removed_total = 0;
    for (int id = 0; id < kThreads; ++id)
        for (int i = 0; i < kOps; ++i) {
            stored_total += stored[id][i];
            removed_total += items[id][i].removed;
            EXPECT_TRUE(stored[id][i] || !items[id][i].removed) << "removed but never stored";
        }
    for (Item *p : left) EXPECT_EQ(p->removed, 0) << "both removed and still stored";
    EXPECT_EQ(stored_total, removed_total + static_cast<long>(left.size()));
    EXPECT_GE(checked_height(t->root.link[0]), 0);
    avl_destroy(t, nullptr);
}

// Threaded tests carry Concurrency in their suite name, which the
// ThreadSanitizer run selects.
class TreeConcurrency : public Tree {};

TEST_F(TreeConcurrency, eight_threads_on_disjoint_keys_account_for_every_item) { run_threads(400, true); }

TEST_F(TreeConcurrency, eight_threads_on_shared_keys_account_for_every_item) { run_threads(200, false); }

// A size read without the lock beside a writer that fills a tree with n
// items and empties it again. The count only ever steps 0, 1, .., n, .., 0,
// so every reading must be a value on that path: all readings together rise,
// then fall, and never pass n. ThreadSanitizer watches the reads themselves.
template <class Fill, class Empty, class Size>
void size_beside_writer(int n, Fill fill, Empty empty, Size size) {
    std::atomic<bool> done{false};
    std::vector<int> seen;
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            const int v = size();
            if (seen.empty() || seen.back() != v) seen.push_back(v);
        }
    });
    for (int k = 1; k <= n; ++k) fill(k);
    for (int k = 1; k <= n; ++k) empty(k);
    done.store(true, std::memory_order_release);
    reader.join();
    std::size_t peak = 0;
    while (peak + 1 < seen.size() && seen[peak + 1] >= seen[peak]) ++peak;
    for (std::size_t i = peak + 1; i < seen.size(); ++i) ASSERT_LE(seen[i], seen[i - 1]) << i;
    for (int v : seen) ASSERT_TRUE(v >= 0 && v <= n) << v;
    EXPECT_EQ(size(), 0);
}

TEST_F(TreeConcurrency, count_read_beside_writers_is_one_the_tree_held) {
    avl_tree *t = avl_create(by_value, nullptr);
    size_beside_writer(
        20000, [t](int k) { ASSERT_EQ(avl_insert(t, key(k)), nullptr); },
        [t](int k) { ASSERT_EQ(avl_delete(t, key(k)), key(k)); }, [t] { return avl_count(t); });
    avl_destroy(t, nullptr);
}

TEST_F(TreeConcurrency, cxx_size_read_beside_writers_is_one_the_tree_held) {
    mokadu::tree<int> t;
    size_beside_writer(
        20000, [&t](int k) { ASSERT_TRUE(t.insert(k)); }, [&t](int k) { ASSERT_TRUE(t.erase(k)); },
        [&t] { return int(t.size()); });
}

} // namespace
