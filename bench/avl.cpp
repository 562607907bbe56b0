// The public tree against std::map (plain, and behind a std::mutex taken per
// operation, the match for a locked tree), glibc's tsearch family (a C tree
// with a comparison callback), boost::intrusive::avltree (caller-owned nodes,
// inlined comparison) and absl::btree_map. Cases for N = 1,000, 10,000,
// 100,000 and 1,000,000 keys: insert all in random order, find all in
// another random order, delete all in a third, and one in-order walk; "ops"
// is N, so bench/report.py gives ns per operation. tree.insert_erase builds
// a tree of N random keys and erases them all (ops 2N, both timed).
//
// Two reference rows (references, not floors: they do other work than the
// library, and may be slower or faster than it): ref_map_registered, the
// locked std::map with each node also recorded by address in a second
// locked map, as the allocator records every tree node (insertion and
// removal); ref_map_callback, the locked std::map ordered by the caller's
// comparison called through a pointer, as the library's trees are (lookups).
#include <absl/container/btree_map.h>
#include <benchmark/benchmark.h>
#include <boost/intrusive/avltree.hpp>
#include <search.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "trees.h"
#include "mokadu/avl.h"

namespace {

using bench::compare;
using bench::compare2;
using bench::item;
using bench::key;
using bench::LockedMap;
using bench::Mokadu;

// Each timed pass takes the next of several shuffled orders of the keys,
// together many times longer than a tree's size, so that no pass replays a
// sequence the branch predictor has learned: a caller's lookups do not
// repeat one order thousands of times.
struct Keys {
    std::vector<std::vector<intptr_t>> insert, find, erase;
};

const Keys &keys_for(int64_t n) {
    static std::map<int64_t, Keys> cache;
    Keys &k = cache[n];
    if (k.insert.empty()) {
        std::mt19937_64 rng(uint64_t(n) * 7 + 1);
        std::vector<intptr_t> v(static_cast<std::size_t>(n));
        std::iota(v.begin(), v.end(), intptr_t{1});
        const int64_t orders = std::clamp<int64_t>((int64_t{1} << 16) / n, 1, 64);
        for (auto *set : {&k.insert, &k.find, &k.erase})
            for (int64_t i = 0; i < orders; ++i) {
                std::shuffle(v.begin(), v.end(), rng);
                set->push_back(v);
            }
    }
    return k;
}

// The order of pass `i` in a set.
const std::vector<intptr_t> &order(const std::vector<std::vector<intptr_t>> &set, std::size_t i) {
    return set[i % set.size()];
}

// An unlocked ordered map of the keys: std::map, or absl::btree_map below.
template <class Map>
struct PlainMap {
    Map m;
    void insert(intptr_t k) { m.emplace(k, item(k)); }
    bool find(intptr_t k) { return m.find(k) != m.end(); }
    void erase(intptr_t k) { m.erase(k); }
    intptr_t walk() {
        intptr_t sum = 0;
        for (auto &kv : m) sum += key(kv.second);
        return sum;
    }
};
using StdMap = PlainMap<std::map<intptr_t, void *>>;


struct Tsearch {
    void *root = nullptr;
    ~Tsearch() { tdestroy(root, [](void *) {}); }
    void insert(intptr_t k) { tsearch(item(k), &root, compare2); }
    bool find(intptr_t k) { return tfind(item(k), &root, compare2) != nullptr; }
    void erase(intptr_t k) { tdelete(item(k), &root, compare2); }
    intptr_t walk() {
        intptr_t sum = 0;
        twalk_r(
            root,
            [](const void *node, VISIT v, void *s) {
                if (v == postorder || v == leaf)
                    *static_cast<intptr_t *>(s) += key(*static_cast<void *const *>(node));
            },
            &sum);
        return sum;
    }
};

// Intrusive AVL tree: nodes are the caller's items, preallocated, one per key.
namespace bi = boost::intrusive;
struct BoostItem : bi::avl_set_base_hook<bi::link_mode<bi::normal_link>, bi::optimize_size<true>> {
    intptr_t key = 0;
    friend bool operator<(const BoostItem &a, const BoostItem &b) { return a.key < b.key; }
};
struct BoostKey {
    bool operator()(intptr_t a, const BoostItem &b) const { return a < b.key; }
    bool operator()(const BoostItem &a, intptr_t b) const { return a.key < b; }
};

// The items, one per key, are the caller's and outlive every tree; the
// benchmarks hold one tree at a time.
std::vector<BoostItem> &boost_items() {
    static std::vector<BoostItem> items(1000000);
    return items;
}

struct BoostAvl {
    bi::avltree<BoostItem> t;
    ~BoostAvl() { t.clear(); }
    void insert(intptr_t k) {
        BoostItem &it = boost_items()[std::size_t(k - 1)];
        it.key = k;
        t.insert_unique(it);
    }
    bool find(intptr_t k) { return t.find(k, BoostKey{}) != t.end(); }
    void erase(intptr_t k) { t.erase(k, BoostKey{}); }
    intptr_t walk() {
        intptr_t sum = 0;
        for (const BoostItem &it : t) sum += it.key;
        return sum;
    }
};

using AbslBtree = PlainMap<absl::btree_map<intptr_t, void *>>;

// The lookup reference: the locked std::map above, ordered as the
// library's trees are, by the caller's three-way comparison called through a
// pointer that the compiler cannot see through. What a C interface cannot
// give its callers is an inlined comparison.
avl_comparison_func volatile caller_compare = compare;
struct CallerOrder {
    avl_comparison_func f = caller_compare;
    bool operator()(const void *a, const void *b) const { return f(a, b, nullptr) < 0; }
};
struct CallbackMap {
    std::mutex mu;
    std::map<const void *, void *, CallerOrder> m;
    void insert(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        m.emplace(item(k), item(k));
    }
    bool find(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        return m.find(item(k)) != m.end();
    }
};

// The reference for a tree whose every node is a registered block: the
// locked std::map above, and each node's address recorded in a second map
// (the registry) under a second lock while the node lives. Registry nodes are
// recycled, as the allocator's are, so the reference pays no allocation of its
// own beyond std::map's node.
struct RegisteredMap : LockedMap {
    using Registry = std::map<uintptr_t, int32_t>;
    static Registry &registry() {
        static Registry r;
        return r;
    }
    static std::vector<Registry::node_type> &spare() {
        static std::vector<Registry::node_type> s;
        return s;
    }
    static std::mutex &registry_lock() {
        static std::mutex l;
        return l;
    }
    static uintptr_t address(const std::pair<const intptr_t, void *> &v) {
        return reinterpret_cast<uintptr_t>(&v);
    }
    ~RegisteredMap() {
        for (auto &kv : m) unregister(address(kv));
    }
    static void enroll(uintptr_t a) {
        std::lock_guard<std::mutex> g(registry_lock());
        if (spare().empty()) {
            registry().emplace(a, 3);
            return;
        }
        Registry::node_type node = std::move(spare().back());
        spare().pop_back();
        node.key() = a;
        registry().insert(std::move(node));
    }
    static void unregister(uintptr_t a) {
        std::lock_guard<std::mutex> g(registry_lock());
        spare().push_back(registry().extract(a));
    }
    void insert(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        auto placed = m.emplace(k, item(k));
        if (placed.second) enroll(address(*placed.first));
    }
    void erase(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        auto it = m.find(k);
        if (it == m.end()) return;
        unregister(address(*it));
        m.erase(it);
    }
};

template <class T>
void fill(T &t, const std::vector<intptr_t> &ks) {
    for (intptr_t k : ks) t.insert(k);
}

template <class T>
void insert_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    std::size_t pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto *t = new T;
        state.ResumeTiming();
        fill(*t, order(ks.insert, pass++));
        state.PauseTiming();
        delete t;
        state.ResumeTiming();
    }
    bench::set_ops(state, double(state.range(0)));
}

