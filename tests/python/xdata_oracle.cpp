// What the library and the xdata tool make of inputs, for the Python
// package's differential tests: one process answers a stream of requests so
// that thousands of inputs cost one start.
//
// Request: one byte ('b' serialized bytes, 'j' JSON text), a 4-byte
// big-endian length, the payload. Answer: a 4-byte field count, then each
// field as a 4-byte big-endian length and its bytes.
//   'b': accepted by base_xdata_recover_len ("1"/"0"); the bytes
//        base_xdata_serialize writes for the recovered record; the tool's
//        JSON text (as `xdata json` prints it); the fault that
//        base_xdata_reader_open reports (offset, reason code and
//        base_xdata_fault_text; all empty when it accepts).
//   'j': packed ("1"/"0"); the bytes `xdata pack` writes, or its message.
//   's': a record stream: the payload is max_record and a chunk count N
//        (4 bytes each, big-endian), N chunk lengths (4 bytes each), then the
//        bytes, fed chunk by chunk, every whole record taken after each feed
//        until the stream has none or stops at a fault. Answer: the records'
//        count, each record's bytes (base_xdata_reader_bytes), the fault's
//        offset and reason (empty without one), the pending bytes and the
//        position; or "create failed" alone.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format.h"
#include "mokadu/xdata.h"

namespace {

using Fields = std::vector<std::string>;

bool read_exact(void *to, size_t n) { return std::fread(to, 1, n, stdin) == n; }

void put32(std::string &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void answer(const Fields &fields) {
    std::string out;
    put32(out, static_cast<uint32_t>(fields.size()));
    for (const std::string &f : fields) {
        put32(out, static_cast<uint32_t>(f.size()));
        out += f;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

Fields bytes_request(const std::vector<uint8_t> &in) {
    Fields f(3);
    static const uint8_t none = 0; // empty input is still input, not a NULL pointer
    const uint8_t *bytes = in.empty() ? &none : in.data();
    xdata *record = base_xdata_recover_len(bytes, in.size());
    f[0] = record != nullptr ? "1" : "0";
    if (record != nullptr) {
        uint32_t length = 0;
        void *flat = base_xdata_serialize(record, &length);
        if (flat != nullptr) f[1].assign(static_cast<const char *>(flat), length);
        _base_xdata_destroy_flat(&flat);
        _base_xdata_destroy(&record);
        try {
            f[2] = xdata_tool::to_json(bytes, in.size()).dump(2) + "\n";
        } catch (const std::exception &e) {
            f[2] = std::string("error: ") + e.what();
        }
    }
    xdata_reader reader;
    xdata_fault fault{0, 0};
    if (base_xdata_reader_open(&reader, bytes, in.size(), &fault) != BASE_OK) {
        f.push_back(std::to_string(fault.offset));
        f.push_back(std::to_string(fault.reason));
        f.push_back(base_xdata_fault_text(fault.reason));
    } else {
        f.insert(f.end(), 3, std::string());
    }
    return f;
}

Fields json_request(const std::vector<uint8_t> &in) {
    try {
        xdata_tool::json doc = xdata_tool::parse_json(reinterpret_cast<const char *>(in.data()), in.size());
        std::vector<uint8_t> bytes = xdata_tool::from_json(doc);
        return {"1", std::string(bytes.begin(), bytes.end())};
    } catch (const xdata_tool::JsonError &e) {
        return {"0", (e.path.empty() ? "" : e.path + ": ") + e.what()};
    } catch (const std::exception &e) {
        return {"0", e.what()};
    }
}

uint32_t get32(const std::vector<uint8_t> &in, size_t at) {
    return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
}

Fields stream_request(const std::vector<uint8_t> &in) {
    if (in.size() < 8) return {"bad request"};
    const uint32_t max_record = get32(in, 0), chunks = get32(in, 4);
    if (in.size() < 8 + size_t{chunks} * 4) return {"bad request"};
    size_t at = 8 + size_t{chunks} * 4;
    xdata_stream *stream = base_xdata_stream_create(max_record);
    if (stream == nullptr) return {"create failed"};
    Fields records;
    xdata_fault fault{0, 0};
    bool faulted = false;
    for (uint32_t c = 0; c < chunks; ++c) {
        const uint32_t n = get32(in, 8 + size_t{c} * 4);
        if (at + n > in.size() || base_xdata_stream_feed(stream, in.data() + at, n) != BASE_OK) {
            _base_xdata_stream_destroy(&stream);
            return {"feed failed"};
        }
        at += n;
        xdata_reader reader;
        int rc;
        while (!faulted && (rc = base_xdata_stream_next(stream, &reader, &fault)) != BASE_ENOTFOUND) {
            if (rc != BASE_OK) {
                faulted = true;
                break;
            }
            size_t length = 0;
            const void *bytes = base_xdata_reader_bytes(&reader, &length);
            records.emplace_back(static_cast<const char *>(bytes), length);
        }
    }
    Fields f{std::to_string(records.size())};
    f.insert(f.end(), records.begin(), records.end());
    f.push_back(faulted ? std::to_string(fault.offset) : "");
    f.push_back(faulted ? std::to_string(fault.reason) : "");
    const void *pending = nullptr;
    const size_t n = base_xdata_stream_pending(stream, &pending);
    f.emplace_back(static_cast<const char *>(pending), n);
    f.push_back(std::to_string(base_xdata_stream_position(stream)));
    _base_xdata_stream_destroy(&stream);
    return f;
}

} // namespace

int main() {
    for (;;) {
        uint8_t head[5];
        if (!read_exact(head, sizeof head)) return 0;
        const uint32_t n = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
        std::vector<uint8_t> in(n);
        if (n > 0 && !read_exact(in.data(), n)) return 1;
        if (head[0] == 'b') answer(bytes_request(in));
        else if (head[0] == 'j') answer(json_request(in));
        else if (head[0] == 's') answer(stream_request(in));
        else return 1;
    }
}
