// The record's serialized form beside msgpack-c (C API) and libcbor on one
// 20-item record keyed by small integers: 6 small ints, 4 int32, 2 times,
// 4 strings of 5 to 40 characters, buffers of 100 and 1,000 bytes and 2
// nested records of 5 items. Encode turns the in-memory form into bytes
// (the xdata record, or the native values for the peers); decode turns the
// bytes into each library's in-memory tree and releases it. Prints ns per
// record and bytes produced. The floor of encoding is a memcpy of the
// serialized size; the floor of decoding (recover + destroy) the reader's
// check plus the same blocks recover takes, allocated and freed.
// The in-place rows: the writer from the native values into a caller buffer
// (mokadu_writer), and the reader opening the bytes and reading every value
// back, both nested records included (mokadu_reader), beside libcbor's
// streaming decoder reading every value through its callbacks
// (cbor_stream). Then serialize and recover from 1, 2, 4 and 8 threads, each
// on its own record.
#include <benchmark/benchmark.h>

#include <cbor.h>
#include <msgpack.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>


#include "common.h"
#include "record.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"

namespace {

using namespace bench_record;

// The record is built once, outside the loop, so an iteration times only serialize and the release
// of its result.
void encode_xdata(benchmark::State &state) {
    xdata *r = build_xdata();
    uint32_t length = 0;
    for (auto _ : state) {
        void *flat = base_xdata_serialize(r, &length);
        if (flat == nullptr) state.SkipWithError("serialize failed");
        benchmark::DoNotOptimize(flat);
        _base_xdata_destroy_flat(&flat);
    }
    state.counters["bytes"] = length;
    _base_xdata_destroy(&r);
    bench::set_ops(state, 1);
}

// The input is prepared once; an iteration covers building the whole record from it and tearing it
// down again.
void decode_xdata(benchmark::State &state) {
    const std::vector<uint8_t> bytes = xdata_bytes();
    for (auto _ : state) {
        xdata *r = base_xdata_recover_len(bytes.data(), bytes.size());
        if (r == nullptr) state.SkipWithError("recover failed");
        benchmark::DoNotOptimize(r);
        _base_xdata_destroy(&r);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

void encode_msgpack(benchmark::State &state) {
    size_t size = 0;
    for (auto _ : state) {
        // The buffer starts empty in each iteration, so the time includes its allocation and
        // regrowth as the packer appends, along with the packing itself.
        msgpack_sbuffer sb;
        msgpack_sbuffer_init(&sb);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
        pack_msgpack(&pk);
        size = sb.size;
        benchmark::DoNotOptimize(sb.data);
        msgpack_sbuffer_destroy(&sb);
    }
    state.counters["bytes"] = static_cast<double>(size);
    bench::set_ops(state, 1);
}

void decode_msgpack(benchmark::State &state) {
    const std::vector<uint8_t> bytes = msgpack_bytes();
    for (auto _ : state) {
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        // msgpack_unpack_next starts at this offset and moves it past the object it read, so it
        // has to be 0 again for each iteration.
        size_t offset = 0;
        if (msgpack_unpack_next(&result, reinterpret_cast<const char *>(bytes.data()), bytes.size(), &offset) !=
            MSGPACK_UNPACK_SUCCESS)
            state.SkipWithError("unpack failed");
        benchmark::DoNotOptimize(result.data);
        msgpack_unpacked_destroy(&result);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

void encode_cbor(benchmark::State &state) {
    size_t size = 0;
    for (auto _ : state) {
        // A fresh block per iteration puts one allocation and one release into the time, as the
        // other encoders that return their own memory have. It is taken at full size, so it does
        // not grow.
        auto *buffer = static_cast<unsigned char *>(std::malloc(kCborBound));
        cbor_out o{buffer, kCborBound};
        encode_cbor(&o);
        size = o.used;
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.counters["bytes"] = static_cast<double>(size);
    bench::set_ops(state, 1);
}

void decode_cbor(benchmark::State &state) {
    const std::vector<uint8_t> bytes = cbor_bytes();
    for (auto _ : state) {
        cbor_load_result result;
        cbor_item_t *item = cbor_load(bytes.data(), bytes.size(), &result);
        if (item == nullptr) state.SkipWithError("cbor_load failed");
        benchmark::DoNotOptimize(item);
        // cbor_load hands over one reference to the root. Dropping it frees the whole tree, so the
        // release of every nested item is part of the measured time.
        cbor_decref(&item);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

// The floor of encoding: copying the record's serialized size once.
void encode_floor(benchmark::State &state) {
    const std::vector<uint8_t> bytes = xdata_bytes();
    std::vector<uint8_t> out(bytes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so that the memcpy can't be dropped
        // or moved out of the loop.
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

// The blocks recover takes for the benchmark record, found at run time (so
// that the floor follows whatever recover allocates): one probe block of
// each size class marks its class's span (pooled blocks come from 1 MiB
// spans aligned to 1 MiB, one class to a span), every 16-byte address of
// those spans is tested with base_test_mem before the record is recovered
// and while it lives, and each block that became live is counted in the
// class of its span. The probe's size stands for the class.
constexpr int32_t kClassSizes[] = {8, 16, 32, 64, 128, 256, 512, 1024, 4096, 16384};
constexpr uintptr_t kSpanBytes = uintptr_t{1} << 20;

std::vector<std::vector<uintptr_t>> live_in_spans(const std::vector<uintptr_t> &spans) {
    std::vector<std::vector<uintptr_t>> live(spans.size());
    for (std::size_t c = 0; c < spans.size(); ++c)
        for (uintptr_t a = spans[c]; a < spans[c] + kSpanBytes; a += 16)
            if (base_test_mem(reinterpret_cast<const void *>(a)) == BASE_OK) live[c].push_back(a);
    return live;
}

// The request sizes of the blocks recover takes, one per block; empty when
// the blocks could not be told apart (a probe's span shared with another
// class, or a block left live after destroy).
std::vector<int32_t> recover_block_sizes(const std::vector<uint8_t> &bytes) {
    std::vector<void *> probes;
    std::vector<uintptr_t> spans;
    for (int32_t size : kClassSizes) {
        probes.push_back(base_malloc(size));
        spans.push_back(reinterpret_cast<uintptr_t>(probes.back()) & ~(kSpanBytes - 1));
    }
    std::vector<int32_t> sizes;
    bool apart = true;
    for (std::size_t i = 0; i < spans.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) apart &= spans[i] != spans[j];
    const auto before = live_in_spans(spans);
    xdata *r = base_xdata_recover_len(bytes.data(), bytes.size());
    const auto during = live_in_spans(spans);
    _base_xdata_destroy(&r);
    const auto after = live_in_spans(spans);
    for (std::size_t c = 0; c < spans.size(); ++c) {
        apart &= after[c] == before[c];
        for (uintptr_t a : during[c])
            if (!std::binary_search(before[c].begin(), before[c].end(), a)) sizes.push_back(kClassSizes[c]);
    }
    for (void *&p : probes) base_free(&p);
    if (!apart) sizes.clear();
    return sizes;
}

// The floor of recover + destroy: the reader's check of the bytes, and the
// same blocks recover takes allocated and freed again through base_malloc
// and base_free; no tree is built, nothing copied, no record lock taken.
void decode_floor(benchmark::State &state) {
    const std::vector<uint8_t> bytes = xdata_bytes();
    const std::vector<int32_t> sizes = recover_block_sizes(bytes);
    if (sizes.empty()) {
        state.SkipWithError("the blocks recover takes could not be counted");
        return;
    }
    std::vector<void *> blocks(sizes.size());
    for (auto _ : state) {
        xdata_reader reader;
        if (base_xdata_reader_open(&reader, bytes.data(), bytes.size(), nullptr) != BASE_OK)
            state.SkipWithError("reader refused");
        for (std::size_t i = 0; i < sizes.size(); ++i) blocks[i] = base_malloc(sizes[i]);
        benchmark::DoNotOptimize(blocks.data());
        for (std::size_t i = sizes.size(); i-- > 0;) base_free(&blocks[i]);
    }
    std::map<int32_t, int> by_class;
    for (int32_t s : sizes) ++by_class[s];
    for (const auto &kv : by_class) state.counters["blocks_" + std::to_string(kv.first)] = kv.second;
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["blocks"] = static_cast<double>(sizes.size());
    bench::set_ops(state, 1);
}

// ---- in-place reader and writer, and libcbor's streaming decoder ----

// The 20 items from the native values, in key order, into buffer; the
// record's length, or 0 when it does not fit.
size_t write_xdata(void *buffer, size_t capacity) {
    // Results of the single writes are not looked at here; the finish call alone decides between
    // the length and 0.
    const sample &v = values();
    xdata_writer w;
    base_xdata_writer_init(&w, buffer, capacity);
    int key = 1;
    for (uint8_t x : v.small) base_xdata_write_int8(&w, key++, x);
    for (int32_t x : v.wide) base_xdata_write_int32(&w, key++, x);
    for (int32_t x : v.when) base_xdata_write_time(&w, key++, x);
    for (const std::string &s : v.text) base_xdata_write_str(&w, key++, s.c_str());
    base_xdata_write_buffer(&w, key++, 100, v.buffer100.data());
    base_xdata_write_buffer(&w, key++, 1000, v.buffer1000.data());
    for (const nested_values &n : v.nested) {
        // Whatever is written between begin and end goes into the nested record, where the keys
        // start again at 1. No child record is built first, unlike in build_xdata.
        base_xdata_write_begin(&w, key++);
        base_xdata_write_int8(&w, 1, n.small);
        base_xdata_write_int16(&w, 2, n.medium);
        base_xdata_write_int32(&w, 3, n.wide);
        base_xdata_write_str(&w, 4, n.text.c_str());
        base_xdata_write_time(&w, 5, n.when);
        base_xdata_write_end(&w);
    }
    size_t length = 0;
    return base_xdata_writer_finish(&w, &length) == BASE_OK ? length : 0;
}

void encode_writer(benchmark::State &state) {
    const std::vector<uint8_t> expected = xdata_bytes();
    std::vector<uint8_t> out(expected.size());
    // One check ahead of the timing: the writer has to fill a buffer of exactly the serialized
    // size with the same bytes as serialize. After an error reported here the loop below does not
    // run.
    if (write_xdata(out.data(), out.size()) != expected.size() || out != expected)
        state.SkipWithError("writer bytes differ from serialize");
    size_t length = 0;
    for (auto _ : state) {
        length = write_xdata(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(length);
    bench::set_ops(state, 1);
}

void decode_reader(benchmark::State &state) {
    const std::vector<uint8_t> bytes = xdata_bytes();
    for (auto _ : state) {
        xdata_reader r;
        if (base_xdata_reader_open(&r, bytes.data(), bytes.size(), nullptr) != BASE_OK)
            state.SkipWithError("reader refused");
        // Opening the reader and walking all values are both timed. No tree is built, so there is
        // nothing to release.
        benchmark::DoNotOptimize(read_all(r));
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

void decode_cbor_stream(benchmark::State &state) {
    const std::vector<uint8_t> bytes = cbor_bytes();
    const cbor_callbacks &callbacks = cbor_summing();
    for (auto _ : state) {
        cbor_sum sum;
        size_t at = 0;
        // Each call decodes one item and reports its size in r.read. The sample takes 61 calls:
        // the outer map, its 20 keys and 18 plain values, and for each nested record a map, 5 keys
        // and 5 values.
        while (at < bytes.size()) {
            cbor_decoder_result r = cbor_stream_decode(bytes.data() + at, bytes.size() - at, &callbacks, &sum);
            if (r.status != CBOR_DECODER_FINISHED) {
                state.SkipWithError("cbor_stream_decode failed");
                // Leaves only the inner loop; without it a failed call, which does not advance,
                // would be repeated on the same bytes.
                break;
            }
            at += r.read;
        }
        benchmark::DoNotOptimize(sum.sum);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

// The integer division must come out even for the reported total to hold: 8 threads do 2,500
// records each, whereas 3 would do 6,666 each and leave 2 undone.
constexpr int kThreadRecords = 20000; // in all, shared out between the threads

void encode_threads(benchmark::State &state) {
    const int threads = int(state.range(0));
    std::vector<xdata *> records;
    // One record per thread, built before the timing starts, so the threads share the allocator
    // but no record.
    for (int t = 0; t < threads; ++t) records.push_back(build_xdata());
    for (auto _ : state)
        bench::run_threads(threads, [&](int t) {
            for (int i = kThreadRecords / threads; i > 0; --i) {
                uint32_t length = 0;
                void *flat = base_xdata_serialize(records[std::size_t(t)], &length);
                benchmark::DoNotOptimize(flat);
                _base_xdata_destroy_flat(&flat);
            }
        });
    // The loop variable is a reference to the vector's slot, because the destroy call takes the
    // address of the handle.
    for (xdata *&r : records) _base_xdata_destroy(&r);
    bench::set_ops(state, kThreadRecords);
}

void decode_threads(benchmark::State &state) {
    const int threads = int(state.range(0));
    std::vector<std::vector<uint8_t>> inputs;
    // Each thread gets its own copy of the same bytes, in a separate vector.
    for (int t = 0; t < threads; ++t) inputs.push_back(xdata_bytes());
    for (auto _ : state)
        bench::run_threads(threads, [&](int t) {
            const std::vector<uint8_t> &bytes = inputs[std::size_t(t)];
            for (int i = kThreadRecords / threads; i > 0; --i) {
                xdata *r = base_xdata_recover_len(bytes.data(), bytes.size());
                benchmark::DoNotOptimize(r);
                _base_xdata_destroy(&r);
            }
        });
    bench::set_ops(state, kThreadRecords);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("record.encode/mokadu", encode_xdata);
    benchmark::RegisterBenchmark("record.encode/msgpack", encode_msgpack);
    benchmark::RegisterBenchmark("record.encode/cbor", encode_cbor);
    benchmark::RegisterBenchmark("record.encode/floor_memcpy", encode_floor);
    benchmark::RegisterBenchmark("record.encode/mokadu_writer", encode_writer);
    benchmark::RegisterBenchmark("record.decode/mokadu", decode_xdata);
    benchmark::RegisterBenchmark("record.decode/msgpack", decode_msgpack);
    benchmark::RegisterBenchmark("record.decode/cbor", decode_cbor);
    benchmark::RegisterBenchmark("record.decode/floor_recover_blocks", decode_floor);
    benchmark::RegisterBenchmark("record.decode/mokadu_reader", decode_reader);
    benchmark::RegisterBenchmark("record.decode/cbor_stream", decode_cbor_stream);
    for (auto *b : {benchmark::RegisterBenchmark("record.encode_threads/mokadu", encode_threads),
                    benchmark::RegisterBenchmark("record.decode_threads/mokadu", decode_threads)}) {
        for (int n : bench::thread_counts()) b->Arg(n);
        b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
