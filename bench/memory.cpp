// base_malloc+base_free pairs beside the C library's malloc+free at six
// request sizes, each with 1,000 and 100,000 other blocks live (sizes 1..256),
// the pair moving over 128 addresses; and two references (not floors: the
// library's lock and registry are not these, and may cost less): an
// uncontended pthread_mutex lock+unlock pair, and two lock pairs around an
// address-keyed std::map insert and erase that recycles its node (what one
// pooled pair must do, done by a general-purpose map), moving the same way.
// Then pairs of 64 bytes from 1, 2, 4 and 8 threads at once; threads that
// each build and erase a tree of their own (they share only the allocator),
// spread over cores and all on one core, and the same work passed between
// threads in strict turns; and two threads taking strict turns, which prices
// a handover of the allocator's state from one core to another.
// Last, the lock's fairness: one thread that allocates between other work
// beside 1, 2 and 4 threads that only allocate.
//
// Built again once per peer allocator (bench/memory.cmake) with
// MOKADU_PEER_ALLOC set: that program holds only the peer's cases, in its own
// process, since jemalloc, mimalloc and tcmalloc each replace malloc itself.
// Built once more with MOKADU_ONE_ARENA_ROWS set, against a build of the
// library in which every thread carves from the common slabs: that program
// holds only the threaded tree case, as mokadu_one_arena.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

#if !defined(MOKADU_PEER_ALLOC)
#include "mokadu/avl.h"
#include "mokadu/memory.h"
#elif MOKADU_PEER_ALLOC == 1
#include <jemalloc/jemalloc.h>
#elif MOKADU_PEER_ALLOC == 2
#include <mimalloc.h>
#elif MOKADU_PEER_ALLOC == 3
#include <gperftools/tcmalloc.h>
#endif

