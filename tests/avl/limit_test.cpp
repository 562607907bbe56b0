// The public tree's height limit: which trees refuse an insertion.
//
// An insertion makes the tree taller only when every node on its path is
// level (balance 0): the new node then hangs one level below the deepest
// leaf on that path, and no rotation follows. So a tree of height H refuses
// an insertion at the limit H exactly when it holds a root-to-leaf path of H
// level nodes. Along such a path the node at level k has height H+1-k and
// both its subtrees height H-k: the path's own child, and a subtree off the
// path, which may be any AVL tree of that height. The fewest nodes such a
// tree can have is therefore the path itself plus the sparsest AVL tree of
// each height 1..H-1 beside it:
//   T(H) = H + sum_{j=1..H-1} (F(j+2) - 1) = F(H+3) - 2,
// F(j+2) - 1 being the fewest nodes of an AVL tree of height j. For
// AVL_MAX_HEIGHT = 32 that is F(35) - 2 = 9,227,463 items. The tests below
// check the rule on every tree of small heights, and build the extreme trees
// at height 32 through the balancing core the public tree uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "avl/core.h"
#include "mokadu/avl.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

// The trees of millions are plain arithmetic on one array, which valgrind
// would take half a minute over and learn nothing from.
#ifdef RUNNING_ON_VALGRIND
#define SKIP_UNDER_VALGRIND()                                                                      \
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "millions of nodes in one array: nothing for valgrind"
#else
#define SKIP_UNDER_VALGRIND() (void)0
#endif

namespace {

// A compact node for trees of millions: links are indices into one array
// (0: none). A node the builders lay out has twice its index as its key, the
// index being its rank, so the keys between two stored ones are the odd
// numbers; a node an insertion adds keeps its key beside the array.
struct CNode {
    uint32_t link[2];
    int8_t balance;
};

struct Arena {
    std::vector<CNode> nodes; // nodes[0] is the root slot
    uint32_t used = 1;
    uint32_t built = UINT32_MAX; // nodes up to this index have key 2 * index
    std::vector<int64_t> added;  // keys of the nodes after `built`
    int32_t count = 0;
    explicit Arena(size_t capacity) : nodes(capacity + 1, CNode{{0, 0}, 0}) {}
    CNode *at(uint32_t i) { return i == 0 ? nullptr : &nodes[i]; }
    uint32_t index(const CNode *n) const { return n == nullptr ? 0 : uint32_t(n - nodes.data()); }
    CNode *root_slot() { return &nodes[0]; }
    int64_t key(uint32_t i) const { return i <= built ? int64_t(i) * 2 : added[i - built - 1]; }
    void set_root(uint32_t root) {
        nodes[0].link[0] = root;
        built = used - 1;
    }
};

Arena *g_arena = nullptr; // the arena whose indices the links name

} // namespace

template <>
struct mokadu::avl::Links<CNode> {
    static CNode *get(const CNode *n, int d) { return g_arena->at(n->link[d]); }
    static void set(CNode *n, int d, CNode *v) { n->link[d] = g_arena->index(v); }
    static int balance(const CNode *n) { return n->balance; }
    static void set_balance(CNode *n, int b) { n->balance = int8_t(b); }
};

