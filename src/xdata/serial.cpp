// A record to its serialized form and back (the form is defined in wire.h).
// Serialize writes every item through the item encoder into one block of
// the record's known total and never past it. Recover is the reader's check
// (reader.h), which alone decides what is valid, followed by a build pass
// over the checked bytes that can fail only for want of memory.
#include <cstdint>
#include <cstring>

#include "avl/build.h"
#include "mokadu/memory.h"
#include "xdata/reader.h"
#include "xdata/record.h"
#include "xdata/wire.h"

namespace {

// Writes the header and items of record (whose header lock the caller
// holds) at `at`, declaring total; the items must fill exactly total bytes,
// which must lie before end. Returns the end of the record written; null
// for a record whose total disagrees with its items, an invalid type or
// width code, or a nested record that is not valid: possible only in a
// corrupted record, and never written past end.
uint8_t *write_record(uint8_t *at, const uint8_t *end, xdata *record, int32_t total) {
    using namespace xdata_wire;
    if (total < XDATA_HEADER_SIZE || end - at < total) return nullptr;
    const uint8_t *const stop = at + total;
    put_header(at, static_cast<uint32_t>(total));
    // The write position stays in a local, not in memory the byte stores
    // could alias, so that it lives in a register across the walk.
    uint8_t *p = at + XDATA_HEADER_SIZE;
    bool ok = true; // once an item has failed, the rest are skipped
    {
        base_guard tree_lock(&record->lock);
        avl_walk_items(record, [&](void *v) {
            if (!ok) return;
            const auto *item = static_cast<const xdata_item *>(v);
            const uint8_t type = item->type;
            if (const uint8_t field = kFields.of[type]) {
                p = put_item(p, stop, item->key, type, field, item->value, item->data);
                if (p == nullptr) ok = false;
                return;
            }
            if ((type & XDATA_TYPE_MASK) == XDATA_SUBXDATA) {
                // The child is written in place, its locks taken inside the
                // parent's.
                xdata_header *ch = xdata_valid(item->child);
                if (ch != nullptr && stop - p >= 2) {
                    p[0] = item->key;
                    p[1] = type;
                    p += 2;
                    base_guard lock(&ch->lock);
                    p = write_record(p, stop, item->child, ch->total);
                    if (p != nullptr) return;
                }
            }
            ok = false;
        });
    }
    return ok && p == stop ? p : nullptr;
}

} // namespace

extern "C" MOKADU_API void *base_xdata_serialize(xdata *record, uint32_t *length) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || length == nullptr) return nullptr;
    void *out = nullptr;
    int32_t total = 0;
    {
        base_guard lock(&h->lock);
        total = h->total;
        if (total < XDATA_HEADER_SIZE) return nullptr;
        out = base_malloc(total);
        if (out == nullptr) return nullptr;
        auto *at = static_cast<uint8_t *>(out);
        if (write_record(at, at + total, record, total) == nullptr) base_free(&out);
    }
    if (out != nullptr) *length = static_cast<uint32_t>(total);
    return out;
}

