// The public tree: handle life, insertion, lookup and removal. Every locked
// operation takes the tree's mutex once at its start and holds it to its end,
// across each comparison and each base_malloc/base_free (the tree's mutex is
// taken before the allocator's). The balancing itself is core.h's.
#include <cstring>

#include "avl/core.h"
#include "avl/tree.h"
#include "base/hot.h"
#include "mokadu/memory.h"

namespace {

using mokadu::avl::kStackMax;

// A descent's comparison: the caller's item first, a stored one second. The
// comparison and param are copied once so that a descent does not reload
// them from the handle after every call. Being a call through a pointer, it
// takes a descent that loads both links before the call (see core.h), as the
// lookups below do by hand: insertion lets the compiler branch on the result,
// lookup and removal pick the side without a branch, each the faster there.
struct KeyCmp {
    KeyCmp(const avl_tree *tree, const void *sought)
        : compare(tree->compare), param(tree->param), item(sought) {}
    int operator()(const avl_node *n) const { return compare(item, n->data, param); }
    avl_comparison_func compare;
    void *param;
    const void *item;
};
constexpr auto kInsertDescent = mokadu::avl::Descent::select;
constexpr auto kRemoveDescent = mokadu::avl::Descent::pick;

// One step of a lookup from p, whose comparison gave c (not 0): both links
// are loaded, and both children's lines asked for, before the call, and the
// side is picked without a branch.
struct LookupStep {
    explicit LookupStep(const avl_node *p) : lo(p->link[0]), hi(p->link[1]) {
        __builtin_prefetch(lo);
        __builtin_prefetch(hi);
    }
    const avl_node *next(int c) const { return mokadu::avl::pick(lo, hi, c); }
    const avl_node *lo, *hi;
};

// avl_find_close's emptiness test, made without the lock by design: a null
// answer is one a locked test could have given an instant earlier, and a
// non-null one is searched again under the lock. Kept out of line and out of
// ThreadSanitizer's view so that this one deliberate unlocked read does not
// hide any other.
#if defined(__clang__)
__attribute__((noinline, no_sanitize("thread")))
#else
__attribute__((noipa, no_sanitize("thread"))) // noipa: no clone may move the read out
#endif
bool looks_empty(const avl_tree *tree) {
    return tree->root.link[0] == nullptr;
}

// Runs the insertion with the tree's lock held by the caller. The slot of the
// found or new node, or null (tree unchanged) when no node can be had or the
// tree would grow taller than a caller's traverser can follow.
// make() yields the new node with its data set, or null.
template <typename Make>
void **probe_locked(avl_tree *tree, const void *item, Make make) {
    auto r = mokadu::avl::insert<kInsertDescent>(&tree->root, tree->count, KeyCmp{tree, item}, make,
                                           AVL_MAX_HEIGHT);
    return r.node != nullptr ? &r.node->data : nullptr;
}

void **probe_locked(avl_tree *tree, void *item) {
    return probe_locked(tree, item, [item]() {
        auto *n = static_cast<avl_node *>(base_malloc(sizeof(avl_node)));
        if (n != nullptr) n->data = item;
        return n;
    });
}

} // namespace

extern "C" MOKADU_API avl_tree *avl_create(avl_comparison_func compare, void *param) {
    auto *tree = static_cast<avl_tree *>(base_malloc(sizeof(avl_tree)));
    if (tree == nullptr) return nullptr;
    tree->root.data = nullptr;
    tree->root.link[0] = tree->root.link[1] = nullptr;
    tree->root.balance = 0;
    tree->compare = compare;
    tree->count.assign(0);
    tree->param = param;
    base_lock_init(&tree->lock);
    return tree;
}

namespace {

// Releases every node (release(item) first, when given), with the tree's
// lock held by the caller.
void release_all(avl_tree *tree, avl_node_func release) {
    // Post-order: bit h of `entered` is set once the higher subtree of
    // stack[h] has been entered; a node whose bit is set when it comes back
    // to the top is released.
    static_assert(kStackMax <= 64, "one direction bit per stack level");
    avl_node *stack[kStackMax];
    uint64_t entered = 0;
    int h = 0;
    avl_node *p = tree->root.link[0];
    for (;;) {
        for (; p != nullptr; p = p->link[0]) {
            entered &= ~(uint64_t{1} << h);
            stack[h++] = p;
        }
        if (h == 0) break;
        p = stack[h - 1];
        if (!(entered >> (h - 1) & 1)) {
            entered |= uint64_t{1} << (h - 1);
            p = p->link[1];
            continue;
        }
        --h;
        if (release != nullptr) release(p->data, tree->param);
        base_free(&p);
        p = nullptr; // the next round pops again
    }
}

} // namespace

