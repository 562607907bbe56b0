// The balancing core on a small instance of its own: int payloads, a root
// slot and count, and a node source that can be told to refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "avl/core.h"

namespace {

struct TNode {
    int key;
    TNode *link[2];
    int8_t balance;
};

class Tree {
public:
    Tree() { root_.link[0] = root_.link[1] = nullptr; }
    ~Tree() { release(root_.link[0]); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    TNode *root() const { return root_.link[0]; }
    int32_t count() const { return count_; }
    // Takes over an empty tree's place with a ready-made one.
    void adopt(TNode *root, int32_t count) {
        root_.link[0] = root;
        count_ = count;
    }

    // Both descents of the core; the tests run the branching one unless they
    // say otherwise.
    mokadu::avl::Descent descent = mokadu::avl::Descent::branch;
    bool refuse = false;    // the node source yields null
    int max_height = mokadu::avl::kUnlimited;
    int comparisons = 0;    // calls of the comparison so far
    int requests = 0;       // calls of the node source so far
    std::vector<TNode *> sunk; // nodes handed to the sink, in order

    mokadu::avl::InsertResult<TNode> insert(int key) {
        auto cmp = [this, key](const TNode *n) { return compare(key, n); };
        auto make = [this, key]() -> TNode * {
            ++requests;
            if (refuse) return nullptr;
            auto *n = new TNode;
            n->key = key;
            return n;
        };
        if (descent == mokadu::avl::Descent::select)
            return mokadu::avl::insert<mokadu::avl::Descent::select>(&root_, count_, cmp, make, max_height);
        if (descent == mokadu::avl::Descent::pick)
            return mokadu::avl::insert<mokadu::avl::Descent::pick>(&root_, count_, cmp, make, max_height);
        return mokadu::avl::insert<mokadu::avl::Descent::branch>(&root_, count_, cmp, make, max_height);
    }

    // True with the removed payload in *out, false when absent.
    bool remove(int key, int *out) {
        auto cmp = [this, key](const TNode *n) { return compare(key, n); };
        auto take = [out](const TNode *n) { *out = n->key; };
        auto sink = [this](TNode *n) {
            sunk.push_back(n);
            delete n;
        };
        if (descent == mokadu::avl::Descent::select)
            return mokadu::avl::remove<mokadu::avl::Descent::select>(&root_, count_, cmp, take, sink);
        if (descent == mokadu::avl::Descent::pick)
            return mokadu::avl::remove<mokadu::avl::Descent::pick>(&root_, count_, cmp, take, sink);
        return mokadu::avl::remove<mokadu::avl::Descent::branch>(&root_, count_, cmp, take, sink);
    }

private:
    int compare(int key, const TNode *n) {
        ++comparisons;
        return (key > n->key) - (key < n->key);
    }
    static void release(TNode *n) {
        if (n == nullptr) return;
        release(n->link[0]);
        release(n->link[1]);
        delete n;
    }

    TNode root_;
    int32_t count_ = 0;
};

// Returns the height of n's subtree; records any node whose balance is not
// the height difference or lies outside -1..+1, and appends keys in order.
int audit(const TNode *n, std::vector<int> &keys, std::vector<int> &bad) {
    if (n == nullptr) return 0;
    int lh = audit(n->link[0], keys, bad);
    keys.push_back(n->key);
    int rh = audit(n->link[1], keys, bad);
    if (n->balance != rh - lh || n->balance < -1 || n->balance > 1) bad.push_back(n->key);
    return std::max(lh, rh) + 1;
}

// Expected node: key, balance, keys of its children (0 for none).
struct Expect {
    int key, balance, lower, higher;
};

const TNode *find(const TNode *n, int key) {
    while (n != nullptr && n->key != key) n = n->link[key > n->key];
    return n;
}

void expect_shape(const Tree &t, int root_key, const std::vector<Expect> &nodes) {
    ASSERT_NE(t.root(), nullptr);
    EXPECT_EQ(t.root()->key, root_key);
    EXPECT_EQ(t.count(), int32_t(nodes.size()));
    for (const Expect &e : nodes) {
        SCOPED_TRACE(e.key);
        const TNode *n = find(t.root(), e.key);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->balance, e.balance);
        EXPECT_EQ(n->link[0] ? n->link[0]->key : 0, e.lower);
        EXPECT_EQ(n->link[1] ? n->link[1]->key : 0, e.higher);
    }
}

void fill(Tree &t, std::initializer_list<int> keys) {
    for (int k : keys) ASSERT_TRUE(t.insert(k).created);
}

const std::vector<Expect> kPerfect = {{4, 0, 2, 6}, {2, 0, 1, 3}, {6, 0, 5, 7}, {1, 0, 0, 0},
                                      {3, 0, 0, 0}, {5, 0, 0, 0}, {7, 0, 0, 0}};

TEST(AvlCore, first_insertion_links_root_without_comparing) {
    Tree t;
    auto r = t.insert(10);
    ASSERT_NE(r.node, nullptr);
    EXPECT_TRUE(r.created);
    EXPECT_EQ(t.root(), r.node);
    EXPECT_EQ(t.comparisons, 0);
    expect_shape(t, 10, {{10, 0, 0, 0}});
}

TEST(AvlCore, ascending_one_to_seven_gives_perfect_tree) {
    Tree t;
    fill(t, {1, 2, 3, 4, 5, 6, 7});
    expect_shape(t, 4, kPerfect);
}

TEST(AvlCore, equal_key_reports_stored_node_and_changes_nothing) {
    Tree t;
    fill(t, {1, 2, 3, 4, 5, 6, 7});
    const TNode *stored = find(t.root(), 5);
    auto r = t.insert(5);
    EXPECT_FALSE(r.created);
    EXPECT_EQ(r.node, stored);
    expect_shape(t, 4, kPerfect);
}

TEST(AvlCore, double_rotations_balance_three_nodes) {
    for (auto order : {std::vector<int>{3, 1, 2}, std::vector<int>{1, 3, 2}}) {
        SCOPED_TRACE(order[0]);
        Tree t;
        for (int k : order) ASSERT_TRUE(t.insert(k).created);
        expect_shape(t, 2, {{2, 0, 1, 3}, {1, 0, 0, 0}, {3, 0, 0, 0}});
    }
}

TEST(AvlCore, deleting_root_relinks_successor_and_keeps_addresses) {
    Tree t;
    fill(t, {1, 2, 3, 4, 5, 6, 7});
    std::map<int, const TNode *> before;
    for (int k = 1; k <= 7; ++k) before[k] = find(t.root(), k);

    int out = 0;
    ASSERT_TRUE(t.remove(4, &out));
    EXPECT_EQ(out, 4);
    ASSERT_EQ(t.sunk.size(), 1u);
    EXPECT_EQ(t.sunk[0], before[4]); // the node of 4 itself, not a moved payload
    expect_shape(t, 5, {{5, 0, 2, 6}, {2, 0, 1, 3}, {6, 1, 0, 7}, {1, 0, 0, 0}, {3, 0, 0, 0},
                        {7, 0, 0, 0}});
    for (int k : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(find(t.root(), k), before[k]) << k;
}

TEST(AvlCore, absent_key_or_empty_tree_removes_nothing) {
    Tree empty;
    int out = -1;
    EXPECT_FALSE(empty.remove(1, &out));
    EXPECT_EQ(empty.comparisons, 0);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(out, -1);

    Tree t;
    fill(t, {1, 2, 3, 4, 5, 6, 7});
    for (int k : {0, 8, -100}) {
        EXPECT_FALSE(t.remove(k, &out));
        EXPECT_EQ(out, -1);
    }
    EXPECT_TRUE(t.sunk.empty());
    expect_shape(t, 4, kPerfect);
}

TEST(AvlCore, deleting_only_node_empties_tree) {
    Tree t;
    fill(t, {9});
    int out = 0;
    ASSERT_TRUE(t.remove(9, &out));
    EXPECT_EQ(out, 9);
    EXPECT_EQ(t.root(), nullptr);
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.sunk.size(), 1u);
}

TEST(AvlCore, refused_node_leaves_tree_unchanged) {
    Tree t;
    t.refuse = true;
    auto r = t.insert(1);
    EXPECT_EQ(r.node, nullptr);
    EXPECT_FALSE(r.created);
    EXPECT_EQ(t.root(), nullptr);
    EXPECT_EQ(t.count(), 0);

    t.refuse = false;
    fill(t, {1, 2, 3, 4, 5, 6, 7});
    t.refuse = true;
    for (int k : {0, 8, 9}) EXPECT_EQ(t.insert(k).node, nullptr);
    expect_shape(t, 4, kPerfect);
    EXPECT_FALSE(t.insert(3).created); // an existing key needs no node
}

// One tree at its height limit per row: an insertion that the balance
// update or a rotation absorbs is linked, even where the new node first
// hangs one level below the limit; one that would make the tree taller is
// refused before the node source is asked, changing nothing.
TEST(AvlCore, height_limit_refuses_only_insertions_that_grow_the_tree) {
    struct Case {
        std::vector<int> build;
        int limit, key;
        bool accepted;
        int root;
        std::vector<Expect> after;
    };
    const Case cases[] = {
        // Single rotation at the root: 0 hangs at level 3, then 1 rises.
        {{2, 1}, 2, 0, true, 1, {{1, 0, 0, 2}, {0, 0, 0, 0}, {2, 0, 0, 0}}},
        // Double rotation at the root.
        {{3, 1}, 2, 2, true, 2, {{2, 0, 1, 3}, {1, 0, 0, 0}, {3, 0, 0, 0}}},
        // Rotation below the root, at the deepest unbalanced node.
        {{3, 2, 4, 1}, 3, 0, true, 3,
         {{3, -1, 1, 4}, {1, 0, 0, 2}, {0, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}}},
        // Into the lower side of a leaning root: no rotation, same height.
        {{3, 2, 4, 1}, 3, 5, true, 3,
         {{3, 0, 2, 4}, {2, -1, 1, 0}, {1, 0, 0, 0}, {4, 1, 0, 5}, {5, 0, 0, 0}}},
        // A level root above a leaning node on the path: the rotation at
        // that node absorbs the new level.
        {{4, 2, 6, 1, 5}, 3, 0, true, 4,
         {{4, 0, 1, 6}, {1, 0, 0, 2}, {0, 0, 0, 0}, {2, 0, 0, 0}, {6, -1, 5, 0}, {5, 0, 0, 0}}},
        // Every node on the path balanced: the tree would grow.
        {{2, 1, 3}, 2, 0, false, 2, {{2, 0, 1, 3}, {1, 0, 0, 0}, {3, 0, 0, 0}}},
        {{2, 1, 3}, 2, 4, false, 2, {{2, 0, 1, 3}, {1, 0, 0, 0}, {3, 0, 0, 0}}},
        {{4, 2, 6, 1, 3, 5, 7}, 3, 8, false, 4, kPerfect},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " key " << c.key);
        Tree t;
        for (int k : c.build) ASSERT_TRUE(t.insert(k).created);
        t.max_height = c.limit;
        const int asked = t.requests;
        auto r = t.insert(c.key);
        EXPECT_EQ(r.created, c.accepted);
        EXPECT_EQ(r.node != nullptr, c.accepted);
        EXPECT_EQ(t.requests, asked + (c.accepted ? 1 : 0)) << "a refusal asks for no node";
        EXPECT_EQ(find(t.root(), c.key) != nullptr, c.accepted);
        expect_shape(t, c.root, c.after);
        std::vector<int> keys, bad;
        EXPECT_LE(audit(t.root(), keys, bad), c.limit);
        EXPECT_TRUE(bad.empty());
    }
}

