// Memory per live item: a tree of 1,000,000 items (the library's tree,
// std::map, tsearch, boost::intrusive::avltree with its caller-owned nodes,
// absl::btree_map) and 1,000,000 live 64-byte blocks (base_malloc against
// glibc malloc). Each case is the growth of the resident set while it builds
// its structure, over the item count, reported as the counter
// "bytes_per_item"; bench/report.py runs every case in a process of its own
// so that no freed memory of an earlier case is reused.
//
// memory.given_back: a tree of 1,000,000 items (random order) built and
// every item erased again; the counter "rss_kept_mib" is how much of the
// resident set the emptied tree still holds over where the process stood
// before building it, and the time is that of building the same tree a
// second time (per item), from whatever memory the first one left.
#include <absl/container/btree_map.h>
#include <benchmark/benchmark.h>
#include <boost/intrusive/avltree.hpp>
#include <search.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "common.h"
#include "trees.h"
#include "mokadu/avl.h"
#include "mokadu/memory.h"

namespace {

constexpr intptr_t kItems = 1000000;

using bench::compare;
using bench::compare2;
using bench::item;

// Measures build() once; the structure stays alive until release() is called
// after the measurement.
template <class Build, class Release>
void footprint(benchmark::State &state, Build build, Release release) {
    for (auto _ : state) {
        const long before = bench::resident_bytes();
        build();
        const long after = bench::resident_bytes();
        state.counters["bytes_per_item"] = double(after - before) / double(kItems);
        release();
    }
    bench::set_ops(state, double(kItems));
}

void tree_mokadu(benchmark::State &state) {
    avl_tree *t = nullptr;
    footprint(
        state,
        [&] {
            t = avl_create(compare, nullptr);
            for (intptr_t k = 1; k <= kItems; ++k) avl_insert(t, item(k));
        },
        [&] { avl_destroy(t, nullptr); });
}

void tree_std_map(benchmark::State &state) {
    auto *m = new std::map<intptr_t, void *>;
    footprint(
        state, [&] { for (intptr_t k = 1; k <= kItems; ++k) m->emplace(k, item(k)); }, [&] { delete m; });
}

void tree_tsearch(benchmark::State &state) {
    void *root = nullptr;
    footprint(
        state, [&] { for (intptr_t k = 1; k <= kItems; ++k) tsearch(item(k), &root, compare2); },
        [&] { tdestroy(root, [](void *) {}); });
}

namespace bi = boost::intrusive;
struct BoostItem : bi::avl_set_base_hook<bi::link_mode<bi::normal_link>, bi::optimize_size<true>> {
    intptr_t key = 0;
    friend bool operator<(const BoostItem &a, const BoostItem &b) { return a.key < b.key; }
};

void tree_boost(benchmark::State &state) {
    std::vector<BoostItem> *items = nullptr;
    bi::avltree<BoostItem> *t = nullptr;
    footprint(
        state,
        [&] {
            items = new std::vector<BoostItem>(std::size_t(kItems));
            t = new bi::avltree<BoostItem>;
            for (intptr_t k = 1; k <= kItems; ++k) {
                (*items)[std::size_t(k - 1)].key = k;
                t->insert_unique((*items)[std::size_t(k - 1)]);
            }
        },
        [&] {
            t->clear();
            delete t;
            delete items;
        });
}

void tree_absl(benchmark::State &state) {
    auto *m = new absl::btree_map<intptr_t, void *>;
    footprint(
        state, [&] { for (intptr_t k = 1; k <= kItems; ++k) m->emplace(k, item(k)); }, [&] { delete m; });
}

template <bool Base>
void blocks(benchmark::State &state) {
    std::vector<void *> live(static_cast<std::size_t>(kItems));
    footprint(
        state,
        [&] {
            // Each block is written, as its user would: memory that no one
            // touches is not resident and would not count.
            for (void *&p : live) {
                p = Base ? base_malloc(64) : std::malloc(64);
                static_cast<volatile char *>(p)[0] = 1;
            }
        },
        [&] {
            for (void *&p : live)
                if (Base)
                    base_free(&p);
                else
                    std::free(p);
        });
}

// A tree built from keys, its items erased in another order, then built
// again: the resident set kept after the erasure, and the rebuild's time.
template <class Tree>
void given_back(benchmark::State &state) {
    std::vector<intptr_t> in(static_cast<std::size_t>(kItems)), out;
    std::iota(in.begin(), in.end(), intptr_t{1});
    std::mt19937_64 rng(42);
    std::shuffle(in.begin(), in.end(), rng);
    out = in;
    std::shuffle(out.begin(), out.end(), rng);
    for (auto _ : state) {
        Tree tree;
        const long before = bench::resident_bytes();
        for (intptr_t k : in) tree.insert(k);
        for (intptr_t k : out) tree.erase(k);
        const long kept = bench::resident_bytes() - before;
        const auto start = std::chrono::steady_clock::now();
        for (intptr_t k : in) tree.insert(k);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["rss_kept_mib"] = double(kept) / (1024.0 * 1024.0);
        for (intptr_t k : out) tree.erase(k);
    }
    bench::set_ops(state, double(kItems));
}

} // namespace

int main(int argc, char **argv) {
    // Start the allocator (its class arrays and registry record are a fixed
    // cost, not one per item), as the C library's heap is started already.
    base_malloc(0);
    for (auto *b : {
             benchmark::RegisterBenchmark("memory.tree/mokadu/n:1000000", tree_mokadu),
             benchmark::RegisterBenchmark("memory.tree/std_map/n:1000000", tree_std_map),
             benchmark::RegisterBenchmark("memory.tree/tsearch/n:1000000", tree_tsearch),
             benchmark::RegisterBenchmark("memory.tree/boost_avltree/n:1000000", tree_boost),
             benchmark::RegisterBenchmark("memory.tree/absl_btree/n:1000000", tree_absl),
             benchmark::RegisterBenchmark("memory.block/mokadu/size:64/n:1000000", blocks<true>),
             benchmark::RegisterBenchmark("memory.block/glibc/size:64/n:1000000", blocks<false>),
         })
        b->Iterations(1)->Unit(benchmark::kMillisecond);
    for (auto *b : {
             benchmark::RegisterBenchmark("memory.given_back/mokadu/n:1000000", given_back<bench::Mokadu>),
             benchmark::RegisterBenchmark("memory.given_back/std_map_mutex/n:1000000", given_back<bench::LockedMap>),
         })
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
