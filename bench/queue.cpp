// The locked queue and stack beside std::deque and std::vector each guarded
// by a std::mutex, moodycamel::ConcurrentQueue and tbb::concurrent_queue:
// a single-threaded push+pop pair; 1, 2, 4 and 8 threads each alternating
// push and pop on one shared list; and 2 producers with 2 consumers moving
// 1,000,000 items. The ref_ rows are references for one pair: a
// base_malloc+base_free pair of a cell plus two pthread_mutex lock pairs
// (not floors: the lists' own lock is not a pthread_mutex, and may cost less).
//
// A pair on an empty list takes and releases one cell address again and
// again in a registry of a few blocks, so its figure and its reference's each
// hang on where their one address happens to sit. list.pair_held runs
// the pairs on a list that holds 128 items, beside references that keep their
// cells the same way: a queue's cells then walk over 129 addresses, as the
// allocator's own pairs do (ref_fifo_2locks); a stack's pair reuses the
// cell on top of 128 others (ref_lifo_2locks).
#include <benchmark/benchmark.h>
#include <concurrentqueue.h>
#include <pthread.h>
#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "mokadu/memory.h"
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

struct moodycamel_queue {
    moodycamel::ConcurrentQueue<void *> q;
    bool put(void *it) { return q.enqueue(it); }
    void *take() {
        void *it = nullptr;
        return q.try_dequeue(it) ? it : nullptr;
    }
};

struct tbb_queue {
    tbb::concurrent_queue<void *> q;
    bool put(void *it) {
        q.push(it);
        return true;
    }
    void *take() {
        void *it = nullptr;
        return q.try_pop(it) ? it : nullptr;
    }
};

// The reference for one pair: the cell's allocation and release, and the
// list's lock taken once for the push and once for the pop.
struct ref_alloc_2locks {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void *cell = nullptr;
    bool put(void *it) {
        cell = base_malloc(16);
        pthread_mutex_lock(&m);
        benchmark::DoNotOptimize(it);
        pthread_mutex_unlock(&m);
        return cell != nullptr;
    }
    void *take() {
        pthread_mutex_lock(&m);
        void *c = cell;
        pthread_mutex_unlock(&m);
        base_free(&c);
        return item(1);
    }
};

// The reference for a pair on a list that holds items: the push's cell
// allocated and kept, then the oldest (Fifo, as a queue takes) or the newest
// kept cell (as a stack takes) released, the lock taken once for each.
template <bool Fifo>
struct ref_held_2locks {
    static constexpr unsigned kSlots = 256; // more than the list holds
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void *cells[kSlots] = {};
    unsigned head = 0, tail = 0; // kept cells: head (oldest) to tail (newest)
    ~ref_held_2locks() {
        while (take() != nullptr) {
        }
    }
    bool put(void *it) {
        void *cell = base_malloc(16);
        if (cell == nullptr) return false;
        pthread_mutex_lock(&m);
        benchmark::DoNotOptimize(it);
        cells[tail++ % kSlots] = cell;
        pthread_mutex_unlock(&m);
        return true;
    }
    void *take() {
        pthread_mutex_lock(&m);
        void *cell = head == tail ? nullptr : Fifo ? cells[head++ % kSlots] : cells[--tail % kSlots];
        pthread_mutex_unlock(&m);
        if (cell == nullptr) return nullptr;
        base_free(&cell);
        return item(1);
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
    bench::set_ops(state, 1);
}

constexpr uintptr_t kHeld = 128;

template <typename List>
void held_pair(benchmark::State &state) {
    List list;
    uintptr_t n = 1;
    for (; n <= kHeld; ++n) {
        if (!list.put(item(n))) {
            state.SkipWithError("put refused");
            return;
        }
    }
    for (auto _ : state) {
        if (!list.put(item(n++))) state.SkipWithError("put refused");
        benchmark::DoNotOptimize(list.take());
    }
    bench::set_ops(state, 1);
}

// Every thread alternates a push and a pop on one shared list, so a pop
// always has an item to find (lists that may miss one for a moment retry).
constexpr int kThreadPairs = 400000; // in all, shared out between the threads

template <typename List>
void thread_pairs(benchmark::State &state) {
    const int threads = int(state.range(0));
    for (auto _ : state) {
        List list;
        std::atomic<bool> refused{false};
        bench::run_threads(threads, [&](int t) {
            for (int i = kThreadPairs / threads; i > 0; --i) {
                if (!list.put(item(uintptr_t(t) + 1))) refused = true;
                while (list.take() == nullptr) {
                }
            }
        });
        if (refused) state.SkipWithError("put refused");
    }
    bench::set_ops(state, kThreadPairs);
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
    bench::set_ops(state, double(kItems));
}

template <typename List>
void register_list(const std::string &name, bool threaded) {
    benchmark::RegisterBenchmark(("list.pair/" + name).c_str(), push_pop_pair<List>);
    if (!threaded) return;
    benchmark::RegisterBenchmark(("list.pair_held/" + name).c_str(), held_pair<List>);
    auto *t = benchmark::RegisterBenchmark(("list.threads/" + name).c_str(), thread_pairs<List>);
    for (int n : bench::thread_counts()) t->Arg(n);
    t->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("list.2p2c/" + name).c_str(), producers_consumers<List>)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv) {
    register_list<mokadu_queue>("mokadu_queue", true);
    register_list<mokadu_stack>("mokadu_stack", true);
    register_list<std_deque>("std_deque_mutex", true);
    register_list<std_vector>("std_vector_mutex", true);
    register_list<moodycamel_queue>("moodycamel", true);
    register_list<tbb_queue>("tbb_queue", true);
    register_list<ref_alloc_2locks>("ref_alloc_2locks", false);
    benchmark::RegisterBenchmark("list.pair_held/ref_fifo_2locks", held_pair<ref_held_2locks<true>>);
    benchmark::RegisterBenchmark("list.pair_held/ref_lifo_2locks", held_pair<ref_held_2locks<false>>);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
