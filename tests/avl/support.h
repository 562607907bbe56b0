// Helpers shared by the tree tests: integer items carried in the pointer
// word, their comparison, and trees built from and read back as lists.
#ifndef MOKADU_TESTS_AVL_SUPPORT_H
#define MOKADU_TESTS_AVL_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "mokadu/avl.h"

namespace avl_test {

inline void *key(intptr_t k) { return reinterpret_cast<void *>(k); }
inline intptr_t val(const void *p) { return reinterpret_cast<intptr_t>(p); }

inline int by_value(const void *a, const void *b, void *) {
    intptr_t x = val(a), y = val(b);
    return (x > y) - (x < y);
}

// A tree of the keys inserted in the given order.
inline avl_tree *tree_of(std::initializer_list<intptr_t> keys, avl_comparison_func cmp = by_value,
                         void *param = nullptr) {
    avl_tree *t = avl_create(cmp, param);
    for (intptr_t k : keys) EXPECT_EQ(avl_insert(t, key(k)), nullptr);
    return t;
}

inline void collect(void *item, void *out) {
    static_cast<std::vector<intptr_t> *>(out)->push_back(val(item));
}

// The items in order, read by the locked walk.
inline std::vector<intptr_t> items_of(avl_tree *t) {
    std::vector<intptr_t> v;
    avl_walk(t, collect, &v);
    return v;
}

} // namespace avl_test

#endif