template <class T>
void find_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    T t;
    fill(t, ks.insert[0]);
    std::size_t pass = 0;
    for (auto _ : state) {
        long found = 0;
        for (intptr_t k : order(ks.find, pass++)) found += t.find(k);
        if (found != state.range(0)) state.SkipWithError("a key was not found");
        benchmark::DoNotOptimize(found);
    }
    bench::set_ops(state, double(state.range(0)));
}

template <class T>
void delete_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    std::size_t pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto *t = new T;
        fill(*t, order(ks.insert, pass));
        state.ResumeTiming();
        for (intptr_t k : order(ks.erase, pass++)) t->erase(k);
        state.PauseTiming();
        delete t;
        state.ResumeTiming();
    }
    bench::set_ops(state, double(state.range(0)));
}

template <class T>
void walk_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    T t;
    fill(t, ks.insert[0]);
    const int64_t n = state.range(0);
    for (auto _ : state) {
        intptr_t sum = t.walk();
        if (sum != n * (n + 1) / 2) state.SkipWithError("walk missed items");
        benchmark::DoNotOptimize(sum);
    }
    bench::set_ops(state, double(n));
}

template <class T>
void insert_erase_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    std::size_t pass = 0;
    for (auto _ : state) {
        T t;
        fill(t, order(ks.insert, pass));
        for (intptr_t k : order(ks.erase, pass++)) t.erase(k);
    }
    bench::set_ops(state, 2.0 * double(state.range(0)));
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {1000, 10000, 100000}) b->Arg(n);
    b->ArgName("n")->Unit(benchmark::kMicrosecond);
}

