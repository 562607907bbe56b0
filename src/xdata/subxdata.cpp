// Nested record insertion: the record stores a deep copy of the caller's
// record, marked nested so that the handle base_xdata_get_subxdata gives out
// is read-only.
//
// The copy is made before the record's header lock is taken, under the
// child's locks alone, so that this call never holds two records' locks at
// once: a patch (source, then destination) beside a nesting of the same two
// records cannot wait on it, whatever their direction.
#include <cstdint>

#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"

namespace {

xdata_item *find_key(xdata *record, xdata_item *probe) {
    return static_cast<xdata_item *>(avl_find(record, probe));
}

bool holds_other_kind(const xdata_item *existing) {
    return existing != nullptr && (existing->type & XDATA_TYPE_MASK) != XDATA_SUBXDATA;
}

} // namespace

extern "C" MOKADU_API int base_xdata_insert_subxdata(xdata *record, int key, xdata *child) {
    xdata_header *header = xdata_writable(record);
    if (header == nullptr || !xdata_key_ok(key) || xdata_valid(child) == nullptr) return BASE_EINVAL;
    if (child == record) return BASE_EINVAL;

    xdata_item *fresh = static_cast<xdata_item *>(base_malloc(sizeof(xdata_item)));
    if (fresh == nullptr) return BASE_EINVAL;
    fresh->key = static_cast<uint8_t>(key);
    fresh->type = XDATA_SUBXDATA;
    fresh->in_node = 0;
    fresh->child = nullptr;
    fresh->data = nullptr;

    // A key of another kind is refused without copying the child. The answer
    // is taken again below, under the same lock as the insertion.
    {
        base_guard hold(&header->lock);
        if (holds_other_kind(find_key(record, fresh))) {
            base_free(&fresh);
            return BASE_EINVAL;
        }
    }

    // Only the child's locks are held here.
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

    // Whatever is left to release (a refused copy, the fresh item, a replaced
    // child) is released after the record's lock, which then holds no other.
    int rc = BASE_OK;
    xdata_item *discard = fresh;
    {
        base_guard hold(&header->lock);
        xdata_item *existing = find_key(record, fresh);
        const int64_t old_size = existing != nullptr ? xdata_item_size(existing) : 0;
        const int64_t grown = static_cast<int64_t>(header->total) - old_size +
                              xdata_header_of(copy)->total + 2;
        if (holds_other_kind(existing)) {
            rc = BASE_EINVAL; // changed since the first look
        } else if (!xdata_total_allowed(grown)) {
            rc = BASE_ENOMEM;
        } else if (existing == nullptr) {
            xdata_header_of(copy)->nested = 1;
            fresh->child = copy;
            copy = nullptr;
            if (avl_probe(record, fresh) == nullptr) {
                rc = BASE_ENOMEM; // no tree node: the record stays as it was
            } else {
                header->total += xdata_item_size(fresh);
                discard = nullptr;
            }
        } else {
            // Replace in place: the existing item takes the copy, and the
            // fresh item, handed the old child, releases it below.
            xdata_header_of(copy)->nested = 1;
            header->total -= xdata_item_size(existing);
            fresh->child = existing->child;
            existing->child = copy;
            copy = nullptr;
            header->total += xdata_item_size(existing);
        }
    }
    if (discard != nullptr) xdata_item_release(discard, nullptr);
    if (copy != nullptr) _base_xdata_destroy(&copy);
    return rc;
}
