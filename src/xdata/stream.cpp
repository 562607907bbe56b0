// Records back to back: framing the first record of some bytes, and a stream
// that buffers bytes fed in pieces and hands them back record by record.
// Both stand on the reader's check (xdata_check): a record is whole when its
// declared extent is there, and valid when the reader accepts it. Only the
// two judgements that need no more than the header are made early: a wrong
// magic and a declared total above the limit.
#include <cstdint>
#include <cstring>

#include "base/hot.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/reader.h"
#include "xdata/stream.h"
#include "xdata/wire.h"

namespace {

// The largest buffer base_malloc hands out (its size is an int32_t, and a
// large request rounds up to a multiple of 128 above it).
constexpr size_t kMaxBuffer = XDATA_MAX_TOTAL;

enum class framed { whole, partial, bad };

// Frames the record at p, of which length bytes are there, refusing a
// declared total above limit (8..XDATA_MAX_TOTAL). whole: *need its extent
// and *reader open on it. partial: *need the bytes it takes in all. bad:
// *fault, offsets from p. Inlined: next runs it on every call.
__attribute__((always_inline)) inline framed frame_at(const uint8_t *p, size_t length, uint32_t limit,
                                                      size_t *need, xdata_reader *reader, xdata_fault *fault) {
    if (length < XDATA_HEADER_SIZE) {
        if (!xdata_wire::starts_magic(p, length)) {
            *fault = {0, XDATA_FAULT_MAGIC};
            return framed::bad;
        }
        *need = XDATA_HEADER_SIZE;
        return framed::partial;
    }
    if (xdata_wire::load32(p) != XDATA_MAGIC) {
        *fault = {0, XDATA_FAULT_MAGIC};
        return framed::bad;
    }
    // limit is at least 8, so the extent passes it exactly when the declared
    // total does.
    const size_t extent = xdata_wire::record_extent(p);
    if (extent > limit) {
        *fault = {4, XDATA_FAULT_TOO_LARGE};
        return framed::bad;
    }
    if (extent > length) {
        *need = extent;
        return framed::partial;
    }
    uint32_t used = 0;
    if (!xdata_check(p, extent, &used, fault)) return framed::bad;
    reader->base_ = p;
    reader->end_ = used;
    reader->next_ = XDATA_HEADER_SIZE;
    *need = used;
    return framed::whole;
}

} // namespace

// The buffered bytes are buffer[start, end); buffer[0, start) were handed
// out already (the last record's bytes stay there until the next call).
// position is the offset of buffer[start] in all that was fed. Once at a
// fault the stream keeps it and hands out nothing more.
struct xdata_stream {
    uint8_t *buffer;
    size_t capacity;
    size_t start;
    size_t end;
    uint64_t position;
    uint32_t limit;
    size_t last_feed; // length of the latest feed (see settle)
    bool faulted;
    xdata_fault fault; // offset from the first byte fed
};

namespace {

// Moves the buffered bytes into a new buffer of capacity bytes (at least
// the bytes buffered). False, with the stream as it was, without memory.
bool move_to(xdata_stream *s, size_t capacity) {
    void *fresh = base_malloc(static_cast<int32_t>(capacity));
    if (fresh == nullptr) return false;
    const size_t pending = s->end - s->start;
    if (pending > 0) std::memcpy(fresh, s->buffer + s->start, pending);
    base_free(&s->buffer);
    s->buffer = static_cast<uint8_t *>(fresh);
    s->capacity = capacity;
    s->start = 0;
    s->end = pending;
    return true;
}

// Gives back a buffer grown for a large record once the record has gone: a
// buffer much larger than the bytes buffered and the room for `coming`
// bytes more (at least kKeep) is shrunk to that. A failure keeps the larger
// one. next keeps room for one more feed of the last size, up to kKeepFeed,
// so that steady feeds of one size do not shrink and regrow the buffer each
// time, while a buffer left by a huge feed still shrinks.
constexpr size_t kKeep = size_t{64} << 10;
constexpr size_t kKeepFeed = size_t{1} << 20;

void settle(xdata_stream *s, size_t coming) {
    const size_t pending = s->end - s->start;
    if (pending == 0) s->start = s->end = 0;
    const size_t room = pending + (coming > kKeep ? coming : kKeep);
    if (s->capacity > 2 * room + kKeep) move_to(s, room);
}

// The extent of the record whose header starts the buffered bytes, or 0
// while fewer than 8 bytes are buffered.
size_t extent_ahead(const xdata_stream *s) {
    if (s->end - s->start < XDATA_HEADER_SIZE) return 0;
    return xdata_wire::record_extent(s->buffer + s->start);
}

} // namespace

