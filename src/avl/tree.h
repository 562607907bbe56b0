// Private layout of the public tree. The record code includes this to reach
// a record's header through the tree's param.
#ifndef MOKADU_SRC_AVL_TREE_H
#define MOKADU_SRC_AVL_TREE_H

#include <cstdint>

#include "base/lock.h"

#include "mokadu/avl.h"

struct avl_node {
    void *data; // first, so a node's address is its data slot's address
    avl_node *link[2];
    int8_t balance;
};

// The item count. Written only with the tree's lock held, and read by
// avl_count without it: relaxed atomic stores and loads make that read
// race-free (it sees a count the tree held at some moment) while both stay
// plain moves. The core raises and lowers it through ++ and --.
struct avl_item_count {
    int32_t n;
    int32_t value() const { return __atomic_load_n(&n, __ATOMIC_RELAXED); }
    void assign(int32_t v) { __atomic_store_n(&n, v, __ATOMIC_RELAXED); }
    // Under the lock n has no other writer, so reading it plainly is sound.
    void operator++() { assign(n + 1); }
    void operator--() { assign(n - 1); }
};

struct avl_tree {
    avl_node root; // root slot: only root.link[0] is used
    avl_comparison_func compare;
    avl_item_count count;
    void *param;
    base_lock lock;
};

// Every item in ascending order, visit(item) for each, with no lock taken:
// the in-order walk of avl_walk, here for callers inside the library that
// want their visit inlined (the record writer). Insertion keeps every tree
// within AVL_MAX_HEIGHT levels, so the stack never overflows.
template <class Visit>
inline void avl_walk_items(const avl_tree *tree, Visit visit) {
    const avl_node *stack[AVL_MAX_HEIGHT];
    int h = 0;
    const avl_node *p = tree->root.link[0];
    for (;;) {
        for (; p != nullptr; p = p->link[0]) stack[h++] = p;
        if (h == 0) return;
        p = stack[--h];
        visit(p->data);
        p = p->link[1];
    }
}

// avl_copy for callers whose copy function can fail: a null result from
// copy counts as a failure. Then every node and the handle built so far are
// released, release(item, source->param) is called on every item copy
// already produced (if release is not null), and null is returned with the
// source unchanged and unlocked. Hidden from the shared library's exports.
avl_tree *avl_copy_checked(avl_tree *source, avl_copy_func copy, avl_node_func release);

// avl_probe with a node the caller has made, its data set to the item: the
// node is linked when no equal item is stored. The slot returned is then the
// node's own; when it is another node's (an equal item) or null (the tree
// may grow no taller), the node is not linked and stays the caller's. Hidden.
void **avl_probe_node(avl_tree *tree, avl_node *node);

// avl_delete that calls release(item, tree->param) on the removed item before
// its node goes back to the allocator, both with the tree's lock held, for
// items that live in their node's block. Returns the removed item's address
// (no longer to be read) or null when no equal item is stored. Hidden.
void *avl_delete_release(avl_tree *tree, const void *item, avl_node_func release);

#endif
