/* libmokadu: a locked AVL tree of caller items.
 * Items are opaque pointer-sized words ordered by the caller's comparison;
 * the tree never dereferences them except through the caller's callbacks.
 * Each tree owns one non-recursive mutex: every operation below says whether
 * it takes it. Callbacks run with the lock held and must not call a locking
 * operation on the same tree. Handles are not validated: pass live ones.
 * Nodes and handles come from base_malloc. */
#ifndef MOKADU_AVL_H
#define MOKADU_AVL_H

#include <stdint.h>
#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Depth of the caller-owned traverser's path; no tree grows taller. */
#define AVL_MAX_HEIGHT 32

typedef struct avl_tree avl_tree;
typedef struct avl_node avl_node;

/* Negative, zero or positive as a orders before, equal to or after b. The
 * tree always passes the caller's item as a and a stored item as b. */
typedef int (*avl_comparison_func)(const void *a, const void *b, void *param);
typedef void (*avl_node_func)(void *data, void *param);
typedef void *(*avl_copy_func)(void *data, void *param);

/* Caller-owned iteration state for avl_traverse. Zero every field before the
 * first step; the tree must not change between steps. */
typedef struct avl_traverser {
    int32_t started;
    int32_t depth;
    avl_node *node;
    avl_node *path[AVL_MAX_HEIGHT];
} avl_traverser;

/* New empty tree with the given comparison and user parameter (handed to
 * every comparison and to destroy/copy callbacks). NULL when no memory. */
MOKADU_API avl_tree *avl_create(avl_comparison_func compare, void *param);

/* Locks, calls release(item, param) once per item in post-order (if release
 * is not NULL), frees every node, destroys the mutex and frees the handle.
 * Returns base_free's result for the handle (BASE_OK). The handle is dead
 * afterwards; no other thread may use or wait on it. */
MOKADU_API int avl_destroy(avl_tree *tree, avl_node_func release);

/* Number of items. Takes no lock, yet may be called beside writers: it
 * returns a count the tree held at some moment during the call. */
MOKADU_API int avl_count(const avl_tree *tree);

/* Finds item's key or inserts item. Returns the address of the node's data
 * slot: it holds item when new, or the stored equal item (tree unchanged).
 * The slot stays valid until that item is deleted or the tree destroyed; the
 * caller may store another equal item through it. NULL when no node can be
 * allocated or the tree would grow taller than AVL_MAX_HEIGHT levels once
 * rebalanced (tree unchanged). */
MOKADU_API void **avl_probe(avl_tree *tree, void *item);

/* Inserts item. NULL when item is now stored (new, or the same pointer was
 * already there); otherwise the stored equal item, which stays (item is not
 * stored). Also NULL, tree unchanged, when no node can be allocated or the
 * tree would grow taller than AVL_MAX_HEIGHT. */
MOKADU_API void *avl_insert(avl_tree *tree, void *item);

/* Like avl_insert, but an equal stored item is replaced in place (same node,
 * position and count) and returned. NULL when item is new or was already
 * stored, and, tree unchanged, when no node can be allocated or the tree
 * would grow taller than AVL_MAX_HEIGHT. */
MOKADU_API void *avl_replace(avl_tree *tree, void *item);

/* The stored item equal to item, or NULL. Locked. */
MOKADU_API void *avl_find(avl_tree *tree, const void *item);

/* As avl_find without the lock (the caller keeps writers away), and the
 * search stops with NULL at a node whose stored item is NULL. */
MOKADU_API void *avl_find_nolock(const avl_tree *tree, const void *item);

/* The stored item equal to item, else the item of the last node the search
 * compared (a nearest neighbour on one side); NULL for an empty tree, which
 * is tested without taking the lock. */
MOKADU_API void *avl_find_close(avl_tree *tree, const void *item);

/* Removes the item equal to item and returns the STORED pointer (which may
 * differ from the argument), or NULL when absent (tree unchanged). */
MOKADU_API void *avl_delete(avl_tree *tree, const void *item);

/* Calls visit(item, param) for every item in ascending order with the lock
 * held for the whole walk; param is the walk's own, not the tree's.
 * visit must not be NULL. Returns BASE_OK. */
MOKADU_API int avl_walk(avl_tree *tree, avl_node_func visit, void *param);

/* As avl_walk without the lock. Returns 0. */
MOKADU_API int avl_walk_ex(const avl_tree *tree, avl_node_func visit, void *param);

/* One step: the next item in ascending order, or NULL at the end, where the
 * traverser resets so that the next step starts over. Takes the lock for the
 * step only. A stored NULL item also comes back as NULL mid-way. */
MOKADU_API void *avl_traverse(avl_tree *tree, avl_traverser *traverser);

/* As avl_traverse without the lock. */
MOKADU_API void *avl_traverse_ex(const avl_tree *tree, avl_traverser *traverser);

/* A new tree of the same shape, balances, count, comparison and param.
 * Each item of the copy is copy(item, param) in pre-order (whatever it
 * returns, NULL included), or the same pointer when copy is NULL. The source
 * lock is held throughout. NULL when memory runs out: everything built is
 * released (items already produced by copy are not: the caller owns them). */
MOKADU_API avl_tree *avl_copy(avl_tree *source, avl_copy_func copy);

#ifdef __cplusplus
}
#endif

#endif
