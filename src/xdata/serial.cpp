// The serialized form of a record: one contiguous big-endian string, the
// header (magic, total) then every item in ascending key order, nested
// records embedded whole. The writer fills a single block of the record's
// known total and never writes past it; the reader checks every byte it
// takes against the declared extent of each enclosing record and, for the
// bounded entry, against the caller's length.
#include <cstdint>
#include <cstring>

#include "mokadu/memory.h"
#include "xdata/record.h"
#include "xdata/wire.h"

using xdata_wire::load16;
using xdata_wire::load32;
using xdata_wire::store16;
using xdata_wire::store32;

// Writer state of one base_xdata_serialize call.
struct xdata_serial_state {
    uint8_t *buffer;
    int32_t size;   // bytes allocated: the record's total
    int32_t offset; // next byte to write
    int32_t status; // 0; BASE_EINVAL once a write would not fit or a code is bad
};

namespace {

// The next n bytes of the output, or null (status set) when they would run
// past size. Every write goes through here.
uint8_t *writer_take(xdata_serial_state *w, uint64_t n) {
    if (w->status < 0) return nullptr;
    if (static_cast<uint64_t>(w->offset) + n > static_cast<uint64_t>(w->size)) {
        w->status = BASE_EINVAL;
        return nullptr;
    }
    uint8_t *p = w->buffer + w->offset;
    w->offset += static_cast<int32_t>(n);
    return p;
}

// By type byte: the width of the field after key and type (1, 2 or 4 bytes:
// an integer's value, or a str's or buffer's length, with kBytesFollow set),
// or 0 for a nested record or a code that is none of these.
constexpr uint8_t kBytesFollow = 0x80;
struct field_table {
    uint8_t width[256];
    constexpr field_table() : width{} {
        for (int t = 0; t < 256; ++t) {
            const auto type = static_cast<uint8_t>(t);
            const uint32_t fixed = xdata_wire::fixed_size(type); // key, type and value
            const uint8_t code = type & XDATA_TYPE_MASK;
            if (fixed != 0) {
                width[t] = static_cast<uint8_t>(fixed - 2);
            } else if (code == XDATA_STR || code == XDATA_BUFFER) {
                const uint32_t w = xdata_wire::field_width(type);
                width[t] = w == 0 ? 0 : static_cast<uint8_t>(w | kBytesFollow);
            }
        }
    }
};
constexpr field_table kFields;

void write_item_exact(xdata_serial_state *w, const xdata_item *item);

// Appends one item at `at`, with the record's tree lock held: false, writing
// nothing, when the item takes the exact path (a nested record, a bad code,
// fewer than 6 bytes left before `end`, or a str's or buffer's bytes that
// would run past it). An integer's value or a length goes out as one 4-byte
// big-endian store whose unused low bytes the next field overwrites. The
// caller keeps `at` in a local, not in the writer state, so that it stays in
// a register across the byte stores (which could alias the state).
inline bool write_item_fast(uint8_t *&at, uint8_t *end, const xdata_item *item) {
    const uint8_t type = item->type;
    const uint8_t field = kFields.width[type];
    const uint32_t width = field & 7u;
    if (width == 0 || end - at < 6) return false;
    const uint32_t value = item->value; // value and length share storage
    if ((field & kBytesFollow) && uint64_t(end - at) < 2 + width + uint64_t(value)) return false;
    at[0] = item->key;
    at[1] = type;
    store32(at + 2, value << (32 - 8 * width));
    at += 2 + width;
    if (field & kBytesFollow) {
        if (value > 0) std::memcpy(at, item->data, value);
        at += value;
    }
    return true;
}

// Header and items of record (whose header lock the caller holds), at the
// writer's offset. The items must fill exactly the total the header
// declares; a record whose total disagrees with its items fails.
void xdata_write_record(xdata_serial_state *w, xdata *record, int32_t total) {
    if (total < XDATA_HEADER_SIZE) {
        w->status = BASE_EINVAL;
        return;
    }
    const int64_t start = w->offset;
    uint8_t *p = writer_take(w, XDATA_HEADER_SIZE);
    if (p == nullptr) return;
    store32(p, XDATA_MAGIC);
    store32(p + 4, static_cast<uint32_t>(total));
    {
        base_guard tree_lock(&record->lock);
        uint8_t *const buffer = w->buffer, *const end = buffer + w->size;
        uint8_t *at = buffer + w->offset;
        bool failed = false; // once an item has failed, the rest are skipped
        avl_walk_items(record, [&](void *v) {
            const auto *item = static_cast<const xdata_item *>(v);
            if (failed || write_item_fast(at, end, item)) return;
            w->offset = static_cast<int32_t>(at - buffer);
            write_item_exact(w, item);
            at = buffer + w->offset;
            failed = w->status < 0;
        });
        w->offset = static_cast<int32_t>(at - buffer);
    }
    if (w->status == 0 && w->offset - start != total) w->status = BASE_EINVAL;
}

// write_item one field at a time, each checked against the end.
void write_item_exact(xdata_serial_state *w, const xdata_item *item) {
    uint8_t *p = writer_take(w, 2);
    if (p == nullptr) return;
    p[0] = item->key;
    p[1] = item->type;
    switch (item->type & XDATA_TYPE_MASK) {
    case XDATA_INT8:
        if ((p = writer_take(w, 1)) != nullptr) p[0] = static_cast<uint8_t>(item->value);
        break;
    case XDATA_INT16:
        if ((p = writer_take(w, 2)) != nullptr) store16(p, static_cast<uint16_t>(item->value));
        break;
    case XDATA_INT32:
    case XDATA_TIME:
        if ((p = writer_take(w, 4)) != nullptr) store32(p, item->value);
        break;
    case XDATA_STR:
    case XDATA_BUFFER: {
        const uint32_t length = item->length;
        switch (item->type & XDATA_WIDTH_MASK) {
        case XDATA_LEN8:
            if ((p = writer_take(w, 1)) != nullptr) p[0] = static_cast<uint8_t>(length);
            break;
        case XDATA_LEN16:
            if ((p = writer_take(w, 2)) != nullptr) store16(p, static_cast<uint16_t>(length));
            break;
        case XDATA_LEN24:
        case XDATA_LEN32:
            if ((p = writer_take(w, 4)) != nullptr) store32(p, length);
            break;
        default:
            w->status = BASE_EINVAL;
            return;
        }
        if (p == nullptr) return;
        if ((p = writer_take(w, length)) != nullptr && length > 0) std::memcpy(p, item->data, length);
        break;
    }
    case XDATA_SUBXDATA: {
        // The child is written in place, its locks taken inside the parent's.
        xdata_header *ch = xdata_valid(item->child);
        if (ch == nullptr) {
            w->status = BASE_EINVAL;
            return;
        }
        base_guard lock(&ch->lock);
        xdata_write_record(w, item->child, ch->total);
        break;
    }
    default:
        w->status = BASE_EINVAL;
        break;
    }
}

} // namespace