namespace {

// Nodes are laid out in rank order as the builders go: lower subtree, node,
// higher subtree.
uint32_t new_node(Arena &a) {
    const uint32_t i = a.used++;
    a.nodes[i] = CNode{{0, 0}, 0};
    ++a.count;
    return i;
}

// The sparsest AVL tree of height h: every node leans to its lower side.
uint32_t sparsest(Arena &a, int h) {
    if (h == 0) return 0;
    const uint32_t lower = sparsest(a, h - 1);
    const uint32_t n = new_node(a);
    const uint32_t higher = sparsest(a, h - 2 < 0 ? 0 : h - 2);
    a.nodes[n] = CNode{{lower, higher}, int8_t(h == 1 ? 0 : -1)};
    return n;
}

// A tree of height h whose path along the higher links is level from the
// root down to the leaf at level h, with the sparsest subtree beside each
// node of it. With `without_last_leaf`, that leaf is left out: its parent
// then leans to the lower side and the height stays h.
uint32_t level_path(Arena &a, int h, bool without_last_leaf) {
    if (h == 1) return without_last_leaf ? 0 : new_node(a);
    const uint32_t lower = sparsest(a, h - 1);
    const uint32_t n = new_node(a);
    const uint32_t higher = level_path(a, h - 1, without_last_leaf);
    const bool leans = without_last_leaf && h == 2;
    a.nodes[n] = CNode{{lower, higher}, int8_t(leans ? -1 : 0)};
    return n;
}

// Height of n's subtree; counts nodes whose balance is not the height
// difference and keys out of order.
int audit(Arena &a, uint32_t n, int64_t &last_key, int32_t &nodes, int32_t &bad) {
    if (n == 0) return 0;
    const CNode node = a.nodes[n];
    const int lh = audit(a, node.link[0], last_key, nodes, bad);
    if (a.key(n) <= last_key) ++bad;
    last_key = a.key(n);
    ++nodes;
    const int rh = audit(a, node.link[1], last_key, nodes, bad);
    if (node.balance != rh - lh || node.balance < -1 || node.balance > 1) ++bad;
    return (lh > rh ? lh : rh) + 1;
}

struct Shape {
    int height;
    int32_t nodes;
};

Shape check(Arena &a) {
    int64_t last = INT64_MIN;
    int32_t nodes = 0, bad = 0;
    const int h = audit(a, a.root_slot()->link[0], last, nodes, bad);
    EXPECT_EQ(bad, 0) << "a node out of balance or order";
    EXPECT_EQ(nodes, a.count);
    return {h, nodes};
}

// Inserts key (not one stored) at the height limit; true when accepted.
bool insert(Arena &a, int64_t key, int limit) {
    g_arena = &a;
    auto r = mokadu::avl::insert(
        a.root_slot(), a.count,
        [key](const CNode *n) {
            const int64_t k = g_arena->key(g_arena->index(n));
            return (key > k) - (key < k);
        },
        [&a, key]() -> CNode * {
            if (a.used >= a.nodes.size()) return nullptr;
            a.added.push_back(key);
            return &a.nodes[a.used++];
        },
        limit);
    EXPECT_TRUE(r.node == nullptr || r.created);
    return r.created;
}

constexpr int64_t fibonacci(int n) {
    int64_t a = 0, b = 1;
    for (int i = 0; i < n; ++i) {
        const int64_t next = a + b;
        a = b;
        b = next;
    }
    return a;
}

constexpr int64_t refusal_threshold(int h) { return fibonacci(h + 3) - 2; }
static_assert(refusal_threshold(AVL_MAX_HEIGHT) == 9227463, "the figure the documents give");
static_assert(fibonacci(AVL_MAX_HEIGHT + 2) - 1 == 5702886, "fewest items of a tree of height 32");

// Every AVL shape of height exactly h, as (lower, higher) pairs naming
// shapes of the heights below.
struct Shapes {
    struct Pair {
        int lh, li, rh, ri; // heights and indices of the two subtrees
    };
    std::vector<std::vector<Pair>> by_height;
    explicit Shapes(int max_h) : by_height(size_t(max_h) + 1) {
        by_height[0].push_back({-1, 0, -1, 0}); // the empty tree
        for (int h = 1; h <= max_h; ++h)
            for (int lh = h - 2; lh <= h - 1; ++lh)
                for (int rh = h - 2; rh <= h - 1; ++rh) {
                    if (lh < 0 || rh < 0 || (lh != h - 1 && rh != h - 1)) continue;
                    for (size_t li = 0; li < by_height[size_t(lh)].size(); ++li)
                        for (size_t ri = 0; ri < by_height[size_t(rh)].size(); ++ri)
                            by_height[size_t(h)].push_back({lh, int(li), rh, int(ri)});
                }
    }
    uint32_t build(Arena &a, int h, size_t i) const {
        if (h == 0) return 0;
        const Pair &p = by_height[size_t(h)][i];
        const uint32_t lower = build(a, p.lh, size_t(p.li));
        const uint32_t n = new_node(a);
        const uint32_t higher = build(a, p.rh, size_t(p.ri));
        a.nodes[n] = CNode{{lower, higher}, int8_t(p.rh - p.lh)};
        return n;
    }
};

// Every tree of height h, every insertion into it at the limit h: the
// smallest tree that refuses one has exactly T(h) nodes, and every refused
// insertion is one whose path is level all the way down.
TEST(AvlLimit, smallest_tree_refusing_an_insertion_holds_the_threshold_at_small_heights) {
    constexpr int kMaxHeight = 5; // 108,675 trees of height 5
    const Shapes shapes(kMaxHeight);
    for (int h = 1; h <= kMaxHeight; ++h) {
        SCOPED_TRACE(testing::Message() << "height " << h);
        int64_t smallest = INT64_MAX;
        Arena a(64), t(64);
        for (size_t s = 0; s < shapes.by_height[size_t(h)].size(); ++s) {
            a.used = 1;
            a.count = 0;
            a.set_root(shapes.build(a, h, s));
            const int32_t n = a.count;
            for (int32_t gap = 0; gap <= n; ++gap) {
                t.nodes = a.nodes; // the same tree afresh, without allocating
                t.used = a.used;
                t.built = a.built;
                t.count = a.count;
                t.added.clear();
                if (insert(t, int64_t(gap) * 2 + 1, h)) {
                    EXPECT_EQ(t.count, n + 1);
                    continue;
                }
                EXPECT_EQ(t.count, n);
                EXPECT_EQ(t.used, uint32_t(n) + 1) << "a refusal takes no node";
                if (n < smallest) smallest = n;
            }
            ASSERT_FALSE(testing::Test::HasFailure()) << "shape " << s;
        }
        EXPECT_EQ(smallest, refusal_threshold(h));
    }
}

// At AVL_MAX_HEIGHT: the tree of 9,227,463 items with a level path refuses
// the insertion at the end of that path, and one item fewer (that leaf left
// out) accepts the leaf, then refuses the next insertion there.
TEST(AvlLimit, tree_of_the_threshold_refuses_and_one_item_fewer_accepts) {
    SKIP_UNDER_VALGRIND();
    const int64_t threshold = refusal_threshold(AVL_MAX_HEIGHT);
    {
        Arena a(size_t(threshold) + 2);
        g_arena = &a;
        a.set_root(level_path(a, AVL_MAX_HEIGHT, false));
        ASSERT_EQ(a.count, threshold);
        const Shape before = check(a);
        EXPECT_EQ(before.height, AVL_MAX_HEIGHT);
        // Above every key: down the level path, under its last leaf.
        EXPECT_FALSE(insert(a, int64_t(a.used) * 2 + 1, AVL_MAX_HEIGHT));
        EXPECT_EQ(a.count, threshold);
        EXPECT_EQ(a.used, uint32_t(threshold) + 1) << "a refusal takes no node";
        EXPECT_EQ(check(a).height, AVL_MAX_HEIGHT);
        // Below every key: into the sparsest subtree beside the root, whose
        // leaning nodes take the new level.
        EXPECT_TRUE(insert(a, -1, AVL_MAX_HEIGHT));
        EXPECT_EQ(a.count, threshold + 1);
        EXPECT_EQ(check(a).height, AVL_MAX_HEIGHT);
    }
    {
        Arena a(size_t(threshold) + 2);
        g_arena = &a;
        a.set_root(level_path(a, AVL_MAX_HEIGHT, true));
        ASSERT_EQ(a.count, threshold - 1);
        EXPECT_EQ(check(a).height, AVL_MAX_HEIGHT);
        const int64_t above = int64_t(a.used) * 2 + 1;
        EXPECT_TRUE(insert(a, above, AVL_MAX_HEIGHT)) << "the level path's leaf";
        EXPECT_EQ(a.count, threshold);
        EXPECT_FALSE(insert(a, above + 2, AVL_MAX_HEIGHT)) << "and below it";
        EXPECT_EQ(a.count, threshold);
        EXPECT_EQ(check(a).height, AVL_MAX_HEIGHT);
    }
}

// The sparsest tree of height 32 (5,702,886 items) leans at every node:
// insertions at either end of its keys are accepted, rotations keeping it
// within the limit.
TEST(AvlLimit, sparsest_tree_of_the_limit_height_accepts_insertions) {
    SKIP_UNDER_VALGRIND();
    const int64_t fewest = fibonacci(AVL_MAX_HEIGHT + 2) - 1;
    Arena a(size_t(fewest) + 64);
    g_arena = &a;
    a.set_root(sparsest(a, AVL_MAX_HEIGHT));
    ASSERT_EQ(a.count, fewest);
    EXPECT_EQ(check(a).height, AVL_MAX_HEIGHT);
    int64_t high = int64_t(a.used) * 2 + 1;
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(insert(a, -1 - i, AVL_MAX_HEIGHT)) << "below, insertion " << i;
        EXPECT_TRUE(insert(a, high, AVL_MAX_HEIGHT)) << "above, insertion " << i;
        high += 2;
    }
    EXPECT_EQ(a.count, fewest + 12);
    EXPECT_EQ(check(a).height, AVL_MAX_HEIGHT);
}

} // namespace