// Height of a copy of n's subtree, deep-copied so that an unlimited insertion
// can be tried on it without touching the original.
TNode *clone(const TNode *n) {
    if (n == nullptr) return nullptr;
    auto *c = new TNode(*n);
    c->link[0] = clone(n->link[0]);
    c->link[1] = clone(n->link[1]);
    return c;
}

// Random churn held at a small height limit: every refusal is an insertion
// that, made without the limit on the same tree, would have made it taller
// than the limit, and every accepted one keeps it within.
TEST(AvlCore, height_limit_matches_the_unlimited_insertion) {
    constexpr int kLimit = 6; // 20 to 63 nodes
    std::mt19937 rng(7);
    Tree t;
    t.max_height = kLimit;
    std::set<int> ref;
    int refused = 0;
    for (int step = 0; step < 20000; ++step) {
        const int k = int(rng() % 200);
        std::vector<int> keys, bad;
        const int height = audit(t.root(), keys, bad);
        if (rng() % 100 < 60) {
            auto r = t.insert(k);
            if (r.node == nullptr) {
                ++refused;
                ASSERT_EQ(height, kLimit) << "step " << step;
                ASSERT_EQ(ref.count(k), 0u);
                Tree probe; // the same shape, no limit
                TNode *copy = clone(t.root());
                probe.adopt(copy, t.count());
                ASSERT_TRUE(probe.insert(k).created);
                std::vector<int> pk, pbad;
                ASSERT_EQ(audit(probe.root(), pk, pbad), kLimit + 1) << "step " << step;
            } else {
                ASSERT_EQ(r.created, ref.insert(k).second);
            }
        } else {
            int out;
            ASSERT_EQ(t.remove(k, &out), ref.erase(k) == 1);
        }
        keys.clear();
        ASSERT_LE(audit(t.root(), keys, bad), kLimit) << "step " << step;
        ASSERT_TRUE(bad.empty()) << "step " << step;
        ASSERT_EQ(keys, std::vector<int>(ref.begin(), ref.end()));
    }
    EXPECT_GT(refused, 100) << "the run must spend time at the limit";
}