extern "C" MOKADU_API void *base_xdata_serialize(xdata *record, uint32_t *length) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || length == nullptr) return nullptr;
    xdata_serial_state w{nullptr, 0, 0, 0};
    {
        base_guard lock(&h->lock);
        w.size = h->total;
        if (w.size < XDATA_HEADER_SIZE) return nullptr;
        w.buffer = static_cast<uint8_t *>(base_malloc(w.size));
        if (w.buffer == nullptr) return nullptr;
        xdata_write_record(&w, record, w.size);
    }
    void *out = w.buffer;
    if (w.status < 0) {
        base_free(&out);
        return nullptr;
    }
    *length = static_cast<uint32_t>(w.size);
    return out;
}

namespace {

xdata *xdata_read_record(const uint8_t *in, uint64_t avail, int level, int32_t *consumed);

// Reads one item at *offset, which must end within end, and stores it in
// record. On success *offset moves past it; on failure the item and all it
// owns are released and record is unchanged. The item, its tree node and a
// str's or buffer's bytes take one block (xdata_node_item).
bool xdata_read_item(const uint8_t *in, uint64_t *offset, uint64_t end, int level, xdata *record) {
    uint64_t at = *offset;
    if (end - at < 2) return false;
    const uint8_t key = in[at];
    const uint8_t type = in[at + 1];
    at += 2;
    const uint8_t code = type & XDATA_TYPE_MASK;
    if (code < XDATA_INT8 || code > XDATA_SUBXDATA) return false;

    uint32_t value = 0;
    uint64_t length = 0; // str and buffer bytes, read from in + at
    xdata *child = nullptr;
    switch (code) {
    case XDATA_INT8:
        if (end - at < 1) return false;
        value = in[at];
        at += 1;
        break;
    case XDATA_INT16:
        if (end - at < 2) return false;
        value = load16(in + at);
        at += 2;
        break;
    case XDATA_INT32:
    case XDATA_TIME:
        if (end - at < 4) return false;
        value = load32(in + at);
        at += 4;
        break;
    case XDATA_STR:
    case XDATA_BUFFER: {
        uint64_t width;
        switch (type & XDATA_WIDTH_MASK) {
        case XDATA_LEN8: width = 1; break;
        case XDATA_LEN16: width = 2; break;
        case XDATA_LEN24:
        case XDATA_LEN32: width = 4; break;
        default: width = 0; break;
        }
        if (width == 0 || end - at < width) return false;
        length = width == 1 ? in[at] : width == 2 ? load16(in + at) : load32(in + at);
        at += width;
        // The bytes and a NUL, which base_malloc's int32_t must hold; the
        // extent check already keeps length below the total.
        if (end - at < length || length + 1 > INT32_MAX) return false;
        break;
    }
    case XDATA_SUBXDATA: {
        int32_t used = 0;
        child = xdata_read_record(in + at, end - at, level + 1, &used);
        if (child == nullptr) return false;
        // Held inside its parent: read-only through a borrowed handle.
        xdata_header_of(child)->nested = 1;
        at += static_cast<uint64_t>(used);
        break;
    }
    default:
        return false;
    }

    const bool bytes = code == XDATA_STR || code == XDATA_BUFFER;
    // Bytes that would make the block larger than XDATA_INLINE_MAX get a
    // block of their own, as do those of an inserted item.
    const bool inline_bytes = bytes && sizeof(xdata_node_item) + length + 1 <= XDATA_INLINE_MAX;
    uint8_t *own_bytes = nullptr;
    if (bytes && !inline_bytes) {
        own_bytes = static_cast<uint8_t *>(base_malloc(static_cast<int32_t>(length + 1)));
        if (own_bytes == nullptr) return false;
    }
    xdata_node_item *block =
        xdata_node_item_new(key, type, inline_bytes ? length + 1 : 0);
    if (block == nullptr) {
        base_free(&own_bytes);
        if (child != nullptr) xdata_destroy_record(&child); // nested: not the caller's to destroy
        return false;
    }
    xdata_item *item = &block->item;
    if (bytes) {
        uint8_t *to = inline_bytes ? xdata_inline_bytes(item) : own_bytes;
        if (length > 0) std::memcpy(to, in + at, length);
        to[length] = 0;
        item->length = static_cast<uint32_t>(length);
        item->data = to;
        at += length;
    } else if (child != nullptr) {
        item->child = child;
    } else {
        item->value = value;
    }

    // A repeated key is refused, so the record's total always matches its
    // items.
    void **slot = avl_probe_node(record, &block->node);
    if (slot == nullptr || *slot != item) {
        xdata_item_release(item, nullptr);
        base_free(&block);
        return false;
    }
    *offset = at;
    return true;
}

// Reads the record at in, of which avail bytes may be taken (the extent left
// in every enclosing record, and the caller's length). level is 1 for the
// outermost record.
xdata *xdata_read_record(const uint8_t *in, uint64_t avail, int level, int32_t *consumed) {
    if (avail < XDATA_HEADER_SIZE || level > XDATA_MAX_DEPTH) return nullptr;
    if (load32(in) != XDATA_MAGIC) return nullptr;
    const auto declared = static_cast<int32_t>(load32(in + 4));
    // A record longer than any string the allocator can hand out could never
    // be written again. (A negative total reads as an empty record.)
    if (declared > XDATA_HEADER_SIZE && !xdata_total_allowed(declared)) return nullptr;
    xdata *record = base_xdata_create();
    if (record == nullptr) return nullptr;
    if (declared <= XDATA_HEADER_SIZE) {
        *consumed = XDATA_HEADER_SIZE;
        return record;
    }
    const auto end = static_cast<uint64_t>(declared);
    if (end > avail) {
        _base_xdata_destroy(&record);
        return nullptr;
    }
    uint64_t offset = XDATA_HEADER_SIZE;
    while (offset < end) {
        if (!xdata_read_item(in, &offset, end, level, record)) {
            _base_xdata_destroy(&record);
            return nullptr;
        }
    }
    xdata_header_of(record)->total = declared;
    *consumed = declared;
    return record;
}

} // namespace

// Reads one serialized record bounded only by the totals it declares; on
// success stores the bytes consumed. Nested records are read by the same
// reader, one level deeper each.
xdata *xdata_read(const void *bytes, int32_t *consumed) {
    if (bytes == nullptr || consumed == nullptr) return nullptr;
    return xdata_read_record(static_cast<const uint8_t *>(bytes), UINT64_MAX, 1, consumed);
}

extern "C" MOKADU_API xdata *base_xdata_recover(const void *bytes) {
    int32_t consumed = 0;
    return xdata_read(bytes, &consumed);
}

extern "C" MOKADU_API xdata *base_xdata_recover_len(const void *bytes, size_t length) {
    if (bytes == nullptr) return nullptr;
    int32_t consumed = 0;
    return xdata_read_record(static_cast<const uint8_t *>(bytes), static_cast<uint64_t>(length), 1, &consumed);
}
