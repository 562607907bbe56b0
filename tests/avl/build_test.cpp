// The one-pass build of avl/build.h: every count up to a few thousand gives
// a valid AVL tree of the least height, the nodes in chain order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "avl/build.h"

namespace {

struct Node {
    int key;
    Node *link[2];
    int8_t balance;
};

// Height of n's subtree; counts nodes out of balance or out of order.
int audit(const Node *n, int &last, int &nodes, int &bad) {
    if (n == nullptr) return 0;
    const int lh = audit(n->link[0], last, nodes, bad);
    if (n->key <= last) ++bad;
    last = n->key;
    ++nodes;
    const int rh = audit(n->link[1], last, nodes, bad);
    if (n->balance != rh - lh || n->balance < -1 || n->balance > 1) ++bad;
    return (lh > rh ? lh : rh) + 1;
}

TEST(build, every_count_gives_a_valid_tree_of_least_height_in_chain_order) {
    for (int n = 0; n <= 3000; ++n) {
        // Links and balances start as garbage: the build sets them all.
        std::vector<Node> nodes(static_cast<size_t>(n), Node{0, {nullptr, nullptr}, 5});
        for (int i = 0; i < n; ++i) {
            nodes[size_t(i)].key = 2 * i;
            nodes[size_t(i)].link[0] = &nodes[size_t((i * 7) % n)];
            nodes[size_t(i)].link[1] = i + 1 < n ? &nodes[size_t(i + 1)] : reinterpret_cast<Node *>(8);
        }
        Node *root = mokadu::avl::build_balanced(n > 0 ? &nodes[0] : nullptr, size_t(n));
        int last = -1, count = 0, bad = 0;
        const int height = audit(root, last, count, bad);
        int least = 0;
        for (int m = n; m > 0; m >>= 1) ++least;
        ASSERT_EQ(bad, 0) << n;
        ASSERT_EQ(count, n);
        ASSERT_EQ(height, least) << n;
    }
}

} // namespace