TEST(AvlCore, deletion_path_holds_deepest_tree_a_32_bit_count_allows) {
    // A tree of height h holds at least F(h+2)-1 nodes. Deletion records the
    // root slot and at most h-1 nodes, so it needs h entries.
    int64_t f1 = 1, f2 = 1; // F(h+1), F(h+2) for h = 0
    int height = 0;
    while (f2 - 1 <= INT32_MAX) {
        int64_t next = f1 + f2;
        f1 = f2;
        f2 = next;
        ++height;
    }
    int deepest = height - 1; // the last height whose minimum fits
    EXPECT_GE(mokadu::avl::kStackMax, deepest);
}

void random_operations(mokadu::avl::Descent descent) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> key(0, 600);
    std::uniform_int_distribution<int> op(0, 99);
    Tree t;
    t.descent = descent;
    std::set<int> ref;
    std::map<int, const TNode *> where; // node address of each stored key
    for (int step = 0; step < 30000; ++step) {
        int k = key(rng);
        // Drift between growing and shrinking phases to reach varied shapes.
        int insert_share = (step / 3000) % 2 == 0 ? 65 : 35;
        if (op(rng) < insert_share) {
            auto r = t.insert(k);
            ASSERT_NE(r.node, nullptr);
            ASSERT_EQ(r.created, ref.insert(k).second) << "step " << step;
            if (r.created) where[k] = r.node;
            ASSERT_EQ(r.node, where[k]);
        } else {
            int out = -1;
            bool removed = t.remove(k, &out);
            ASSERT_EQ(removed, ref.erase(k) == 1) << "step " << step;
            if (removed) {
                ASSERT_EQ(out, k);
                ASSERT_EQ(t.sunk.back(), where[k]);
                where.erase(k);
            }
        }
        std::vector<int> keys, bad;
        audit(t.root(), keys, bad);
        ASSERT_TRUE(bad.empty()) << "step " << step << " key " << bad[0];
        ASSERT_EQ(keys, std::vector<int>(ref.begin(), ref.end())) << "step " << step;
        ASSERT_EQ(t.count(), int32_t(ref.size()));
        if (step % 500 == 0) {
            for (auto &[kk, node] : where) ASSERT_EQ(find(t.root(), kk), node);
        }
    }
}

// Under either descent, so that each is held to the same outcome.
TEST(AvlCore, random_operations_match_sorted_reference) {
    using mokadu::avl::Descent;
    for (auto descent : {Descent::branch, Descent::select, Descent::pick}) {
        SCOPED_TRACE(descent == Descent::select ? "select" : descent == Descent::pick ? "pick" : "branch");
        random_operations(descent);
    }
}

} // namespace
