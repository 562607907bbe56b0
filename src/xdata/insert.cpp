// The six scalar, string and buffer insertions. Each adds an item or
// replaces the value of a same-kind item in place, keeping the header's
// total equal to the serialized length. Copies are made before the header
// lock; the item is allocated in one block with its tree node (see
// xdata_node_item), looked up and stored under it.
#include <cstring>

#include "xdata/record.h"
#include "xdata/wire.h"

#include "mokadu/memory.h"

namespace {

// Whether the record's total may grow by growth (negative: shrink).
bool total_fits(const xdata_header *h, int64_t growth) {
    return xdata_total_allowed(static_cast<int64_t>(h->total) + growth);
}

// Whether a string or buffer of length bytes could be stored at all, even in
// an empty record (with the length field its width code gives it); checked
// before the copy, so that a request that can never succeed copies nothing.
bool bytes_can_fit(uint64_t length) {
    if (length > static_cast<uint64_t>(XDATA_MAX_TOTAL)) return false;
    return xdata_total_allowed(XDATA_HEADER_SIZE + static_cast<int64_t>(xdata_wire::bytes_item_size(length)));
}

// Links a new item absent from the record: the caller holds the header lock
// and has seen the key absent. On failure the record is unchanged and the
// block still the caller's, and the code is node_failure when the tree cannot
// take the node (it may grow no taller), too_large when the total would pass
// the record limit.
int store_new(xdata *record, xdata_header *h, xdata_node_item *block, int node_failure,
              int too_large) {
    int32_t size = xdata_item_size(&block->item);
    if (size < 0 || !total_fits(h, size)) return too_large;
    void **slot = avl_probe_node(record, &block->node);
    if (slot != &block->node.data) return node_failure;
    h->total += size;
    return BASE_OK;
}

int insert_scalar(xdata *record, int key, uint8_t type, uint32_t value) {
    xdata_header *h = xdata_writable(record);
    if (h == nullptr || !xdata_key_ok(key)) return BASE_EINVAL;
    base_guard lock(&h->lock);
    xdata_node_item *block = xdata_node_item_new(static_cast<uint8_t>(key), type, 0);
    if (block == nullptr) return BASE_EINVAL;
    xdata_item *item = &block->item;
    item->value = value;
    auto *found = static_cast<xdata_item *>(avl_find(record, item));
    int rc = BASE_OK;
    if (found == nullptr) {
        rc = store_new(record, h, block, BASE_EINVAL, BASE_EINVAL);
        if (rc == BASE_OK) return rc;
    } else if ((found->type & XDATA_TYPE_MASK) == type) {
        // Fixed-size kinds: the total does not move.
        found->value = value;
    } else {
        rc = BASE_EINVAL;
    }
    base_free(&block);
    return rc;
}

// Shared tail of insert_str and insert_buffer: takes ownership of copy
// (length bytes) and stores or swaps it in under the header lock.
// item_failure is the code for a failed item allocation, which differs
// between the two callers.
int insert_bytes(xdata *record, xdata_header *h, int key, uint8_t type, uint32_t length,
                 uint8_t *copy, int item_failure) {
    base_guard lock(&h->lock);
    xdata_node_item *block = xdata_node_item_new(
        static_cast<uint8_t>(key), static_cast<uint8_t>(type | xdata_width_code(length)), 0);
    if (block == nullptr) {
        base_free(&copy);
        return item_failure;
    }
    xdata_item *item = &block->item;
    item->length = length;
    item->data = copy;
    auto *found = static_cast<xdata_item *>(avl_find(record, item));
    int rc = BASE_OK;
    if (found == nullptr) {
        // A node failure reports like an item failure.
        rc = store_new(record, h, block, item_failure, BASE_ENOMEM);
        if (rc == BASE_OK) return rc;
    } else if ((found->type & XDATA_TYPE_MASK) == type) {
        int32_t old_size = xdata_item_size(found);
        int32_t new_size = xdata_item_size(item);
        if (new_size >= 0 && old_size >= 0 &&
            total_fits(h, static_cast<int64_t>(new_size) - old_size)) {
            h->total -= old_size;
            found->length = length;
            xdata_item_drop_bytes(found);
            found->data = copy;
            copy = nullptr;
            found->type = item->type; // the width code follows the length
            h->total += new_size;
        } else {
            rc = BASE_ENOMEM;
        }
    } else {
        rc = BASE_EINVAL;
    }
    base_free(&copy);
    base_free(&block);
    return rc;
}

} // namespace

extern "C" MOKADU_API int base_xdata_insert_int8(xdata *record, int key, uint8_t value) {
    return insert_scalar(record, key, XDATA_INT8, value);
}

extern "C" MOKADU_API int base_xdata_insert_int16(xdata *record, int key, uint16_t value) {
    return insert_scalar(record, key, XDATA_INT16, value);
}

extern "C" MOKADU_API int base_xdata_insert_int32(xdata *record, int key, int32_t value) {
    return insert_scalar(record, key, XDATA_INT32, static_cast<uint32_t>(value));
}

extern "C" MOKADU_API int base_xdata_insert_time(xdata *record, int key, time_t value) {
    // The stored form holds signed 32-bit seconds; anything wider would come
    // back as a different time.
    int64_t seconds = static_cast<int64_t>(value);
    if (seconds < INT32_MIN || seconds > INT32_MAX) return BASE_EINVAL;
    return insert_scalar(record, key, XDATA_TIME,
                         static_cast<uint32_t>(static_cast<int32_t>(seconds)));
}

extern "C" MOKADU_API int base_xdata_insert_str(xdata *record, int key, const char *string) {
    xdata_header *h = xdata_writable(record);
    if (h == nullptr || !xdata_key_ok(key) || string == nullptr) return BASE_EINVAL;
    size_t length = std::strlen(string) + 1;
    if (!bytes_can_fit(length)) return BASE_ENOMEM;
    auto *copy = static_cast<uint8_t *>(base_malloc(static_cast<int32_t>(length)));
    if (copy == nullptr) return BASE_ENOMEM;
    std::memcpy(copy, string, length);
    return insert_bytes(record, h, key, XDATA_STR, static_cast<uint32_t>(length), copy,
                        BASE_EINVAL);
}

extern "C" MOKADU_API int base_xdata_insert_buffer(xdata *record, int key, int length,
                                                   const void *bytes) {
    xdata_header *h = xdata_writable(record);
    if (h == nullptr || !xdata_key_ok(key) || length < 1 || bytes == nullptr) return BASE_EINVAL;
    if (!bytes_can_fit(static_cast<uint64_t>(length))) return BASE_ENOMEM;
    auto *copy = static_cast<uint8_t *>(base_malloc(length));
    if (copy == nullptr) return BASE_ENOMEM;
    std::memcpy(copy, bytes, static_cast<size_t>(length));
    return insert_bytes(record, h, key, XDATA_BUFFER, static_cast<uint32_t>(length), copy,
                        BASE_ENOMEM);
}
