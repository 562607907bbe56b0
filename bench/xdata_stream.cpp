// Records back to back: 100,000 copies of the 20-item benchmark record fed
// in 64 KiB chunks, every value of every record read (nested records
// included), in records per second as ns per record:
//  - mokadu: the library's stream (base_xdata_stream_feed and _next), each
//    record read with the in-place reader;
//  - mokadu_hand_framed: a caller framing the same chunks by hand with the
//    in-place reader: whole records are opened where they lie in the chunk,
//    only a record cut by a chunk's end is copied aside and completed from
//    the next chunk; no limit, no offsets kept (a reference, not a floor);
//  - msgpack: msgpack-c's streaming unpacker (msgpack_unpacker) on the
//    equivalent maps, each object walked;
//  - cbor: libcbor's streaming decoder (cbor_stream_decode) on the
//    equivalent maps through its callbacks, in place in each chunk, an item
//    cut by a chunk's end completed in a side buffer.
// Then `xdata check --seq` over a file of 1 GiB of such records, run as a
// program (a fresh process per iteration, the file in the page cache), in
// bytes per second.
#include <benchmark/benchmark.h>

#include <cbor.h>
#include <fcntl.h>
#include <msgpack.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "mokadu/xdata.h"
#include "record.h"

namespace {

using namespace bench_record;

constexpr size_t kChunk = size_t{64} << 10;

size_t records() { return bench::quick() ? 10000 : 100000; }

std::vector<uint8_t> repeated(const std::vector<uint8_t> &one, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(one.size() * n);
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// Runs body(chunk, length) over the stream's 64 KiB chunks.
template <class Body> void chunks(const std::vector<uint8_t> &stream, Body &&body) {
    for (size_t at = 0; at < stream.size(); at += kChunk) body(stream.data() + at, std::min(kChunk, stream.size() - at));
}

void finish(benchmark::State &state, uint64_t sum, uint64_t expected, size_t got, size_t bytes) {
    if (sum != expected || got != records()) state.SkipWithError("not every record was read");
    state.counters["bytes"] = static_cast<double>(bytes);
    bench::set_ops(state, static_cast<double>(records()));
}

uint64_t one_xdata_sum() {
    const std::vector<uint8_t> one = xdata_bytes();
    xdata_reader r;
    base_xdata_reader_open(&r, one.data(), one.size(), nullptr);
    return read_all(r);
}

void stream_mokadu(benchmark::State &state) {
    const std::vector<uint8_t> input = repeated(xdata_bytes(), records());
    const uint64_t each = one_xdata_sum();
    uint64_t sum = 0;
    size_t got = 0;
    for (auto _ : state) {
        sum = 0;
        got = 0;
        xdata_stream *s = base_xdata_stream_create(0);
        chunks(input, [&](const uint8_t *p, size_t n) {
            base_xdata_stream_feed(s, p, n);
            xdata_reader r;
            while (base_xdata_stream_next(s, &r, nullptr) == BASE_OK) {
                sum += read_all(r);
                ++got;
            }
        });
        _base_xdata_stream_destroy(&s);
        benchmark::DoNotOptimize(sum);
    }
    finish(state, sum, each * records(), got, input.size());
}

// Extent of the record whose 8 header bytes are at p, as the reader frames it.
size_t extent_at(const uint8_t *p) {
    const auto declared = static_cast<int32_t>((uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) |
                                               (uint32_t{p[6]} << 8) | p[7]);
    return declared <= 8 ? 8 : static_cast<size_t>(declared);
}

void stream_hand_framed(benchmark::State &state) {
    const std::vector<uint8_t> input = repeated(xdata_bytes(), records());
    const uint64_t each = one_xdata_sum();
    uint64_t sum = 0;
    size_t got = 0;
    for (auto _ : state) {
        sum = 0;
        got = 0;
        std::vector<uint8_t> carry; // a record cut by a chunk's end
        chunks(input, [&](const uint8_t *p, size_t n) {
            size_t at = 0;
            if (!carry.empty()) {
                // Complete the header, then the record, from this chunk.
                size_t want = carry.size() < 8 ? 8 : extent_at(carry.data());
                size_t take = std::min(want - carry.size(), n);
                carry.insert(carry.end(), p, p + take);
                at = take;
                if (carry.size() == 8 && extent_at(carry.data()) > 8) {
                    take = std::min(extent_at(carry.data()) - 8, n - at);
                    carry.insert(carry.end(), p + at, p + at + take);
                    at += take;
                }
                if (carry.size() < 8 || carry.size() < extent_at(carry.data())) return;
                xdata_reader r;
                if (base_xdata_reader_open(&r, carry.data(), carry.size(), nullptr) == BASE_OK) {
                    sum += read_all(r);
                    ++got;
                }
                carry.clear();
            }
            while (n - at >= 8 && n - at >= extent_at(p + at)) {
                const size_t extent = extent_at(p + at);
                xdata_reader r;
                if (base_xdata_reader_open(&r, p + at, extent, nullptr) != BASE_OK) break;
                sum += read_all(r);
                ++got;
                at += extent;
            }
            carry.assign(p + at, p + n);
        });
        benchmark::DoNotOptimize(sum);
    }
    finish(state, sum, each * records(), got, input.size());
}

// Every value of a msgpack object, folded in as read_all does.
uint64_t msgpack_sum(const msgpack_object &o) {
    switch (o.type) {
    case MSGPACK_OBJECT_POSITIVE_INTEGER: return o.via.u64;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER: return static_cast<uint64_t>(o.via.i64);
    case MSGPACK_OBJECT_STR: return o.via.str.size + static_cast<uint8_t>(o.via.str.ptr[0]);
    case MSGPACK_OBJECT_BIN: return o.via.bin.size + static_cast<uint8_t>(o.via.bin.ptr[0]);
    case MSGPACK_OBJECT_MAP: {
        uint64_t sum = o.via.map.size;
        for (uint32_t i = 0; i < o.via.map.size; ++i)
            sum += msgpack_sum(o.via.map.ptr[i].key) + msgpack_sum(o.via.map.ptr[i].val);
        return sum;
    }
    default: return 0;
    }
}

void stream_msgpack(benchmark::State &state) {
    const std::vector<uint8_t> one = msgpack_bytes();
    const std::vector<uint8_t> input = repeated(one, records());
    uint64_t each = 0;
    {
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        size_t off = 0;
        msgpack_unpack_next(&u, reinterpret_cast<const char *>(one.data()), one.size(), &off);
        each = msgpack_sum(u.data);
        msgpack_unpacked_destroy(&u);
    }
    uint64_t sum = 0;
    size_t got = 0;
    for (auto _ : state) {
        sum = 0;
        got = 0;
        msgpack_unpacker unpacker;
        msgpack_unpacker_init(&unpacker, kChunk);
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        chunks(input, [&](const uint8_t *p, size_t n) {
            msgpack_unpacker_reserve_buffer(&unpacker, n);
            std::memcpy(msgpack_unpacker_buffer(&unpacker), p, n);
            msgpack_unpacker_buffer_consumed(&unpacker, n);
            while (msgpack_unpacker_next(&unpacker, &result) == MSGPACK_UNPACK_SUCCESS) {
                sum += msgpack_sum(result.data);
                ++got;
            }
        });
        msgpack_unpacked_destroy(&result);
        msgpack_unpacker_destroy(&unpacker);
        benchmark::DoNotOptimize(sum);
    }
    finish(state, sum, each * records(), got, input.size());
}

// Counts the top-level maps (the records) beside the values: a map opens
// with its pair count, and a record ends when every open map's pairs are in.
struct cbor_counting : cbor_sum {
    size_t records = 0;
    int depth = 0;
    uint32_t left[8] = {}; // data items still due in each open map
    void item() {
        while (depth > 0 && --left[depth - 1] == 0) {
            if (--depth == 0) ++records;
        }
    }
};
void cc_u8(void *c, uint8_t v) { cbor_u8(c, v), static_cast<cbor_counting *>(c)->item(); }
void cc_u16(void *c, uint16_t v) { cbor_u16(c, v), static_cast<cbor_counting *>(c)->item(); }
void cc_u32(void *c, uint32_t v) { cbor_u32(c, v), static_cast<cbor_counting *>(c)->item(); }
void cc_u64(void *c, uint64_t v) { cbor_u64(c, v), static_cast<cbor_counting *>(c)->item(); }
void cc_bytes(void *c, cbor_data p, size_t n) { cbor_bytes_cb(c, p, n), static_cast<cbor_counting *>(c)->item(); }
void cc_map(void *c, size_t n) {
    cbor_map(c, n);
    auto *k = static_cast<cbor_counting *>(c);
    if (n == 0) return k->item();
    k->left[k->depth++] = static_cast<uint32_t>(2 * n);
}

const cbor_callbacks &cbor_counting_callbacks() {
    static const cbor_callbacks callbacks = [] {
        cbor_callbacks c = cbor_empty_callbacks;
        c.uint8 = cc_u8;
        c.uint16 = cc_u16;
        c.uint32 = cc_u32;
        c.uint64 = cc_u64;
        c.negint8 = cc_u8;
        c.negint16 = cc_u16;
        c.negint32 = cc_u32;
        c.negint64 = cc_u64;
        c.string = cc_bytes;
        c.byte_string = cc_bytes;
        c.map_start = cc_map;
        return c;
    }();
    return callbacks;
}

void stream_cbor(benchmark::State &state) {
    const std::vector<uint8_t> one = cbor_bytes();
    const std::vector<uint8_t> input = repeated(one, records());
    const cbor_callbacks &callbacks = cbor_counting_callbacks();
    uint64_t each = 0;
    {
        cbor_sum s;
        for (size_t at = 0; at < one.size();)
            at += cbor_stream_decode(one.data() + at, one.size() - at, &cbor_summing(), &s).read;
        each = s.sum;
    }
    cbor_counting c;
    for (auto _ : state) {
        c = cbor_counting();
        std::vector<uint8_t> carry; // an item cut by a chunk's end
        chunks(input, [&](const uint8_t *p, size_t n) {
            size_t at = 0;
            while (!carry.empty()) {
                // Items are short: the cut one completes from the chunk's
                // first bytes, copied beside it.
                const size_t had = carry.size();
                const size_t take = std::min(n, size_t{4096});
                carry.insert(carry.end(), p, p + take);
                cbor_decoder_result r = cbor_stream_decode(carry.data(), carry.size(), &callbacks, &c);
                if (r.status != CBOR_DECODER_FINISHED) { // still cut: keep all of this chunk too
                    carry.resize(had);
                    carry.insert(carry.end(), p, p + n);
                    return;
                }
                at = r.read - had;
                carry.clear();
            }
            while (at < n) {
                cbor_decoder_result r = cbor_stream_decode(p + at, n - at, &callbacks, &c);
                if (r.status != CBOR_DECODER_FINISHED) break;
                at += r.read;
            }
            carry.assign(p + at, p + n);
        });
        benchmark::DoNotOptimize(c.sum);
    }
    finish(state, c.sum, each * records(), c.records, input.size());
}

// ---- the tool ----

#ifdef XDATA_TOOL
void check_tool(benchmark::State &state) {
    const std::vector<uint8_t> one = xdata_bytes();
    const size_t copies = (bench::quick() ? (size_t{128} << 20) : (size_t{1} << 30)) / one.size();
    char path[] = "/tmp/mokadu_bench_stream_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot make the stream file");
        return;
    }
    const std::vector<uint8_t> block = repeated(one, 1000);
    size_t bytes = 0;
    bool ok = true;
    for (size_t left = copies; ok && left > 0;) {
        const size_t n = std::min<size_t>(left, 1000);
        ok = write(fd, block.data(), n * one.size()) == static_cast<ssize_t>(n * one.size());
        bytes += n * one.size();
        left -= n;
    }
    close(fd);
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(XDATA_TOOL, XDATA_TOOL, "check", "--seq", path, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    unlink(path);
    if (!ok) state.SkipWithError("xdata check --seq failed");
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    bench::set_ops(state, 1);
}
#endif

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("stream.records/mokadu", stream_mokadu);
    benchmark::RegisterBenchmark("stream.records/mokadu_hand_framed", stream_hand_framed);
    benchmark::RegisterBenchmark("stream.records/msgpack", stream_msgpack);
    benchmark::RegisterBenchmark("stream.records/cbor", stream_cbor);
#ifdef XDATA_TOOL
    benchmark::RegisterBenchmark("stream.check_tool/mokadu", check_tool)->UseRealTime()->Iterations(3);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
