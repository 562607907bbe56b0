// The tree programs' shared pieces: items that are the keys 1..N carried in
// the pointer word, their comparisons, and the library's tree and std::map
// behind a mutex as the cases drive them (insert, find, erase, walk).
#ifndef MOKADU_BENCH_TREES_H
#define MOKADU_BENCH_TREES_H

#include <cstdint>
#include <map>
#include <mutex>

#include "mokadu/avl.h"

namespace bench {

inline void *item(intptr_t k) { return reinterpret_cast<void *>(k); }
inline intptr_t key(const void *p) { return reinterpret_cast<intptr_t>(p); }

inline int compare(const void *a, const void *b, void *) {
    intptr_t x = key(a), y = key(b);
    return (x > y) - (x < y);
}
inline int compare2(const void *a, const void *b) { return compare(a, b, nullptr); }

struct Mokadu {
    avl_tree *t = avl_create(compare, nullptr);
    ~Mokadu() { avl_destroy(t, nullptr); }
    void insert(intptr_t k) { avl_insert(t, item(k)); }
    bool find(intptr_t k) { return avl_find(t, item(k)) != nullptr; }
    void erase(intptr_t k) { avl_delete(t, item(k)); }
    intptr_t walk() {
        intptr_t sum = 0;
        avl_walk(t, [](void *d, void *s) { *static_cast<intptr_t *>(s) += key(d); }, &sum);
        return sum;
    }
};

struct LockedMap {
    std::mutex mu;
    std::map<intptr_t, void *> m;
    void insert(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        m.emplace(k, item(k));
    }
    bool find(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        return m.find(k) != m.end();
    }
    void erase(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        m.erase(k);
    }
    intptr_t walk() {
        std::lock_guard<std::mutex> g(mu);
        intptr_t sum = 0;
        for (auto &kv : m) sum += key(kv.second);
        return sum;
    }
};

} // namespace bench

#endif