namespace {

xdata *build_record(const uint8_t *in, uint32_t extent);

// The item of a checked entry in one block with its tree node, and with its
// bytes too unless that block would pass XDATA_INLINE_MAX (then they get a
// block of their own, as those of an inserted item do); a nested entry's
// record built by build_record. Null, with nothing left allocated, when
// memory runs out.
xdata_node_item *build_item(const xdata_entry &e) {
    const uint8_t code = e.type;
    if (code == XDATA_STR || code == XDATA_BUFFER) {
        const uint64_t length = e.length;
        const bool inline_bytes = sizeof(xdata_node_item) + length + 1 <= XDATA_INLINE_MAX;
        uint8_t *own = nullptr;
        if (!inline_bytes) {
            // The check keeps length within XDATA_MAX_TOTAL, so it and its
            // NUL fit base_malloc's size.
            own = static_cast<uint8_t *>(base_malloc(static_cast<int32_t>(length + 1)));
            if (own == nullptr) return nullptr;
        }
        xdata_node_item *block = xdata_node_item_new(e.key, e.type_byte, inline_bytes ? length + 1 : 0);
        if (block == nullptr) {
            base_free(&own);
            return nullptr;
        }
        // The bytes are followed by a zero byte that length does not count.
        uint8_t *to = inline_bytes ? xdata_inline_bytes(&block->item) : own;
        if (length > 0) std::memcpy(to, e.data, length);
        to[length] = 0;
        block->item.length = e.length;
        block->item.data = to;
        return block;
    }
    if (code == XDATA_SUBXDATA) {
        xdata *child = build_record(static_cast<const uint8_t *>(e.data), e.length);
        if (child == nullptr) return nullptr;
        // Held inside its parent: read-only through a borrowed handle.
        xdata_header_of(child)->nested = 1;
        xdata_node_item *block = xdata_node_item_new(e.key, e.type_byte, 0);
        if (block == nullptr) {
            xdata_destroy_record(&child);
            return nullptr;
        }
        block->item.child = child;
        return block;
    }
    xdata_node_item *block = xdata_node_item_new(e.key, e.type_byte, 0);
    if (block != nullptr) block->item.value = static_cast<uint32_t>(e.value);
    return block;
}

// Releases a chain of built items (see build_record) and what they own.
void drop_chain(avl_node *chain) {
    while (chain != nullptr) {
        avl_node *next = chain->link[1];
        auto *block = reinterpret_cast<xdata_node_item *>(chain);
        xdata_item_drop(&block->item, nullptr);
        base_free(&block);
        chain = next;
    }
}

// The chain of n nodes with unique keys in ascending key order: each node
// goes under its key, then the keys are read back in order.
avl_node *sort_chain(avl_node *chain, uint32_t n) {
    avl_node *by_key[256] = {};
    for (avl_node *p = chain; p != nullptr; p = p->link[1]) by_key[*static_cast<const uint8_t *>(p->data)] = p;
    avl_node *head = nullptr;
    avl_node **tail = &head;
    for (int key = 0; key < 256 && n > 0; ++key) {
        if (by_key[key] == nullptr) continue;
        *tail = by_key[key];
        tail = &by_key[key]->link[1];
        --n;
    }
    *tail = nullptr;
    return head;
}

// The record of extent bytes at in, which xdata_check accepted: its items
// stored as read (type bytes whole, width codes as given) and its total the
// extent, so that it serializes back to the same bytes. The items are built
// in input order into a chain through their nodes' higher links, then the
// tree is linked from the chain in one pass (avl/build.h): the check refuses
// repeated keys, so the chain needs at most sorting, never a lookup. Only
// allocation can fail, and it fails before anything is linked. No other
// thread can reach the record yet: its locks are not taken.
xdata *build_record(const uint8_t *in, uint32_t extent) {
    xdata *record = base_xdata_create();
    if (record == nullptr) return nullptr;
    avl_node *chain = nullptr;
    avl_node **tail = &chain;
    uint32_t n = 0;
    int last = -1; // the previous key, while the keys ascend; 256 once they do not
    for (uint32_t at = XDATA_HEADER_SIZE; at < extent;) {
        xdata_entry e;
        at += xdata_decode(in + at, &e);
        xdata_node_item *block = build_item(e);
        if (block == nullptr) {
            *tail = nullptr;
            drop_chain(chain);
            xdata_destroy_record(&record);
            return nullptr;
        }
        *tail = &block->node;
        tail = &block->node.link[1];
        ++n;
        last = e.key > last ? e.key : 256;
    }
    *tail = nullptr;
    if (last == 256) chain = sort_chain(chain, n);
    record->root.link[0] = mokadu::avl::build_balanced(chain, n);
    record->count.assign(static_cast<int32_t>(n));
    xdata_header_of(record)->total = static_cast<int32_t>(extent);
    return record;
}

xdata *recover(const void *bytes, size_t length, int32_t *consumed) {
    uint32_t extent = 0;
    if (bytes == nullptr || !xdata_check(bytes, length, &extent, nullptr)) return nullptr;
    xdata *record = build_record(static_cast<const uint8_t *>(bytes), extent);
    if (record != nullptr) *consumed = static_cast<int32_t>(extent);
    return record;
}

} // namespace

// Reads one serialized record bounded only by the totals it declares; on
// success stores the bytes consumed.
xdata *xdata_read(const void *bytes, int32_t *consumed) {
    if (consumed == nullptr) return nullptr;
    return recover(bytes, SIZE_MAX, consumed);
}

extern "C" MOKADU_API xdata *base_xdata_recover(const void *bytes) {
    int32_t consumed = 0;
    return recover(bytes, SIZE_MAX, &consumed);
}

extern "C" MOKADU_API xdata *base_xdata_recover_len(const void *bytes, size_t length) {
    int32_t consumed = 0;
    return recover(bytes, length, &consumed);
}
