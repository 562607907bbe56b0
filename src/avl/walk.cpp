// In-order walks, step-wise traversal and copying of the public tree. Each
// locked form wraps the one unlocked implementation in the tree's mutex.
#include "avl/core.h"
#include "avl/tree.h"
#include "mokadu/memory.h"

namespace {

using mokadu::avl::kStackMax;

void walk(const avl_tree *tree, avl_node_func visit, void *param) {
    avl_walk_items(tree, [visit, param](void *item) { visit(item, param); });
}

// Insertion keeps every tree within AVL_MAX_HEIGHT levels, so path never overflows.
void *traverse(const avl_tree *tree, avl_traverser *t) {
    avl_node *p;
    if (t->started == 0) {
        t->started = 1;
        t->depth = 0;
        p = tree->root.link[0];
    } else {
        p = t->node->link[1];
    }
    for (; p != nullptr; p = p->link[0]) t->path[t->depth++] = p;
    if (t->depth == 0) {
        t->started = 0;
        return nullptr;
    }
    t->node = t->path[--t->depth];
    return t->node->data;
}

// Pre-order copy of shape and balances, no comparisons. `checked` makes a
// null from copy a failure. The caller holds the source's lock. On failure
// the result is null and *partial is the copy built so far (every node
// linked and holding an item already produced), for the caller to destroy
// once the source's lock is free, so that no two tree locks are held at once.
avl_tree *copy_tree(const avl_tree *source, avl_copy_func copy, bool checked,
                    avl_tree **partial) {
    *partial = nullptr;
    avl_tree *dest = avl_create(source->compare, source->param);
    if (dest == nullptr) return nullptr;
    dest->count.assign(source->count.value());

    // Parallel stacks of source nodes and their copies, from the root slots
    // down: a stacked node has its lower child copied or under way, its
    // higher child still to come.
    const avl_node *xs[kStackMax];
    avl_node *ys[kStackMax];
    int h = 0;
    const avl_node *x = &source->root;
    avl_node *y = &dest->root;
    for (;;) {
        int dir;
        if (x->link[0] != nullptr) {
            xs[h] = x;
            ys[h++] = y;
            dir = 0;
        } else {
            while (x->link[1] == nullptr) {
                if (h == 0) return dest;
                --h;
                x = xs[h];
                y = ys[h];
            }
            dir = 1;
        }
        // Make the child in direction dir; the node is hung only once whole.
        const avl_node *sx = x->link[dir];
        auto *n = static_cast<avl_node *>(base_malloc(sizeof(avl_node)));
        if (n == nullptr) break;
        n->link[0] = n->link[1] = nullptr;
        n->balance = sx->balance;
        n->data = copy != nullptr ? copy(sx->data, source->param) : sx->data;
        if (checked && copy != nullptr && n->data == nullptr) {
            base_free(&n);
            break;
        }
        y->link[dir] = n;
        x = sx;
        y = n;
    }
    *partial = dest;
    return nullptr;
}

} // namespace

extern "C" MOKADU_API int avl_walk(avl_tree *tree, avl_node_func visit, void *param) {
    base_guard guard(&tree->lock);
    walk(tree, visit, param);
    return BASE_OK;
}

extern "C" MOKADU_API int avl_walk_ex(const avl_tree *tree, avl_node_func visit, void *param) {
    walk(tree, visit, param);
    return BASE_OK;
}

extern "C" MOKADU_API void *avl_traverse(avl_tree *tree, avl_traverser *traverser) {
    base_guard guard(&tree->lock);
    return traverse(tree, traverser);
}

extern "C" MOKADU_API void *avl_traverse_ex(const avl_tree *tree, avl_traverser *traverser) {
    return traverse(tree, traverser);
}

namespace {

avl_tree *copy_locked(avl_tree *source, avl_copy_func copy, bool checked,
                      avl_node_func release) {
    avl_tree *partial;
    avl_tree *dest;
    {
        base_guard guard(&source->lock);
        dest = copy_tree(source, copy, checked, &partial);
    }
    // Every node of the partial copy is linked and holds a produced item.
    if (partial != nullptr) avl_destroy(partial, release);
    return dest;
}

} // namespace

extern "C" MOKADU_API avl_tree *avl_copy(avl_tree *source, avl_copy_func copy) {
    return copy_locked(source, copy, false, nullptr);
}

avl_tree *avl_copy_checked(avl_tree *source, avl_copy_func copy, avl_node_func release) {
    return copy_locked(source, copy, true, release);
}
