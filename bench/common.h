// Helpers shared by the benchmark programs. Every case is named
// "<case>/<impl>[/arg:value...]" and sets the counter "ops" to the number of
// operations one iteration performs, so that bench/report.py can turn any
// run into ns per operation. "mokadu" names are the library's rows, called
// through libmokadu.so; names starting with "floor_" are true lower bounds of
// the library's work (strictly less than it must do); "ref_" names are
// references that do comparable but other work; the rest are peers.
#ifndef MOKADU_BENCH_COMMON_H
#define MOKADU_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bench {

// MOKADU_BENCH_QUICK=1 (set by `mokadu.sh bench --quick`) trims the sizes.
inline bool quick() {
    const char *q = std::getenv("MOKADU_BENCH_QUICK");
    return q != nullptr && *q != '\0' && *q != '0';
}

inline void set_ops(benchmark::State &state, double ops) { state.counters["ops"] = ops; }

// Runs body(index) on `threads` threads that start together; returns once all
// have finished. Thread start-up stays outside the measured span only in so
// far as every thread waits for the last one to arrive before working.
template <class Body>
void run_threads(int threads, Body &&body) {
    std::atomic<int> arrived{0};
    std::vector<std::thread> pool;
    pool.reserve(std::size_t(threads));
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            arrived.fetch_add(1);
            while (arrived.load() < threads) std::this_thread::yield();
            body(t);
        });
    for (std::thread &th : pool) th.join();
}

// Resident set size of this process in bytes (from /proc/self/statm).
inline long resident_bytes() {
    long pages = 0, resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

inline const std::vector<int> &thread_counts() {
    static const std::vector<int> counts{1, 2, 4, 8};
    return counts;
}

} // namespace bench

#endif
