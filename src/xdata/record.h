// Private layout of an xdata record, shared by every record source file.
// A record is a public tree (see ../avl/tree.h) whose param is its header and
// whose items are xdata_item pointers ordered by key byte.
//
// Lock order: the header's lock, then the tree's (taken inside the tree
// calls); an outer record's locks before a nested record's; the allocator's
// lock innermost. Neither lock is recursive.
#ifndef MOKADU_SRC_XDATA_RECORD_H
#define MOKADU_SRC_XDATA_RECORD_H

#include <cstdint>

#include "avl/tree.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"

struct xdata_header {
    uint32_t magic; // XDATA_MAGIC while the record lives
    int32_t total;  // serialized length: 8 + the size of every item
    base_lock lock;
    // Set while the record is held inside a parent's item: the handle given
    // out by base_xdata_get_subxdata is then read-only, and only the parent's
    // item release may destroy it.
    uint8_t nested;
};

struct xdata_item {
    uint8_t key;  // first byte: any item-shaped probe with its key set serves
    uint8_t type; // low nibble type code, high nibble width code (str/buffer)
    // 1 when the item lives in its tree node's block (xdata_node_item), which
    // the tree releases with the node; 0 when the item is a block of its own
    // (a clone's, or a nesting's).
    uint8_t in_node;
    union {
        uint32_t value;  // int8/int16 in the low bits, int32/time as stored
        uint32_t length; // str/buffer: byte count (a string's NUL included)
        xdata *child;    // nested record, owned by the item
    };
    uint8_t *data; // str/buffer bytes, a block of the item's own
};

// The block of an inserted or recovered item: its tree node, the item, then
// (for a recovered str or buffer of up to XDATA_INLINE_MAX in all) its bytes,
// so that storing an item takes one allocation with its node. The bytes of
// an inserted or replaced str or buffer are a block of their own, copied
// before the record is locked.
struct xdata_node_item {
    avl_node node;
    xdata_item item;
};

// The largest block of a recovered item with its bytes inside: the largest
// pooled block. Longer bytes are a block of their own.
constexpr uint64_t XDATA_INLINE_MAX = 16384;

inline uint8_t *xdata_inline_bytes(xdata_item *item) { return reinterpret_cast<uint8_t *>(item + 1); }

// A new, unlinked item of key and type in a block of its own with its tree
// node, with `extra` bytes after the item (inline bytes) and the rest of the
// item zero; null when the allocator refuses. Linked by avl_probe_node;
// released whole by base_free of the block until then.
inline xdata_node_item *xdata_node_item_new(uint8_t key, uint8_t type, uint64_t extra) {
    auto *block = static_cast<xdata_node_item *>(
        base_malloc(static_cast<int32_t>(sizeof(xdata_node_item) + extra)));
    if (block == nullptr) return nullptr;
    xdata_item *item = &block->item;
    *item = xdata_item{};
    item->key = key;
    item->type = type;
    item->in_node = 1;
    block->node.data = item;
    return block;
}

// Releases a str or buffer item's bytes unless they share the item's block.
inline void xdata_item_drop_bytes(xdata_item *item) {
    if (item->in_node && item->data == xdata_inline_bytes(item))
        item->data = nullptr;
    else
        base_free(&item->data);
}

inline xdata_header *xdata_header_of(const xdata *record) {
    return static_cast<xdata_header *>(record->param);
}

// The one validation of a record handle: not null, header present, magic
// right. Read-only (nested) records pass; writers also check `nested`.
inline xdata_header *xdata_valid(const xdata *record) {
    if (record == nullptr) return nullptr;
    xdata_header *h = xdata_header_of(record);
    return (h != nullptr && h->magic == XDATA_MAGIC) ? h : nullptr;
}

// As xdata_valid, and refuses a borrowed nested record (for writers).
inline xdata_header *xdata_writable(const xdata *record) {
    xdata_header *h = xdata_valid(record);
    return (h != nullptr && !h->nested) ? h : nullptr;
}

inline bool xdata_key_ok(int key) { return key >= 1 && key <= 255; }

// The one limit on a record's serialized length, used by every insertion,
// nesting, patch and the reader: a total is allowed when base_malloc can hand
// out a string that long (XDATA_MAX_TOTAL), so every record serializes.
// Taken as 64 bits so that callers can add and subtract sizes unchecked.
constexpr bool xdata_total_allowed(int64_t total) {
    return total >= XDATA_HEADER_SIZE && total <= XDATA_MAX_TOTAL;
}

// Key comparison: first byte of each item as unsigned, a minus b.
int xdata_compare(const void *a, const void *b, void *param);
// Width code for a str/buffer length, by the width rule (wire.h).
uint8_t xdata_width_code(int64_t length);
// Encoded size of one item, or -1 for an invalid type or width code.
int32_t xdata_item_size(const xdata_item *item);
// Releases one item and what it owns; subtracts its size from header->total
// when header is not null. A nested child is destroyed through
// xdata_destroy_record, whatever its `nested` flag. An avl_node_func.
void xdata_item_release(void *item, void *header);
// xdata_item_release without the bookkeeping, for a record destroyed whole.
void xdata_item_drop(void *item, void *);
// Destroys a valid record and everything it owns and nulls *handle, also a
// nested one (the owner's path; _base_xdata_destroy refuses nested records).
// Takes the record's header lock around the release. Null or invalid: no-op.
void xdata_destroy_record(xdata **handle);
// Nesting depth: 1 for a record without nested records, else one more than
// its deepest child. Reads without locking: callers hold the record's header
// lock or own the record.
int xdata_depth(const xdata *record);
// Whether block is the data of a string or buffer item of record or of any
// record nested in it. Reads without locking: the caller holds the record's
// header lock (nested records are never changed in place).
bool xdata_owns_block(const xdata *record, const void *block);

#endif