extern "C" MOKADU_API int avl_destroy(avl_tree *tree, avl_node_func release) {
    {
        base_guard guard(&tree->lock);
        release_all(tree, release);
    }
    base_lock_destroy(&tree->lock);
    std::memset(static_cast<void *>(tree), 0, sizeof *tree);
    return base_free(&tree);
}

extern "C" MOKADU_API int avl_count(const avl_tree *tree) { return tree->count.value(); }

extern "C" MOKADU_API MOKADU_HOT void **avl_probe(avl_tree *tree, void *item) {
    base_guard guard(&tree->lock);
    return probe_locked(tree, item);
}

extern "C" MOKADU_API MOKADU_HOT void *avl_insert(avl_tree *tree, void *item) {
    base_guard guard(&tree->lock);
    void **slot = probe_locked(tree, item);
    void *result = (slot == nullptr || *slot == item) ? nullptr : *slot;
    return result;
}

extern "C" MOKADU_API void *avl_replace(avl_tree *tree, void *item) {
    base_guard guard(&tree->lock);
    void **slot = probe_locked(tree, item);
    void *result = nullptr;
    if (slot != nullptr && *slot != item) {
        result = *slot;
        *slot = item;
    }
    return result;
}

extern "C" MOKADU_API MOKADU_HOT void *avl_find(avl_tree *tree, const void *item) {
    base_guard guard(&tree->lock);
    const KeyCmp cmp{tree, item};
    void *result = nullptr;
    for (const avl_node *p = tree->root.link[0]; p != nullptr;) {
        const LookupStep step(p);
        int c = cmp(p);
        if (c == 0) {
            result = p->data;
            break;
        }
        p = step.next(c);
    }
    return result;
}

extern "C" MOKADU_API void *avl_find_nolock(const avl_tree *tree, const void *item) {
    const KeyCmp cmp{tree, item};
    for (const avl_node *p = tree->root.link[0]; p != nullptr && p->data != nullptr;) {
        const LookupStep step(p);
        int c = cmp(p);
        if (c == 0) return p->data;
        p = step.next(c);
    }
    return nullptr;
}

extern "C" MOKADU_API void *avl_find_close(avl_tree *tree, const void *item) {
    // The search starts from whatever root the tree has once the lock is held.
    if (looks_empty(tree)) return nullptr;
    base_guard guard(&tree->lock);
    const KeyCmp cmp{tree, item};
    void *result = nullptr;
    for (const avl_node *p = tree->root.link[0]; p != nullptr;) {
        int c = cmp(p);
        const avl_node *next = c == 0 ? nullptr : p->link[c > 0];
        if (next == nullptr) {
            result = p->data;
            break;
        }
        p = next;
    }
    return result;
}

void **avl_probe_node(avl_tree *tree, avl_node *node) {
    base_guard guard(&tree->lock);
    return probe_locked(tree, node->data, [node]() { return node; });
}

namespace {

// Removal under the lock; sink(node) gives the removed node back.
template <typename Sink>
void *delete_locked(avl_tree *tree, const void *item, Sink sink) {
    base_guard guard(&tree->lock);
    void *result = nullptr;
    auto take = [&result](avl_node *n) { result = n->data; };
    mokadu::avl::remove<kRemoveDescent>(&tree->root, tree->count, KeyCmp{tree, item}, take, sink);
    return result;
}

} // namespace

void *avl_delete_release(avl_tree *tree, const void *item, avl_node_func release) {
    return delete_locked(tree, item, [tree, release](avl_node *n) {
        release(n->data, tree->param);
        base_free(&n);
    });
}

// Flattened: the core's removal compiles into it, which measures faster
// here; avl_insert flattened the same way measures slower, so it is not.
extern "C" MOKADU_API MOKADU_HOT __attribute__((flatten)) void *avl_delete(avl_tree *tree, const void *item) {
    return delete_locked(tree, item, [](avl_node *n) { base_free(&n); });
}
