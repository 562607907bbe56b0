// The record's serialized form beside msgpack-c (C API) and libcbor on one
// 20-item record keyed by small integers: 6 small ints, 4 int32, 2 times,
// 4 strings of 5 to 40 characters, buffers of 100 and 1,000 bytes and 2
// nested records of 5 items. Encode turns the in-memory form into bytes
// (the xdata record, or the native values for the peers); decode turns the
// bytes into each library's in-memory tree and releases it. Prints ns per
// record and bytes produced. The floor is a memcpy of the serialized size.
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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <pthread.h>

#include "common.h"
#include "record.h"
#include "memory/allocator.h"
#include "mokadu/xdata.h"

namespace {

using namespace bench_record;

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
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

// The floor of decoding in this design: a recovered record holds one
// registered block per item, node and data block (counted here from the
// allocator's live count), and each costs at least what a locked
// general-purpose map needs to record and later drop one address (two lock
// pairs, an insert and an erase of a recycled node), with the registry
// holding the record's other blocks.
void decode_floor(benchmark::State &state) {
    const std::vector<uint8_t> bytes = xdata_bytes();
    const int32_t before = mem_live_count();
    xdata *probe = base_xdata_recover_len(bytes.data(), bytes.size());
    const int blocks = mem_live_count() - before;
    _base_xdata_destroy(&probe);
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::map<uintptr_t, int32_t> registry;
    std::vector<uintptr_t> keys;
    std::vector<void *> owned;
    std::mt19937 rng(7);
    for (int i = 0; i < blocks; ++i) {
        owned.push_back(std::malloc(rng() % 64 + 16));
        keys.push_back(reinterpret_cast<uintptr_t>(owned.back()));
    }
    std::vector<decltype(registry)::node_type> nodes;
    for (uintptr_t k : keys) {
        registry.emplace(k, 0);
        nodes.push_back(registry.extract(k));
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            pthread_mutex_lock(&lock);
            nodes[i].key() = keys[i];
            registry.insert(std::move(nodes[i]));
            pthread_mutex_unlock(&lock);
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            pthread_mutex_lock(&lock);
            nodes[i] = registry.extract(keys[i]);
            pthread_mutex_unlock(&lock);
        }
        benchmark::ClobberMemory();
    }
    for (void *p : owned) std::free(p);
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["blocks"] = blocks;
    bench::set_ops(state, 1);
}

// ---- in-place reader and writer, and libcbor's streaming decoder ----

// The 20 items from the native values, in key order, into buffer; the
// record's length, or 0 when it does not fit.
size_t write_xdata(void *buffer, size_t capacity) {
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
        while (at < bytes.size()) {
            cbor_decoder_result r = cbor_stream_decode(bytes.data() + at, bytes.size() - at, &callbacks, &sum);
            if (r.status != CBOR_DECODER_FINISHED) {
                state.SkipWithError("cbor_stream_decode failed");
                break;
            }
            at += r.read;
        }
        benchmark::DoNotOptimize(sum.sum);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    bench::set_ops(state, 1);
}

constexpr int kThreadRecords = 20000; // in all, shared out between the threads

void encode_threads(benchmark::State &state) {
    const int threads = int(state.range(0));
    std::vector<xdata *> records;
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
    for (xdata *&r : records) _base_xdata_destroy(&r);
    bench::set_ops(state, kThreadRecords);
}

void decode_threads(benchmark::State &state) {
    const int threads = int(state.range(0));
    std::vector<std::vector<uint8_t>> inputs;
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
    benchmark::RegisterBenchmark("record.decode/floor_registry_blocks", decode_floor);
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
