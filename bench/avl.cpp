// The public tree against std::map (plain, and behind a std::mutex taken per
// operation, the match for a locked tree) and glibc's tsearch family (a C
// tree with a comparison callback). Cases for N = 1,000, 100,000 and
// 1,000,000 keys: insert all in random order, find all in another random
// order, delete all in a third, and one in-order walk. A summary at the end
// gives ns per operation and the tree's time over the best peer's.
#include <benchmark/benchmark.h>
#include <search.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "mokadu/avl.h"

namespace {

// Items are the keys 1..N carried in the pointer word.
void *item(intptr_t k) { return reinterpret_cast<void *>(k); }
intptr_t key(const void *p) { return reinterpret_cast<intptr_t>(p); }

int compare(const void *a, const void *b, void *) {
    intptr_t x = key(a), y = key(b);
    return (x > y) - (x < y);
}
int compare2(const void *a, const void *b) { return compare(a, b, nullptr); }

struct Keys {
    std::vector<intptr_t> insert, find, erase;
};

const Keys &keys_for(int64_t n) {
    static std::map<int64_t, Keys> cache;
    Keys &k = cache[n];
    if (k.insert.empty()) {
        std::mt19937_64 rng(uint64_t(n) * 7 + 1);
        std::vector<intptr_t> v(static_cast<std::size_t>(n));
        std::iota(v.begin(), v.end(), intptr_t{1});
        for (auto *order : {&k.insert, &k.find, &k.erase}) {
            std::shuffle(v.begin(), v.end(), rng);
            *order = v;
        }
    }
    return k;
}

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

struct StdMap {
    std::map<intptr_t, void *> m;
    void insert(intptr_t k) { m.emplace(k, item(k)); }
    bool find(intptr_t k) { return m.find(k) != m.end(); }
    void erase(intptr_t k) { m.erase(k); }
    intptr_t walk() {
        intptr_t sum = 0;
        for (auto &kv : m) sum += key(kv.second);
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

template <class T>
void fill(T &t, const std::vector<intptr_t> &ks) {
    for (intptr_t k : ks) t.insert(k);
}

template <class T>
void insert_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto *t = new T;
        state.ResumeTiming();
        fill(*t, ks.insert);
        state.PauseTiming();
        delete t;
        state.ResumeTiming();
    }
}

template <class T>
void find_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    T t;
    fill(t, ks.insert);
    for (auto _ : state) {
        long found = 0;
        for (intptr_t k : ks.find) found += t.find(k);
        if (found != state.range(0)) state.SkipWithError("a key was not found");
        benchmark::DoNotOptimize(found);
    }
}

template <class T>
void delete_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto *t = new T;
        fill(*t, ks.insert);
        state.ResumeTiming();
        for (intptr_t k : ks.erase) t->erase(k);
        state.PauseTiming();
        delete t;
        state.ResumeTiming();
    }
}

template <class T>
void walk_all(benchmark::State &state) {
    const Keys &ks = keys_for(state.range(0));
    T t;
    fill(t, ks.insert);
    const int64_t n = state.range(0);
    for (auto _ : state) {
        intptr_t sum = t.walk();
        if (sum != n * (n + 1) / 2) state.SkipWithError("walk missed items");
        benchmark::DoNotOptimize(sum);
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {1000, 100000, 1000000}) b->Arg(n);
    b->ArgName("n")->Unit(benchmark::kMicrosecond);
}

#define TREE_CASES(op)                                                                \
    BENCHMARK_TEMPLATE(op, Mokadu)->Name(#op "/mokadu")->Apply(sizes);                \
    BENCHMARK_TEMPLATE(op, StdMap)->Name(#op "/std_map")->Apply(sizes);               \
    BENCHMARK_TEMPLATE(op, LockedMap)->Name(#op "/std_map_mutex")->Apply(sizes);      \
    BENCHMARK_TEMPLATE(op, Tsearch)->Name(#op "/tsearch")->Apply(sizes)

TREE_CASES(insert_all);
TREE_CASES(find_all);
TREE_CASES(delete_all);
TREE_CASES(walk_all);

const char *const kImpls[] = {"mokadu", "std_map", "std_map_mutex", "tsearch"};

// Console output as usual, then ns per operation (time per iteration over N)
// for each case and the tree's ratio against the fastest peer.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With repetitions the median stands for the case; otherwise the run.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
            // name: op/impl/n:N
            std::string name = r.run_name.str();
            auto a = name.find('/'), b = name.find('/', a + 1), c = name.find(':', b + 1);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
            std::string op = name.substr(0, a), impl = name.substr(a + 1, b - a - 1);
            double n = std::stod(name.substr(c + 1));
            std::string row = op + " n=" + name.substr(c + 1);
            if (ns_.find(row) == ns_.end()) order_.push_back(row);
            // Real time is reported in the benchmark's unit (microseconds).
            ns_[row][impl] = r.GetAdjustedRealTime() * 1e3 / n;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-22s", "ns/op");
        for (const char *impl : kImpls) std::printf(" %14s", impl);
        std::printf(" %10s\n", "vs best");
        for (const std::string &row : order_) {
            const auto &by = ns_[row];
            std::printf("%-22s", row.c_str());
            double best = 0;
            for (const char *impl : kImpls) {
                auto it = by.find(impl);
                if (it == by.end()) {
                    std::printf(" %14s", "-");
                    continue;
                }
                std::printf(" %14.1f", it->second);
                if (std::string(impl) != "mokadu" && (best == 0 || it->second < best)) best = it->second;
            }
            auto own = by.find("mokadu");
            if (own != by.end() && best > 0)
                std::printf(" %10.2f\n", own->second / best);
            else
                std::printf(" %10s\n", "-");
        }
    }

  private:
    std::vector<std::string> order_;
    std::map<std::string, std::map<std::string, double>> ns_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
