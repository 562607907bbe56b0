// Sixteen threads share one tree. In the mixed phase each thread owns the
// keys congruent to its index and keeps an exact model of them, while it
// also looks up, walks and copies the whole tree: every snapshot a walk or a
// copy gives must show the thread's own keys exactly as its model has them.
// In the read-only phase every thread traverses, walks, looks up and copies
// the final tree at once, and each must see exactly the union of the models.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "avl/tree.h"
#include "memory/allocator.h"
#include "mokadu/avl.h"

namespace {

constexpr int kThreads = 16;
constexpr int kKeysPerThread = 64;
constexpr int kOps = 3000;

struct Item {
    int key;
    int version;
};

int by_key(const void *a, const void *b, void *) {
    int x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
    return (x > y) - (x < y);
}

void collect(void *item, void *out) { static_cast<std::vector<Item *> *>(out)->push_back(static_cast<Item *>(item)); }

// Height of a subtree whose balance bytes and search order are right, else -1.
int checked_height(const avl_node *n, const Item *lo, const Item *hi) {
    if (n == nullptr) return 0;
    const Item *it = static_cast<const Item *>(n->data);
    if ((lo != nullptr && lo->key >= it->key) || (hi != nullptr && hi->key <= it->key)) return -1;
    int l = checked_height(n->link[0], lo, it), r = checked_height(n->link[1], it, hi);
    if (l < 0 || r < 0 || r - l != n->balance || std::abs(r - l) > 1) return -1;
    return 1 + std::max(l, r);
}

bool ascending(const std::vector<Item *> &items) {
    for (std::size_t i = 1; i < items.size(); ++i)
        if (items[i - 1]->key >= items[i]->key) return false;
    return true;
}

// The snapshot's items owned by thread `id`, as key -> item.
std::map<int, Item *> owned_by(const std::vector<Item *> &snapshot, int id) {
    std::map<int, Item *> out;
    for (Item *it : snapshot)
        if (it->key % kThreads == id) out[it->key] = it;
    return out;
}

TEST(TreeStress, sixteen_threads_mixing_writes_walks_and_copies_lose_nothing) {
    const int32_t live = mem_live_count();
    avl_tree *tree = avl_create(by_key, nullptr);
    ASSERT_NE(tree, nullptr);

    // Fresh items for every insertion; addresses stay put for the whole test.
    std::vector<std::vector<Item>> arena(kThreads, std::vector<Item>(kOps));
    std::vector<std::map<int, Item *>> model(kThreads);
    std::atomic<long> mismatches{0}, snapshots{0};

    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            std::mt19937 rng(unsigned(id) + 101u);
            std::map<int, Item *> &mine = model[id];
            auto bad = [&] { ++mismatches; };
            for (int i = 0; i < kOps; ++i) {
                const int key = int(rng() % kKeysPerThread) * kThreads + id;
                Item probe{key, -1};
                auto it = mine.find(key);
                Item *stored = it == mine.end() ? nullptr : it->second;
                Item *fresh = &arena[id][i];
                *fresh = Item{key, i};
                switch (rng() % 8) {
                case 0: // insert keeps an equal stored item
                    if (avl_insert(tree, fresh) != stored) bad();
                    if (stored == nullptr) mine[key] = fresh;
                    break;
                case 1: // replace swaps it in place
                    if (avl_replace(tree, fresh) != stored) bad();
                    mine[key] = fresh;
                    break;
                case 2: { // probe gives the slot of what is stored now
                    void **slot = avl_probe(tree, fresh);
                    if (slot == nullptr || *slot != (stored ? stored : fresh)) bad();
                    if (stored == nullptr) mine[key] = fresh;
                    break;
                }
                case 3:
                    if (avl_delete(tree, &probe) != stored) bad();
                    mine.erase(key);
                    break;
                case 4: { // any key: what is found is whole and equal
                    Item other{int(rng() % (kKeysPerThread * kThreads)), -1};
                    auto *found = static_cast<Item *>(avl_find(tree, &other));
                    if (found != nullptr && found->key != other.key) bad();
                    // Own key: the stored item; otherwise some whole item.
                    auto *close = static_cast<Item *>(avl_find_close(tree, &probe));
                    if (stored != nullptr && close != stored) bad();
                    if (close != nullptr && (close->key < 0 || close->key >= kKeysPerThread * kThreads)) bad();
                    break;
                }
                case 5:
                    if (avl_find(tree, &probe) != stored) bad();
                    break;
                case 6: { // a walk is one state of the tree
                    if (i % 8 != 0) break;
                    std::vector<Item *> seen;
                    avl_walk(tree, collect, &seen);
                    if (!ascending(seen) || owned_by(seen, id) != mine) bad();
                    ++snapshots;
                    break;
                }
                default: { // and so is a copy, which stands on its own
                    if (i % 32 != 0) break;
                    avl_tree *copy = avl_copy(tree, nullptr);
                    if (copy == nullptr) {
                        bad();
                        break;
                    }
                    std::vector<Item *> seen;
                    avl_walk_ex(copy, collect, &seen);
                    if (!ascending(seen) || int(seen.size()) != avl_count(copy) ||
                        owned_by(seen, id) != mine || checked_height(copy->root.link[0], nullptr, nullptr) < 0)
                        bad();
                    avl_destroy(copy, nullptr);
                    ++snapshots;
                }
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(snapshots.load(), 0);

    std::vector<Item *> expected;
    for (const auto &m : model)
        for (const auto &kv : m) expected.push_back(kv.second);
    std::sort(expected.begin(), expected.end(), [](Item *a, Item *b) { return a->key < b->key; });
    ASSERT_EQ(avl_count(tree), int(expected.size()));
    ASSERT_GE(checked_height(tree->root.link[0], nullptr, nullptr), 0);

    // Read-only phase: nobody writes, so unlocked reads are allowed too.
    threads.clear();
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            avl_traverser trav{};
            for (int pass = 0; pass < 2; ++pass) { // the second pass starts over
                std::vector<Item *> seen;
                for (void *p; (p = avl_traverse(tree, &trav)) != nullptr;) seen.push_back(static_cast<Item *>(p));
                if (seen != expected) ++mismatches;
            }
            std::vector<Item *> walked;
            avl_walk(tree, collect, &walked);
            if (walked != expected) ++mismatches;
            for (std::size_t k = std::size_t(id); k < expected.size(); k += kThreads) {
                Item probe{expected[k]->key, -1};
                if (avl_find_nolock(tree, &probe) != expected[k] || avl_find(tree, &probe) != expected[k])
                    ++mismatches;
            }
            avl_tree *copy = avl_copy(tree, nullptr);
            if (copy == nullptr) {
                ++mismatches;
                return;
            }
            avl_traverser ct{};
            std::vector<Item *> copied;
            for (void *p; (p = avl_traverse_ex(copy, &ct)) != nullptr;) copied.push_back(static_cast<Item *>(p));
            if (copied != expected) ++mismatches;
            avl_destroy(copy, nullptr);
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);

    EXPECT_EQ(avl_destroy(tree, nullptr), BASE_OK);
    EXPECT_EQ(mem_live_count(), live);
}

} // namespace
