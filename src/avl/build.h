// Building a tree in one pass from nodes already in ascending order, for a
// tree that no other thread can reach yet (a record being recovered, a bulk
// load): no comparison, no rotation, no allocation, no lock. Generic over
// the node type through core.h's Links<Node>, as the balancing procedures
// are, so that every instance can use it.
#ifndef MOKADU_SRC_AVL_BUILD_H
#define MOKADU_SRC_AVL_BUILD_H

#include <cstddef>

#include "avl/core.h"

namespace mokadu::avl {

namespace detail {

// Levels of a perfectly balanced tree of n nodes: the bit length of n.
constexpr int levels(size_t n) {
    int h = 0;
    for (; n != 0; n >>= 1) ++h;
    return h;
}

template <class Node>
struct Built {
    Node *top;  // the subtree's root
    Node *next; // the chain after its nodes
};

// The subtree of the first n nodes of the chain at next. The lower half
// (rounded down) goes left, so the right side is never the smaller and never
// taller by more than one level: every balance is 0 or +1, each side being
// perfectly balanced in turn.
template <class Node>
Built<Node> build_subtree(Node *next, size_t n) {
    using L = Links<Node>;
    if (n <= 2) { // a leaf, or a node with a higher leaf: half the calls end here
        if (n == 0) return {nullptr, next};
        Node *top = next;
        Node *leaf = n == 2 ? L::get(top, 1) : nullptr;
        next = L::get(n == 2 ? leaf : top, 1);
        if (leaf != nullptr) {
            L::set(leaf, 0, nullptr);
            L::set(leaf, 1, nullptr);
            L::set_balance(leaf, 0);
        }
        L::set(top, 0, nullptr);
        L::set(top, 1, leaf);
        L::set_balance(top, n == 2 ? 1 : 0);
        return {top, next};
    }
    const size_t lower = (n - 1) / 2;
    const Built<Node> left = build_subtree(next, lower);
    Node *top = left.next;
    const Built<Node> right = build_subtree(L::get(top, 1), n - 1 - lower);
    L::set(top, 0, left.top);
    L::set(top, 1, right.top);
    L::set_balance(top, levels(n - 1 - lower) - levels(lower));
    return {top, right.next};
}

} // namespace detail

// Relinks the chain of n nodes at `chain` (linked through link 1, in strictly
// ascending order of their payloads; link 0 and balance may hold anything)
// into a perfectly balanced AVL tree: its height is the least that n nodes
// allow, every balance is right, and its in-order walk yields the nodes in
// chain order. Returns the root (null for n 0), to be stored in the tree's
// root slot by the caller, who also sets the tree's count to n. Payloads
// stay in their nodes. The recursion is as deep as the tree.
template <class Node>
Node *build_balanced(Node *chain, size_t n) {
    return detail::build_subtree(chain, n).top;
}

} // namespace mokadu::avl

#endif
