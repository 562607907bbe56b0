// Nested record insertion: the record stores a deep copy of the caller's
// record, marked nested so that the handle base_xdata_get_subxdata gives out
// is read-only.
#include <cstdint>

#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "record.h"

extern "C" MOKADU_API int base_xdata_insert_subxdata(xdata *record, int key, xdata *child) {
    xdata_header *header = xdata_writable(record);
    if (header == nullptr || !xdata_key_ok(key) || xdata_valid(child) == nullptr) return BASE_EINVAL;
    // The copy takes the child's header lock while the record's is held.
    if (child == record) return BASE_EINVAL;

    xdata_lock hold(header);
    xdata_item *fresh = static_cast<xdata_item *>(base_malloc(sizeof(xdata_item)));
    if (fresh == nullptr) return BASE_EINVAL;
    fresh->key = static_cast<uint8_t>(key);
    fresh->type = XDATA_SUBXDATA;
    fresh->child = nullptr;
    fresh->data = nullptr;

    xdata_item *existing = static_cast<xdata_item *>(avl_find(record, fresh));
    if (existing != nullptr && (existing->type & XDATA_TYPE_MASK) != XDATA_SUBXDATA) {
        base_free(&fresh);
        return BASE_EINVAL;
    }

    // Lock order: record header, child header, child tree (inside the clone).
    xdata *copy = base_xdata_clone(child);
    if (copy == nullptr) {
        base_free(&fresh);
        return BASE_ENOMEM;
    }
    // The copy is ours alone, so its depth is read without its lock. A record
    // that is writable is never nested itself, so the copy's depth plus one is
    // the depth the record would have at that key.
    if (xdata_depth(copy) >= XDATA_MAX_DEPTH) {
        _base_xdata_destroy(&copy);
        base_free(&fresh);
        return BASE_EINVAL;
    }
    // The record's total must stay a signed 32-bit length.
    const int64_t old_size = existing != nullptr ? xdata_item_size(existing) : 0;
    const int64_t grown = static_cast<int64_t>(header->total) - old_size +
                          xdata_header_of(copy)->total + 2;
    if (grown > INT32_MAX) {
        _base_xdata_destroy(&copy);
        base_free(&fresh);
        return BASE_ENOMEM;
    }
    xdata_header_of(copy)->nested = 1;

    if (existing == nullptr) {
        fresh->child = copy;
        void **slot = avl_probe(record, fresh);
        if (slot == nullptr) {
            // No tree node: the record stays as it was.
            xdata_item_release(fresh, nullptr);
            return BASE_ENOMEM;
        }
        header->total += xdata_item_size(fresh);
        return BASE_OK;
    }

    // Replace in place: the existing item takes the copy, and the fresh item,
    // handed the old child, releases it through the one item release.
    header->total -= xdata_item_size(existing);
    fresh->child = existing->child;
    existing->child = copy;
    header->total += xdata_item_size(existing);
    xdata_item_release(fresh, nullptr);
    return BASE_OK;
}