namespace {

#if !defined(MOKADU_PEER_ALLOC)
struct Base {
    static constexpr const char *name = "mokadu";
    static void *take(int32_t size) { return base_malloc(size); }
    static void give(void *p) { base_free(&p); }
};

struct Libc {
    static constexpr const char *name = "glibc";
    static void *take(int32_t size) { return std::malloc(std::size_t(size)); }
    static void give(void *p) { std::free(p); }
};
#elif MOKADU_PEER_ALLOC == 1
struct Peer {
    static constexpr const char *name = "jemalloc";
    static void *take(int32_t size) { return mallocx(std::size_t(size), 0); }
    static void give(void *p) { dallocx(p, 0); }
};
#elif MOKADU_PEER_ALLOC == 2
struct Peer {
    static constexpr const char *name = "mimalloc";
    static void *take(int32_t size) { return mi_malloc(std::size_t(size)); }
    static void give(void *p) { mi_free(p); }
};
#elif MOKADU_PEER_ALLOC == 3
struct Peer {
    static constexpr const char *name = "tcmalloc";
    static void *take(int32_t size) { return tc_malloc(std::size_t(size)); }
    static void give(void *p) { tc_free(p); }
};
#endif

// Blocks that stay live around the measured pairs: sizes 1..256, the same
// sequence for every allocator.
template <class A>
std::vector<void *> populate(int64_t count) {
    std::mt19937 rng(12345);
    std::vector<void *> blocks(static_cast<std::size_t>(count));
    for (void *&p : blocks) p = A::take(int32_t(rng() % 256 + 1));
    return blocks;
}

// Each pair allocates a block and frees one of the 128 it keeps live, in turn:
// with last-in-first-out reuse the pair still walks over 129 addresses, so
// the figure does not hang on where one address sits among the others.
constexpr std::size_t kRing = 128;

template <class A>
void pairs(benchmark::State &state) {
    const auto size = int32_t(state.range(0));
    std::vector<void *> others = populate<A>(state.range(1));
    std::vector<void *> ring(kRing);
    for (void *&p : ring) p = A::take(size);
    std::size_t i = 0;
    for (auto _ : state) {
        void *p = A::take(size);
        benchmark::DoNotOptimize(p);
        A::give(ring[i]);
        ring[i] = p;
        i = (i + 1) % kRing;
    }
    for (void *p : ring) A::give(p);
    for (void *p : others) A::give(p);
    bench::set_ops(state, 1);
}

// Pairs of 64 bytes from several threads at once, 1,000 blocks live.
constexpr int kThreadPairs = 400000; // in all, shared out between the threads

// Two threads take strict turns, one pair per turn, passing the turn through
// an atomic word: the lock is never contended, but every call finds the
// lock, the class cache and the registry nodes it links last written by the
// other core. floor_turn_only passes the turn alone.
constexpr int kTurns = 100000;

template <class A, bool Pair>
void turns(benchmark::State &state) {
    std::vector<void *> others = populate<A>(1000);
    for (auto _ : state) {
        std::atomic<int> turn{0};
        bench::run_threads(2, [&](int t) {
            for (int i = t; i < kTurns; i += 2) {
                while (turn.load(std::memory_order_acquire) != i) {
                }
                if (Pair) {
                    void *p = A::take(64);
                    benchmark::DoNotOptimize(p);
                    A::give(p);
                }
                turn.store(i + 1, std::memory_order_release);
            }
        });
    }
    for (void *p : others) A::give(p);
    bench::set_ops(state, kTurns);
}

// The floor of a strict-turns pair with one lock and class caches: the turn,
// and three lines that the other core wrote last, each read and written in
// its turn, each found through the one before, as a pair must find the lock
// word (the other's release wrote it), its class's count of cached blocks
// (the other's free raised it, and the count can be read only with the lock
// held) and the cache entry that count points at (the other's free wrote
// it). Anything else a pair moves comes on top.
struct alignas(64) chained_line {
    chained_line *next;
    long value;
};

[[maybe_unused]] void turns_three_lines(benchmark::State &state) {
    chained_line lines[3];
    lines[0].next = &lines[1];
    lines[1].next = &lines[2];
    lines[2].next = nullptr;
    for (auto _ : state) {
        std::atomic<int> turn{0};
        bench::run_threads(2, [&](int t) {
            for (int i = t; i < kTurns; i += 2) {
                while (turn.load(std::memory_order_acquire) != i) {
                }
                for (chained_line *p = &lines[0]; p != nullptr; p = p->next) {
                    p->value += 1;
                    benchmark::DoNotOptimize(p);
                }
                turn.store(i + 1, std::memory_order_release);
            }
        });
    }
    bench::set_ops(state, kTurns);
}

template <class A>
void thread_pairs(benchmark::State &state) {
    const int threads = int(state.range(0));
    std::vector<void *> others = populate<A>(1000);
    for (auto _ : state) {
        bench::run_threads(threads, [threads](int) {
            for (int i = kThreadPairs / threads; i > 0; --i) {
                void *p = A::take(64);
                benchmark::DoNotOptimize(p);
                A::give(p);
            }
        });
    }
    for (void *p : others) A::give(p);
    bench::set_ops(state, kThreadPairs);
}

// One worker that allocates between other work (about 10 us of arithmetic
// per step, then one pair of 64 bytes) beside `loopers` threads that do
// nothing but pairs, every thread on a core of its own: what a thread gets
// from the lock beside others that hold it all the time. The time of the
// case is the worker's 99th-percentile wait for one allocation; the counter
// "slowdown" is the worker's time beside the loopers over its time alone,
// and "median_wait_us" its median wait.
constexpr int kFairSteps = 500;

inline uint64_t fair_work(uint64_t x) {
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
    return x;
}

inline void pin_to(const std::vector<int> &cpus, std::size_t i) {
    if (i >= cpus.size()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[i], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

template <class A>
void fairness(benchmark::State &state) {
    const int loopers = int(state.range(0));
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    std::vector<void *> others = populate<A>(1000);
    using clock = std::chrono::steady_clock;
    std::vector<double> waits(kFairSteps);
    // The worker's run; its duration in seconds, each wait in waits.
    auto worker = [&] {
        double seconds = 0;
        std::thread([&] {
            pin_to(cpus, 0);
            uint64_t x = 1;
            const auto start = clock::now();
            for (int i = 0; i < kFairSteps; ++i) {
                x = fair_work(x);
                const auto t0 = clock::now();
                void *p = A::take(64);
                const auto t1 = clock::now();
                benchmark::DoNotOptimize(p);
                A::give(p);
                waits[std::size_t(i)] = std::chrono::duration<double>(t1 - t0).count();
            }
            seconds = std::chrono::duration<double>(clock::now() - start).count();
            benchmark::DoNotOptimize(x);
        }).join();
        return seconds;
    };
    double slowdown = 0, median = 0;
    for (auto _ : state) {
        const double alone = worker();
        std::atomic<bool> stop{false};
        std::vector<std::thread> loops;
        for (int l = 0; l < loopers; ++l)
            loops.emplace_back([&, l] {
                pin_to(cpus, std::size_t(l) + 1);
                while (!stop.load(std::memory_order_relaxed)) {
                    void *p = A::take(64);
                    benchmark::DoNotOptimize(p);
                    A::give(p);
                }
            });
        const double beside = worker();
        stop = true;
        for (std::thread &t : loops) t.join();
        std::sort(waits.begin(), waits.end());
        state.SetIterationTime(waits[std::size_t(kFairSteps * 99 / 100)]);
        slowdown += beside / alone;
        median += waits[kFairSteps / 2];
    }
    for (void *p : others) A::give(p);
    state.counters["slowdown"] = slowdown / double(state.iterations());
    state.counters["median_wait_us"] = median / double(state.iterations()) * 1e6;
    bench::set_ops(state, 1);
}

#if !defined(MOKADU_PEER_ALLOC)
pthread_mutex_t ref_lock = PTHREAD_MUTEX_INITIALIZER;

// Unused in the one-arena program (MOKADU_ONE_ARENA_ROWS), which holds only the
// threaded tree case: hence [[maybe_unused]] here and below.
[[maybe_unused]] void mutex_pair(benchmark::State &state) {
    for (auto _ : state) {
        pthread_mutex_lock(&ref_lock);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&ref_lock);
    }
    bench::set_ops(state, 1);
}

// What a pooled pair must do at least, with a general-purpose map standing
// in for the registry: lock, record an address (a recycled node), unlock;
// lock, find and unlink another, unlock. Keys are real heap addresses, and
// the pair moves over the same 128 + 1 addresses as the allocators' pairs.
[[maybe_unused]] void map_ref(benchmark::State &state) {
    const auto size = int32_t(state.range(0));
    std::vector<void *> others = populate<Libc>(state.range(1));
    std::map<uintptr_t, int32_t> registry;
    for (void *p : others) registry.emplace(reinterpret_cast<uintptr_t>(p), 0);
    std::vector<uintptr_t> ring(kRing);
    for (uintptr_t &k : ring) {
        k = reinterpret_cast<uintptr_t>(std::malloc(std::size_t(size)));
        registry.emplace(k, 3);
    }
    // The address the next pair records: the one its predecessor freed.
    uintptr_t next = reinterpret_cast<uintptr_t>(std::malloc(std::size_t(size)));
    registry.emplace(next, 3);
    auto node = registry.extract(next);
    std::size_t i = 0;
    for (auto _ : state) {
        pthread_mutex_lock(&ref_lock);
        node.key() = next;
        auto placed = registry.insert(std::move(node));
        benchmark::DoNotOptimize(placed.position);
        pthread_mutex_unlock(&ref_lock);
        pthread_mutex_lock(&ref_lock);
        node = registry.extract(ring[i]);
        benchmark::DoNotOptimize(node.mapped());
        pthread_mutex_unlock(&ref_lock);
        std::swap(next, ring[i]);
        i = (i + 1) % kRing;
    }
    for (uintptr_t k : ring) std::free(reinterpret_cast<void *>(k));
    std::free(reinterpret_cast<void *>(next));
    for (void *p : others) Libc::give(p);
    bench::set_ops(state, 1);
}
// The same reference from several threads at once on one map and one lock: what
// a single locked registry allows when every thread works through it.
[[maybe_unused]] void map_ref_threads(benchmark::State &state) {
    const int threads = int(state.range(0));
    std::vector<void *> others = populate<Libc>(1000);
    std::map<uintptr_t, int32_t> registry;
    for (void *p : others) registry.emplace(reinterpret_cast<uintptr_t>(p), 0);
    std::vector<void *> blocks(static_cast<std::size_t>(threads));
    for (void *&b : blocks) b = std::malloc(64);
    for (auto _ : state)
        bench::run_threads(threads, [&](int t) {
            const auto key = reinterpret_cast<uintptr_t>(blocks[std::size_t(t)]);
            pthread_mutex_lock(&ref_lock);
            registry.emplace(key, 3);
            auto node = registry.extract(key);
            pthread_mutex_unlock(&ref_lock);
            for (int i = kThreadPairs / threads; i > 0; --i) {
                pthread_mutex_lock(&ref_lock);
                node.key() = key;
                registry.insert(std::move(node));
                pthread_mutex_unlock(&ref_lock);
                pthread_mutex_lock(&ref_lock);
                node = registry.extract(key);
                pthread_mutex_unlock(&ref_lock);
            }
        });
    for (void *b : blocks) std::free(b);
    for (void *p : others) Libc::give(p);
    bench::set_ops(state, kThreadPairs);
}

// Threads that share nothing but the allocator: each builds a tree of its
// own from 1,000 keys and erases it again, round after round; every insert
// and erase is a base_malloc or base_free under the one allocator lock. The
// peer is std::map behind a mutex of each thread's own, on glibc's malloc.
constexpr int kTreeKeys = 1000;
constexpr int kTreeRounds = 96; // in all, shared out between the threads

const std::vector<intptr_t> &tree_keys() {
    static const std::vector<intptr_t> keys = [] {
        std::vector<intptr_t> v(kTreeKeys);
        for (int k = 0; k < kTreeKeys; ++k) v[std::size_t(k)] = k + 1;
        std::shuffle(v.begin(), v.end(), std::mt19937(777));
        return v;
    }();
    return keys;
}

int compare_keys(const void *a, const void *b, void *) {
    auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return (x > y) - (x < y);
}

struct OwnAvl {
    avl_tree *t = avl_create(compare_keys, nullptr);
    ~OwnAvl() { avl_destroy(t, nullptr); }
    bool insert(intptr_t k) { return avl_probe(t, reinterpret_cast<void *>(k)) != nullptr; }
    void erase(intptr_t k) { avl_delete(t, reinterpret_cast<void *>(k)); }
};

struct OwnMap {
    std::mutex mu;
    std::map<intptr_t, void *> m;
    bool insert(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        return m.emplace(k, reinterpret_cast<void *>(k)).second;
    }
    void erase(intptr_t k) {
        std::lock_guard<std::mutex> g(mu);
        m.erase(k);
    }
};

// One round: the 1,000 keys inserted, then erased; false when an insertion
// was refused.
template <class Tree>
bool one_round(Tree &tree, const std::vector<intptr_t> &keys) {
    bool all = true;
    for (intptr_t k : keys) all &= tree.insert(k);
    for (intptr_t k : keys) tree.erase(k);
    return all;
}

// The same threads confined to the core the benchmark started on
// (OnOneCore), so that they still take the allocator's lock in turns but the
// work never moves between cores: what is left of the loss against one
// thread is then the slices themselves, not the cores they move between.
template <class Tree, bool OnOneCore = false>
void own_trees(benchmark::State &state) {
    const int threads = int(state.range(0));
    const std::vector<intptr_t> &keys = tree_keys();
    const int core = sched_getcpu();
    for (auto _ : state) {
        std::atomic<bool> refused{false};
        bench::run_threads(threads, [&](int) {
            if (OnOneCore && core >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(core, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            }
            Tree tree;
            for (int r = kTreeRounds / threads; r > 0; --r)
                if (!one_round(tree, keys)) refused = true;
        });
        if (refused) state.SkipWithError("insert refused");
    }
    bench::set_ops(state, 2.0 * kTreeKeys * kTreeRounds);
}

// The same threads and rounds serialized by strict turns instead of by the
// allocator's lock: one round (1,000 insertions, 1,000 erasures) per turn,
// passed through an atomic word, so that one thread works at a time, no lock
// is ever contended, and every turn moves the work to another core. What
// this costs against one thread is what moving one stream of work between
// cores costs on the machine, for the library and for std::map alike: the
// bound for threads whose work one lock serializes.
template <class Tree>
void own_turns(benchmark::State &state) {
    const int threads = int(state.range(0));
    // A waiter spins, keeping its core. Where the threads outnumber the
    // cores the process may use, it yields instead, so that the thread whose
    // turn it is runs without waiting out the spinners' time slices.
    cpu_set_t allowed;
    const bool crowded =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 && threads > CPU_COUNT(&allowed);
    const std::vector<intptr_t> &keys = tree_keys();
    for (auto _ : state) {
        std::atomic<int> turn{0};
        std::atomic<bool> refused{false};
        bench::run_threads(threads, [&](int t) {
            Tree tree;
            for (int r = 0, mine = t; r < kTreeRounds / threads; ++r, mine += threads) {
                while (turn.load(std::memory_order_acquire) != mine)
                    if (crowded) sched_yield();
                if (!one_round(tree, keys)) refused = true;
                turn.store(mine + 1, std::memory_order_release);
            }
        });
        if (refused) state.SkipWithError("insert refused");
    }
    bench::set_ops(state, 2.0 * kTreeKeys * kTreeRounds);
}

#endif

[[maybe_unused]] void sizes_and_live(benchmark::internal::Benchmark *b) {
    for (int64_t live : {1000, 100000})
        for (int64_t size : {8, 64, 1000, 4096, 16384, 20000}) b->Args({size, live});
    // Extra points for the chart of a pooled pair against the live count.
    b->Args({64, 10000});
    if (!bench::quick()) b->Args({64, 1000000});
    b->ArgNames({"size", "live"});
}

void threads(benchmark::internal::Benchmark *b) {
    for (int t : bench::thread_counts()) b->Arg(t);
    b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

template <class A>
void register_allocator() {
    const std::string name = A::name;
    benchmark::RegisterBenchmark(("alloc.pair/" + name).c_str(), pairs<A>)->Apply(sizes_and_live);
    benchmark::RegisterBenchmark(("alloc.threads/" + name).c_str(), thread_pairs<A>)->Apply(threads);
    benchmark::RegisterBenchmark(("alloc.turns/" + name).c_str(), turns<A, true>)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("alloc.fairness/" + name).c_str(), fairness<A>)
        ->ArgName("loopers")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

} // namespace

int main(int argc, char **argv) {
#if defined(MOKADU_ONE_ARENA_ROWS)
    benchmark::RegisterBenchmark("tree.own_threads/mokadu_one_arena", own_trees<OwnAvl>)->Apply(threads);
#elif !defined(MOKADU_PEER_ALLOC)
    register_allocator<Base>();
    register_allocator<Libc>();
    benchmark::RegisterBenchmark("alloc.pair/ref_map_2locks", map_ref)->Apply(sizes_and_live);
    benchmark::RegisterBenchmark("alloc.mutex/ref_pthread_mutex", mutex_pair);
    benchmark::RegisterBenchmark("alloc.threads/ref_map_2locks", map_ref_threads)->Apply(threads);
    benchmark::RegisterBenchmark("alloc.turns/floor_turn_only", turns<Libc, false>)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("alloc.turns/floor_three_lines", turns_three_lines)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tree.own_threads/mokadu", own_trees<OwnAvl>)->Apply(threads);
    benchmark::RegisterBenchmark("tree.own_threads/std_map_mutex", own_trees<OwnMap>)->Apply(threads);
    benchmark::RegisterBenchmark("tree.own_threads/mokadu_one_core", own_trees<OwnAvl, true>)->Apply(threads);
    benchmark::RegisterBenchmark("tree.own_turns/mokadu", own_turns<OwnAvl>)->Apply(threads);
    benchmark::RegisterBenchmark("tree.own_turns/std_map_mutex", own_turns<OwnMap>)->Apply(threads);
#else
    register_allocator<Peer>();
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