extern "C" MOKADU_API int base_xdata_frame(const void *bytes, size_t length, size_t *record_length,
                                           xdata_fault *fault) {
    if ((bytes == nullptr && length > 0) || record_length == nullptr) return BASE_EINVAL;
    static const uint8_t none = 0;
    const auto *p = bytes != nullptr ? static_cast<const uint8_t *>(bytes) : &none;
    size_t need = 0;
    xdata_reader reader;
    xdata_fault f{0, 0};
    switch (frame_at(p, length, XDATA_MAX_TOTAL, &need, &reader, &f)) {
    case framed::whole: *record_length = need; return BASE_OK;
    case framed::partial: *record_length = need; return BASE_ENOTFOUND;
    default:
        if (fault != nullptr) *fault = f;
        return BASE_EINVAL;
    }
}

extern "C" MOKADU_API xdata_stream *base_xdata_stream_create(size_t max_record) {
    if (max_record > 0 && max_record < XDATA_HEADER_SIZE) return nullptr;
    auto *s = static_cast<xdata_stream *>(base_malloc(sizeof(xdata_stream)));
    if (s == nullptr) return nullptr;
    s->buffer = nullptr;
    s->capacity = 0;
    s->start = 0;
    s->end = 0;
    s->position = 0;
    s->limit = max_record == 0 || max_record > XDATA_MAX_TOTAL ? XDATA_MAX_TOTAL : static_cast<uint32_t>(max_record);
    s->last_feed = 0;
    s->faulted = false;
    s->fault = {0, 0};
    return s;
}

extern "C" MOKADU_API MOKADU_HOT int base_xdata_stream_feed(xdata_stream *s, const void *bytes, size_t length) {
    if (s == nullptr || (bytes == nullptr && length > 0)) return BASE_EINVAL;
    if (length == 0) return BASE_OK;
    settle(s, length);
    const size_t pending = s->end - s->start;
    if (length > kMaxBuffer - pending) return BASE_ENOMEM;
    const size_t needed = pending + length;
    if (needed > s->capacity) {
        // Geometric growth, so that a record fed in small pieces is copied a
        // bounded number of times; while the buffer holds only part of one
        // record, never beyond that record and this feed, so that the buffer
        // follows the bytes and not the totals they declare.
        size_t grown = s->capacity + s->capacity / 2;
        const size_t extent = extent_ahead(s);
        if (pending < extent && grown > extent + length) grown = extent + length;
        if (grown > kMaxBuffer) grown = kMaxBuffer;
        if (!move_to(s, grown > needed ? grown : needed)) return BASE_ENOMEM;
    } else if (length > s->capacity - s->end) {
        std::memmove(s->buffer, s->buffer + s->start, pending);
        s->start = 0;
        s->end = pending;
    }
    std::memcpy(s->buffer + s->end, bytes, length);
    s->end += length;
    s->last_feed = length;
    return BASE_OK;
}

extern "C" MOKADU_API MOKADU_HOT int base_xdata_stream_next(xdata_stream *s, xdata_reader *reader, xdata_fault *fault) {
    if (s == nullptr || reader == nullptr) return BASE_EINVAL;
    if (!s->faulted) {
        settle(s, s->last_feed < kKeepFeed ? s->last_feed : kKeepFeed);
        static const uint8_t none = 0;
        const uint8_t *at = s->buffer != nullptr ? s->buffer + s->start : &none;
        size_t need = 0;
        xdata_reader opened;
        xdata_fault f{0, 0};
        switch (frame_at(at, s->end - s->start, s->limit, &need, &opened, &f)) {
        case framed::whole:
            *reader = opened;
            s->start += need;
            s->position += need;
            return BASE_OK;
        case framed::partial: return BASE_ENOTFOUND;
        case framed::bad:
            s->faulted = true;
            s->fault = {static_cast<size_t>(s->position + f.offset), f.reason};
            break;
        }
    }
    if (fault != nullptr) *fault = s->fault;
    return BASE_EINVAL;
}

extern "C" MOKADU_API size_t base_xdata_stream_pending(const xdata_stream *s, const void **bytes) {
    if (s == nullptr) {
        if (bytes != nullptr) *bytes = nullptr;
        return 0;
    }
    if (bytes != nullptr) *bytes = s->buffer != nullptr ? s->buffer + s->start : nullptr;
    return s->end - s->start;
}

extern "C" MOKADU_API uint64_t base_xdata_stream_position(const xdata_stream *s) {
    return s != nullptr ? s->position : 0;
}

extern "C" MOKADU_API void _base_xdata_stream_destroy(xdata_stream **stream) {
    if (stream == nullptr || *stream == nullptr) return;
    base_free(&(*stream)->buffer);
    void *block = *stream;
    base_free(&block);
    *stream = nullptr;
}

extern "C" MOKADU_API const void *base_xdata_reader_bytes(const xdata_reader *reader, size_t *length) {
    if (reader == nullptr) return nullptr;
    if (length != nullptr) *length = reader->end_;
    return reader->base_;
}

size_t xdata_stream_capacity(const xdata_stream *stream) { return stream->capacity; }
