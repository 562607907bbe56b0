// The locked queue and stack beside std::deque and std::vector each guarded
// by a std::mutex: a single-threaded push+pop pair, and 2 producers with 2
// consumers moving 1,000,000 items. Prints ns per item and the ratio of
// each mokadu list to its std peer after the runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "mokadu/queue.h"
#include "mokadu/stack.h"

namespace {

void *item(uintptr_t n) { return reinterpret_cast<void *>(n); }

struct mokadu_queue {
    queue *q = queue_create();
    ~mokadu_queue() { queue_destroy(&q, nullptr); }
    bool put(void *it) { return queue_insert(q, it) == BASE_OK; }
    void *take() { return queue_delete(q); }
};

struct mokadu_stack {
    stack *s = stack_create();
    ~mokadu_stack() { stack_destroy(&s, nullptr); }
    bool put(void *it) { return stack_push(s, it) == BASE_OK; }
    void *take() { return stack_pop(s); }
};

struct std_deque {
    std::mutex m;
    std::deque<void *> d;
    bool put(void *it) {
        std::lock_guard<std::mutex> g(m);
        d.push_back(it);
        return true;
    }
    void *take() {
        std::lock_guard<std::mutex> g(m);
        if (d.empty()) return nullptr;
        void *it = d.front();
        d.pop_front();
        return it;
    }
};

struct std_vector {
    std::mutex m;
    std::vector<void *> v;
    bool put(void *it) {
        std::lock_guard<std::mutex> g(m);
        v.push_back(it);
        return true;
    }
    void *take() {
        std::lock_guard<std::mutex> g(m);
        if (v.empty()) return nullptr;
        void *it = v.back();
        v.pop_back();
        return it;
    }
};

template <typename List>
void push_pop_pair(benchmark::State &state) {
    List list;
    uintptr_t n = 1;
    for (auto _ : state) {
        if (!list.put(item(n++))) state.SkipWithError("put refused");
        benchmark::DoNotOptimize(list.take());
    }
    state.counters["items"] = 1;
}

constexpr uintptr_t kItems = 1000000;

template <typename List>
void producers_consumers(benchmark::State &state) {
    constexpr int producers = 2, consumers = 2;
    for (auto _ : state) {
        List list;
        std::atomic<uintptr_t> taken{0};
        std::atomic<bool> refused{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                for (uintptr_t i = 1 + uintptr_t(p); i <= kItems; i += producers)
                    if (!list.put(item(i))) refused = true;
            });
        for (int c = 0; c < consumers; ++c)
            threads.emplace_back([&] {
                while (taken.load(std::memory_order_relaxed) < kItems) {
                    if (list.take() != nullptr)
                        taken.fetch_add(1, std::memory_order_relaxed);
                    else
                        std::this_thread::yield();
                }
            });
        for (std::thread &t : threads) t.join();
        if (refused) state.SkipWithError("put refused");
    }
    state.counters["items"] = double(kItems);
}

// Keeps each run's real time per item, in ns, for the closing ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> ns_per_item;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // With --benchmark_repetitions the median, reported last, wins.
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto items = run.counters.find("items");
            double per = items == run.counters.end() ? 1.0 : double(items->second);
            double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            ns_per_item[run.run_name.function_name] = ns / per;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

struct peer_case {
    const char *mine, *peer;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("pair/mokadu_queue", push_pop_pair<mokadu_queue>);
    benchmark::RegisterBenchmark("pair/std_deque_mutex", push_pop_pair<std_deque>);
    benchmark::RegisterBenchmark("pair/mokadu_stack", push_pop_pair<mokadu_stack>);
    benchmark::RegisterBenchmark("pair/std_vector_mutex", push_pop_pair<std_vector>);
    for (auto *b : {
             benchmark::RegisterBenchmark("2p2c/mokadu_queue", producers_consumers<mokadu_queue>),
             benchmark::RegisterBenchmark("2p2c/std_deque_mutex", producers_consumers<std_deque>),
             benchmark::RegisterBenchmark("2p2c/mokadu_stack", producers_consumers<mokadu_stack>),
             benchmark::RegisterBenchmark("2p2c/std_vector_mutex", producers_consumers<std_vector>),
         })
        b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const peer_case cases[] = {
        {"pair/mokadu_queue", "pair/std_deque_mutex"},
        {"pair/mokadu_stack", "pair/std_vector_mutex"},
        {"2p2c/mokadu_queue", "2p2c/std_deque_mutex"},
        {"2p2c/mokadu_stack", "2p2c/std_vector_mutex"},
    };
    std::printf("\n%-20s %-22s %12s %12s %8s\n", "mokadu", "peer", "mokadu ns", "peer ns", "ratio");
    for (const peer_case &c : cases) {
        auto mine = reporter.ns_per_item.find(c.mine), peer = reporter.ns_per_item.find(c.peer);
        if (mine == reporter.ns_per_item.end() || peer == reporter.ns_per_item.end()) continue;
        std::printf("%-20s %-22s %12.1f %12.1f %8.2f\n", c.mine, c.peer, mine->second, peer->second,
                    mine->second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
