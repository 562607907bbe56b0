// The in-place writer: items appended in ascending key order straight into
// the caller's buffer through the item encoder that serialize uses (wire.h),
// with the widths insertion chooses, so that it makes the bytes that
// base_xdata_serialize makes of the record built by the same insertions. An
// item is written whole or not at all; once one does not fit, the writer
// only counts, so that finish can say how large a buffer the record needs.
// Nothing here allocates or locks.
#include <cstdint>
#include <cstring>

#include "mokadu/xdata.h"
#include "xdata/wire.h"

namespace {

using namespace xdata_wire;

// Whether an item of size bytes under key may go into the innermost open
// record: the key is in range and above the record's last one, and the
// outermost record, which holds every open one, stays within
// XDATA_MAX_TOTAL.
inline bool admit(const xdata_writer *w, int key, uint64_t size) {
    return w != nullptr && key >= 1 && key <= 255 && key > w->last_ &&
           uint64_t{w->used_} + size <= XDATA_MAX_TOTAL;
}

// Counts an admitted item of size bytes under key and writes it when it
// fits the buffer: key, type byte, then the value, or the length field and
// bytes (value is then the length).
inline void put(xdata_writer *w, int key, uint8_t type, uint32_t size, uint32_t value, const void *bytes) {
    w->last_ = key;
    const uint32_t at = w->used_;
    w->used_ = at + size;
    if (w->used_ > w->capacity_) return;
    uint8_t *p = w->buffer_ + at;
    put_item(p, p + size, static_cast<uint8_t>(key), type, field_of(type), value, bytes);
}

// One instance per kind, so that each write is a straight line.
template <uint8_t type> int write_fixed(xdata_writer *w, int key, uint32_t value) {
    constexpr uint32_t size = fixed_size(type);
    if (!admit(w, key, size)) return BASE_EINVAL;
    put(w, key, type, size, value, nullptr);
    return BASE_OK;
}

int write_bytes(xdata_writer *w, int key, uint8_t type, uint64_t length, const void *bytes) {
    if (length > XDATA_MAX_TOTAL) return BASE_EINVAL;
    const auto stored = static_cast<uint8_t>(type | width_code(length));
    const uint64_t size = item_size(stored, length);
    if (!admit(w, key, size)) return BASE_EINVAL;
    put(w, key, stored, static_cast<uint32_t>(size), static_cast<uint32_t>(length), bytes);
    return BASE_OK;
}

} // namespace

extern "C" MOKADU_API void base_xdata_writer_init(xdata_writer *writer, void *buffer, size_t capacity) {
    if (writer == nullptr) return;
    writer->buffer_ = static_cast<uint8_t *>(buffer);
    writer->capacity_ = buffer != nullptr ? capacity : 0;
    writer->used_ = XDATA_HEADER_SIZE;
    writer->last_ = 0;
    writer->open_ = 1;
    writer->start_[0] = 0;
    if (writer->capacity_ >= XDATA_HEADER_SIZE) put_header(writer->buffer_, XDATA_HEADER_SIZE);
}

extern "C" MOKADU_API int base_xdata_write_int8(xdata_writer *writer, int key, uint8_t value) {
    return write_fixed<XDATA_INT8>(writer, key, value);
}

extern "C" MOKADU_API int base_xdata_write_int16(xdata_writer *writer, int key, uint16_t value) {
    return write_fixed<XDATA_INT16>(writer, key, value);
}

extern "C" MOKADU_API int base_xdata_write_int32(xdata_writer *writer, int key, int32_t value) {
    return write_fixed<XDATA_INT32>(writer, key, static_cast<uint32_t>(value));
}

extern "C" MOKADU_API int base_xdata_write_time(xdata_writer *writer, int key, time_t value) {
    // As insertion: the stored form holds signed 32-bit seconds.
    const auto seconds = static_cast<int64_t>(value);
    if (seconds < INT32_MIN || seconds > INT32_MAX) return BASE_EINVAL;
    return write_fixed<XDATA_TIME>(writer, key, static_cast<uint32_t>(static_cast<int32_t>(seconds)));
}

extern "C" MOKADU_API int base_xdata_write_str(xdata_writer *writer, int key, const char *string) {
    if (string == nullptr) return BASE_EINVAL;
    return write_bytes(writer, key, XDATA_STR, uint64_t{std::strlen(string)} + 1, string);
}

extern "C" MOKADU_API int base_xdata_write_buffer(xdata_writer *writer, int key, int length, const void *bytes) {
    if (length < 1 || bytes == nullptr) return BASE_EINVAL;
    return write_bytes(writer, key, XDATA_BUFFER, static_cast<uint64_t>(length), bytes);
}

extern "C" MOKADU_API int base_xdata_write_begin(xdata_writer *writer, int key) {
    const uint32_t size = 2 + XDATA_HEADER_SIZE;
    if (!admit(writer, key, size) || writer->open_ >= XDATA_MAX_DEPTH) return BASE_EINVAL;
    const uint32_t start = writer->used_ + 2;
    writer->last_ = key;
    writer->used_ += size;
    if (writer->used_ <= writer->capacity_) {
        uint8_t *p = writer->buffer_ + start - 2;
        p[0] = static_cast<uint8_t>(key);
        p[1] = XDATA_SUBXDATA;
        put_header(p + 2, XDATA_HEADER_SIZE); // the total is set by write_end
    }
    // The enclosing record's last key is now this one; the new record has none.
    writer->last_key_[writer->open_ - 1] = static_cast<uint8_t>(key);
    writer->start_[writer->open_] = start;
    writer->last_ = 0;
    ++writer->open_;
    return BASE_OK;
}

extern "C" MOKADU_API int base_xdata_write_end(xdata_writer *writer) {
    if (writer == nullptr || writer->open_ <= 1) return BASE_EINVAL;
    const uint32_t start = writer->start_[--writer->open_];
    writer->last_ = writer->last_key_[writer->open_ - 1];
    if (uint64_t{start} + XDATA_HEADER_SIZE <= writer->capacity_)
        store32(writer->buffer_ + start + 4, writer->used_ - start);
    return BASE_OK;
}

extern "C" MOKADU_API int base_xdata_writer_finish(xdata_writer *writer, size_t *length) {
    if (writer == nullptr || writer->open_ != 1) return BASE_EINVAL;
    if (writer->capacity_ >= XDATA_HEADER_SIZE) store32(writer->buffer_ + 4, writer->used_);
    if (length != nullptr) *length = writer->used_;
    return writer->used_ > writer->capacity_ ? BASE_ENOMEM : BASE_OK;
}
