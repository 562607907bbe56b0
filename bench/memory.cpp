// base_malloc+base_free pairs against the C library's malloc+free, at six
// request sizes, each with 1,000 and 100,000 other blocks live (so the
// registry and the system heap are both populated). A summary at the end
// gives the time of each base pair divided by the time of the malloc pair.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mokadu/memory.h"

namespace {

struct Base {
    static void *take(int32_t size) { return base_malloc(size); }
    static void give(void *p) { base_free(&p); }
};

struct Libc {
    static void *take(int32_t size) { return std::malloc(std::size_t(size)); }
    static void give(void *p) { std::free(p); }
};

// Blocks that stay live around the measured pairs: sizes 1..256, the same
// sequence for both allocators.
template <class A>
std::vector<void *> populate(int64_t count) {
    std::mt19937 rng(12345);
    std::vector<void *> blocks(static_cast<std::size_t>(count));
    for (void *&p : blocks) p = A::take(int32_t(rng() % 256 + 1));
    return blocks;
}

template <class A>
void pairs(benchmark::State &state) {
    const auto size = int32_t(state.range(0));
    std::vector<void *> others = populate<A>(state.range(1));
    for (auto _ : state) {
        void *p = A::take(size);
        benchmark::DoNotOptimize(p);
        A::give(p);
    }
    for (void *p : others) A::give(p);
    state.SetItemsProcessed(state.iterations());
}

void cases(benchmark::internal::Benchmark *b) {
    for (int64_t live : {1000, 100000})
        for (int64_t size : {8, 64, 1000, 4096, 16384, 20000}) b->Args({size, live});
    b->ArgNames({"size", "live"});
}

BENCHMARK_TEMPLATE(pairs, Base)->Name("base_malloc_free")->Apply(cases);
BENCHMARK_TEMPLATE(pairs, Libc)->Name("libc_malloc_free")->Apply(cases);

// Console output as usual, plus the ratio table once every case has run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            auto slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string args = name.substr(slash + 1);
            if (times_.find(args) == times_.end()) order_.push_back(args);
            times_[args][name.substr(0, slash)] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %12s %12s %9s\n", "case", "base ns", "libc ns", "base/libc");
        for (const std::string &args : order_) {
            const auto &by = times_[args];
            auto b = by.find("base_malloc_free"), l = by.find("libc_malloc_free");
            if (b == by.end() || l == by.end()) continue;
            std::printf("%-24s %12.1f %12.1f %9.2f\n", args.c_str(), b->second, l->second,
                        b->second / l->second);
        }
    }

private:
    std::vector<std::string> order_; // cases in the order first seen
    std::map<std::string, std::map<std::string, double>> times_;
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