// A million keys take a second or more per pass, and the untimed set-up is
// repeated for every run: one pass per repetition.
void million(benchmark::internal::Benchmark *b) {
    b->Arg(1000000)->ArgName("n")->Unit(benchmark::kMillisecond)->Iterations(1);
}

template <template <class> class Op, class T>
void register_impl(const std::string &name) {
    benchmark::RegisterBenchmark(name.c_str(), Op<T>::run)->Apply(sizes);
    if (!bench::quick()) benchmark::RegisterBenchmark(name.c_str(), Op<T>::run)->Apply(million);
}

template <template <class> class Op>
void register_op(const std::string &op) {
    register_impl<Op, Mokadu>("tree." + op + "/mokadu");
    register_impl<Op, StdMap>("tree." + op + "/std_map");
    register_impl<Op, LockedMap>("tree." + op + "/std_map_mutex");
    register_impl<Op, Tsearch>("tree." + op + "/tsearch");
    register_impl<Op, BoostAvl>("tree." + op + "/boost_avltree");
    register_impl<Op, AbslBtree>("tree." + op + "/absl_btree");
    // Lookups and walks touch no registry (a lookup's reference is CallbackMap).
    if (op != "find" && op != "walk") register_impl<Op, RegisteredMap>("tree." + op + "/ref_map_registered");
}

template <class T> struct Insert { static void run(benchmark::State &s) { insert_all<T>(s); } };
template <class T> struct Find { static void run(benchmark::State &s) { find_all<T>(s); } };
template <class T> struct Delete { static void run(benchmark::State &s) { delete_all<T>(s); } };
template <class T> struct Walk { static void run(benchmark::State &s) { walk_all<T>(s); } };
template <class T> struct InsertErase {
    static void run(benchmark::State &s) { insert_erase_all<T>(s); }
};

} // namespace

int main(int argc, char **argv) {
    // Touch the intrusive items once so that no case pays their first faults.
    for (BoostItem &it : boost_items()) it.key = 0;
    register_op<Insert>("insert");
    register_op<Find>("find");
    register_impl<Find, CallbackMap>("tree.find/ref_map_callback");
    register_op<Delete>("delete");
    register_op<Walk>("walk");
    register_op<InsertErase>("insert_erase");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
