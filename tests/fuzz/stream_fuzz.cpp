// libFuzzer target for records back to back: the input, fed to a stream
// whole and in pieces cut at places drawn from its own bytes, must give
// the same records at the same positions, the same final code and fault
// and the same pending bytes; every record handed out is one the reader
// accepts with the same extent, and base_xdata_frame judges the first
// record as the stream does. A limit drawn from the input must refuse
// every longer declared total.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mokadu/xdata.h"
#include "balanced.h"

namespace {

[[noreturn]] void property_broken() { std::abort(); }

struct Outcome {
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint64_t> positions;
    int last = BASE_OK;
    xdata_fault fault{0, 0};
    std::vector<uint8_t> pending;
};

void drain(xdata_stream *s, size_t max_record, Outcome *out) {
    for (;;) {
        const uint64_t at = base_xdata_stream_position(s);
        xdata_reader r;
        out->last = base_xdata_stream_next(s, &r, &out->fault);
        if (out->last != BASE_OK) return;
        size_t length = 0;
        const auto *p = static_cast<const uint8_t *>(base_xdata_reader_bytes(&r, &length));
        xdata_reader again;
        size_t framed = 0;
        if (base_xdata_reader_open(&again, p, length, nullptr) != BASE_OK || again.end_ != length ||
            base_xdata_frame(p, length, &framed, nullptr) != BASE_OK || framed != length ||
            (max_record != 0 && length > max_record && length > 8))
            property_broken();
        out->records.emplace_back(p, p + length);
        out->positions.push_back(at);
    }
}

Outcome run(const uint8_t *data, size_t size, const std::vector<size_t> &ends, size_t max_record) {
    Outcome out;
    xdata_stream *s = base_xdata_stream_create(max_record);
    if (s == nullptr) property_broken();
    size_t at = 0;
    for (size_t end : ends) {
        if (base_xdata_stream_feed(s, data + at, end - at) != BASE_OK) property_broken();
        at = end;
        drain(s, max_record, &out);
    }
    const void *p = nullptr;
    const size_t n = base_xdata_stream_pending(s, &p);
    if (n > 0) out.pending.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    if (base_xdata_stream_position(s) + n != size) property_broken();
    _base_xdata_stream_destroy(&s);
    return out;
}

bool same(const Outcome &a, const Outcome &b) {
    return a.records == b.records && a.positions == b.positions && a.last == b.last &&
           a.fault.offset == b.fault.offset && a.fault.reason == b.fault.reason && a.pending == b.pending;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::balanced_blocks balanced;
    if (size == 0) return 0;
    // The last byte draws the cuts and the limit; all bytes are the stream.
    uint32_t seed = data[size - 1] * 2654435761u + static_cast<uint32_t>(size);
    const size_t max_record = (data[size - 1] & 1) != 0 ? 8 + size_t{data[size - 1]} * 4 : 0;
    std::vector<size_t> cuts;
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % (size / 4 + 2);
        cuts.push_back(at < size ? at : size);
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= size; ++i) bytes.push_back(i);

    const Outcome whole = run(data, size, {size}, max_record);
    if (!same(whole, run(data, size, cuts, max_record))) property_broken();
    if (size <= 512 && !same(whole, run(data, size, bytes, max_record))) property_broken();

    // frame on the whole input judges the first record as the stream did.
    size_t length = 0;
    xdata_fault f{0, 0};
    const int rc = base_xdata_frame(data, size, &length, &f);
    if (max_record == 0) {
        if (!whole.records.empty()) {
            if (rc != BASE_OK || length != whole.records[0].size()) property_broken();
        } else if (whole.last == BASE_EINVAL) {
            if (rc != BASE_EINVAL || f.offset != whole.fault.offset || f.reason != whole.fault.reason)
                property_broken();
        } else if (rc != BASE_ENOTFOUND || length <= size) {
            property_broken();
        }
    }
    return 0;
}
