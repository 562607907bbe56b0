// libFuzzer target for the write side. The in-place writer and serialize put
// items through the one item encoder; this holds the writer's own rules to
// those of the insertions and the record's bookkeeping. The input is a list
// of writes (kind, key, value); each goes to the writer, which must accept
// exactly the writes that are in order and valid, and the accepted ones go
// to the insertions too. The writer's bytes must equal base_xdata_serialize
// of the record so built, read back through the reader, and a buffer that is
// too small must be sized right and never written past.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mokadu/xdata.h"
#include "xdata/writer_model.h"
#include "balanced.h"

namespace {

using writer_model::op;
using writer_model::op_kind;

[[noreturn]] void property_broken() { std::abort(); }

struct input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint32_t word() { return uint32_t{byte()} << 24 | uint32_t{byte()} << 16 | uint32_t{byte()} << 8 | byte(); }
};

// Keys: mostly ascending steps, sometimes any byte value or out of range.
int next_key(input &in, int last) {
    const uint8_t k = in.byte();
    if (k < 0xE0) return last + 1 + (k & 7);
    if (k < 0xF0) return k & 0x0F;
    return k == 0xFF ? 256 : k == 0xFE ? -1 : k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::balanced_blocks balanced;
    input in{data, size};
    const size_t capacity = in.byte() * 8;
    std::vector<op> ops;
    size_t budget = 1 << 20; // bytes of strings and buffers in all
    std::vector<int> last{0}; // last key of each open record, the model's view
    xdata_writer counter;
    base_xdata_writer_init(&counter, nullptr, 0);
    writer_model::records records;
    while (!in.empty() && ops.size() < 512) {
        const uint8_t what = in.byte();
        op o{static_cast<op_kind>(what % 8), 0, 0, {}};
        if (o.kind != op_kind::end) o.key = next_key(in, last.back());
        bool valid = o.key >= 1 && o.key <= 255 && o.key > last.back();
        switch (o.kind) {
        case op_kind::int8:
        case op_kind::int16:
        case op_kind::int32: o.value = static_cast<int32_t>(in.word()); break;
        case op_kind::time:
            o.value = static_cast<int32_t>(in.word());
            if (what & 0x80) o.value *= 3; // sometimes past the 32-bit range
            if (o.value < INT32_MIN || o.value > INT32_MAX) valid = false;
            break;
        case op_kind::str:
        case op_kind::buffer: {
            size_t length = in.byte() % 64;
            // Sometimes past the 1- and 2-byte length fields, within a budget.
            if ((what & 0x80) && budget > 70000) length = (length % 8) * 9973;
            budget -= length < budget ? length : budget;
            if (o.kind == op_kind::buffer && length == 0) valid = false;
            o.bytes.assign(length, static_cast<char>('a' + length % 26));
            break;
        }
        case op_kind::begin:
            if (last.size() >= XDATA_MAX_DEPTH) valid = false;
            break;
        case op_kind::end: valid = last.size() > 1; break;
        }
        const int rc = writer_model::apply(&counter, o);
        if ((rc == BASE_OK) != valid || (rc != BASE_OK && rc != BASE_EINVAL)) property_broken();
        if (!valid) continue;
        if (records.apply(o) != BASE_OK) property_broken();
        if (o.kind == op_kind::end) {
            last.pop_back();
        } else {
            last.back() = o.key;
            if (o.kind == op_kind::begin) last.push_back(0);
        }
        ops.push_back(o);
    }
    while (last.size() > 1) {
        const op close{op_kind::end, 0, 0, {}};
        if (writer_model::apply(&counter, close) != BASE_OK || records.apply(close) != BASE_OK) property_broken();
        ops.push_back(close);
        last.pop_back();
    }
    size_t need = 0;
    if (base_xdata_writer_finish(&counter, &need) != BASE_ENOMEM) property_broken();
    const std::vector<uint8_t> expected = records.bytes();
    if (need != expected.size()) property_broken();

    // Into a buffer of the fuzzed capacity, with guard bytes after it.
    std::vector<uint8_t> out(capacity + 16, 0xA5);
    xdata_writer w;
    base_xdata_writer_init(&w, out.data(), capacity);
    for (const op &o : ops)
        if (writer_model::apply(&w, o) != BASE_OK) property_broken();
    size_t length = 0;
    const int rc = base_xdata_writer_finish(&w, &length);
    if (length != need || rc != (need <= capacity ? BASE_OK : BASE_ENOMEM)) property_broken();
    for (size_t i = capacity; i < out.size(); ++i)
        if (out[i] != 0xA5) property_broken();
    if (rc == BASE_OK) {
        if (std::memcmp(out.data(), expected.data(), need) != 0) property_broken();
        xdata_reader r;
        if (base_xdata_reader_open(&r, out.data(), length, nullptr) != BASE_OK) property_broken();
    }
    return 0;
}
