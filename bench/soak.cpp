// Long runs that show memory stays bounded: millions of record round trips
// (create, fill, serialize, recover, destroy) and a tree grown to millions of
// items and emptied twice, with the resident set sampled along the way. Each
// case runs once; its counters give the resident set in MiB at the sample
// points ("rss_*") besides the time per cycle or per tree operation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "mokadu/avl.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"

namespace {

double mib(long bytes) { return double(bytes) / (1024.0 * 1024.0); }

// One round trip of a record as an application makes it: a few items of
// every kind and a nested record, its bytes, the record read back from them.
bool round_trip(const std::vector<uint8_t> &payload, xdata *nested) {
    xdata *r = base_xdata_create();
    bool ok = r != nullptr;
    ok = ok && base_xdata_insert_int8(r, 1, 7) == BASE_OK;
    ok = ok && base_xdata_insert_int32(r, 2, -42) == BASE_OK;
    ok = ok && base_xdata_insert_time(r, 3, 1700000000) == BASE_OK;
    ok = ok && base_xdata_insert_str(r, 4, "a string of some length, to take a block") == BASE_OK;
    ok = ok && base_xdata_insert_buffer(r, 5, int(payload.size()), payload.data()) == BASE_OK;
    ok = ok && base_xdata_insert_subxdata(r, 6, nested) == BASE_OK;
    uint32_t length = 0;
    void *flat = ok ? base_xdata_serialize(r, &length) : nullptr;
    xdata *back = flat != nullptr ? base_xdata_recover_len(flat, length) : nullptr;
    ok = ok && back != nullptr;
    _base_xdata_destroy(&back);
    _base_xdata_destroy_flat(&flat);
    _base_xdata_destroy(&r);
    return ok;
}

void record_cycles(benchmark::State &state) {
    const long cycles = bench::quick() ? 200000 : 2000000;
    const std::vector<uint8_t> payload(200, 0x5A);
    xdata *nested = base_xdata_create();
    base_xdata_insert_int16(nested, 1, 5);
    base_xdata_insert_str(nested, 2, "inner");
    for (auto _ : state) {
        // The first hundredth settles the allocator's caches and the heap.
        const long settle = cycles / 100;
        long start = 0, peak = 0, failures = 0;
        for (long i = 0; i < cycles; ++i) {
            if (!round_trip(payload, nested)) ++failures;
            if (i + 1 == settle) start = bench::resident_bytes();
            if ((i + 1) % (cycles / 20) == 0) peak = std::max(peak, bench::resident_bytes());
        }
        const long end = bench::resident_bytes();
        state.counters["rss_settled_mib"] = mib(start);
        state.counters["rss_peak_mib"] = mib(std::max(peak, end));
        state.counters["rss_end_mib"] = mib(end);
        state.counters["rss_growth_kib"] = double(end - start) / 1024.0;
        state.counters["cycles"] = double(cycles);
        if (failures != 0) state.SkipWithError("a round trip failed");
    }
    _base_xdata_destroy(&nested);
    bench::set_ops(state, double(cycles));
}

int compare(const void *a, const void *b, void *) {
    auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return (x > y) - (x < y);
}

// Keys 1..n in a scrambled order (a full-period step through n).
std::vector<intptr_t> scrambled(intptr_t n, intptr_t step) {
    std::vector<intptr_t> keys(static_cast<size_t>(n));
    intptr_t k = 0;
    for (auto &key : keys) {
        k = (k + step) % n;
        key = k + 1;
    }
    return keys;
}

void tree_fill_and_empty(benchmark::State &state) {
    const intptr_t items = bench::quick() ? 500000 : 2000000;
    const std::vector<intptr_t> in = scrambled(items, 7919), out = scrambled(items, 104729);
    for (auto _ : state) {
        const long before = bench::resident_bytes();
        avl_tree *tree = avl_create(compare, nullptr);
        long misses = 0;
        for (int round = 1; round <= 2; ++round) {
            for (intptr_t k : in)
                if (avl_insert(tree, reinterpret_cast<void *>(k)) != nullptr) ++misses;
            const long full = bench::resident_bytes();
            if (avl_count(tree) != items) ++misses;
            for (intptr_t k : out)
                if (avl_delete(tree, reinterpret_cast<void *>(k)) == nullptr) ++misses;
            const long empty = bench::resident_bytes();
            if (avl_count(tree) != 0) ++misses;
            const std::string r = std::to_string(round);
            state.counters["rss_full" + r + "_mib"] = mib(full);
            state.counters["rss_empty" + r + "_mib"] = mib(empty);
        }
        avl_destroy(tree, nullptr);
        state.counters["rss_before_mib"] = mib(before);
        state.counters["rss_after_mib"] = mib(bench::resident_bytes());
        if (misses != 0) state.SkipWithError("the tree lost or kept an item");
    }
    state.counters["items"] = double(items);
    bench::set_ops(state, 4.0 * double(items)); // two fills, two emptyings
}

// Long single passes: one iteration, one repetition, whatever the run asks.
BENCHMARK(record_cycles)->Name("soak.record_cycles/mokadu")->Iterations(1)->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tree_fill_and_empty)->Name("soak.tree_fill_and_empty/mokadu")->Iterations(1)->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
