// Deep copy of a record (base_xdata_clone, xdata_copy_item) and removal of
// one item (base_xdata_delete).

#include <cstdint>
#include <cstring>

#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"

namespace {

xdata *clone_record(xdata *source, uint8_t nested);

// Releases an item copy that avl_copy_checked produced before a later copy
// failed; the copies were never counted in any header.
void release_copy(void *item, void * /*param*/) { xdata_item_release(item, nullptr); }

// avl_copy_func: a new item owning copies of everything the source item
// owns, or null with nothing left allocated. The parameter is ignored.
void *xdata_copy_item(void *data, void * /*param*/) {
    const xdata_item *from = static_cast<const xdata_item *>(data);
    if (from == nullptr) return nullptr;
    xdata_item *copy = static_cast<xdata_item *>(base_malloc(sizeof(xdata_item)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, from, sizeof *copy);
    copy->in_node = 0; // a block of its own, whatever the original's

    switch (from->type & XDATA_TYPE_MASK) {
    case XDATA_STR:
    case XDATA_BUFFER: {
        // A string copy keeps one zero byte behind its length, as the
        // decoder does, because a decoded string may hold none within it.
        // A decoded item may have length 0: it gets a one-byte zero block.
        const bool is_str = (from->type & XDATA_TYPE_MASK) == XDATA_STR;
        const int64_t block = static_cast<int64_t>(from->length) + (is_str ? 1 : 0);
        uint8_t *bytes = nullptr;
        if (block <= INT32_MAX)
            bytes = static_cast<uint8_t *>(base_malloc(static_cast<int32_t>(block > 0 ? block : 1)));
        if (bytes == nullptr) {
            base_free(&copy);
            return nullptr;
        }
        if (from->length > 0) std::memcpy(bytes, from->data, from->length);
        if (is_str || from->length == 0) bytes[from->length] = 0;
        copy->data = bytes;
        break;
    }
    case XDATA_SUBXDATA:
        // The copy's child sits inside the copy's item: it is nested there.
        copy->child = clone_record(from->child, 1);
        if (copy->child == nullptr) {
            base_free(&copy);
            return nullptr;
        }
        break;
    default:
        break;
    }
    return copy;
}

// Clones source into a record whose header carries the given nested flag.
// Lock order: source header, source tree (inside the copy), then each nested
// source's locks as its clone is made. The new record is reached by nobody
// else and is not locked.
xdata *clone_record(xdata *source, uint8_t nested) {
    xdata_header *from = xdata_valid(source);
    if (from == nullptr) return nullptr;

    xdata_header *header = static_cast<xdata_header *>(base_malloc(sizeof(xdata_header)));
    if (header == nullptr) return nullptr;
    header->magic = XDATA_MAGIC;
    header->total = XDATA_HEADER_SIZE;
    header->nested = nested;
    base_lock_init(&header->lock);

    xdata *copy = nullptr;
    {
        base_guard hold(&from->lock);
        copy = avl_copy_checked(source, xdata_copy_item, release_copy);
        if (copy != nullptr) {
            header->total = from->total;
            copy->param = header;
        }
    }
    if (copy == nullptr) {
        base_lock_destroy(&header->lock);
        header->magic = 0;
        base_free(&header);
    }
    return copy;
}

} // namespace

extern "C" MOKADU_API xdata *base_xdata_clone(xdata *source) {
    // A clone is an ordinary record, also when source is a borrowed nested one.
    return clone_record(source, 0);
}

extern "C" MOKADU_API int base_xdata_delete(xdata *record, uint8_t key) {
    xdata_header *header = xdata_writable(record);
    if (header == nullptr) return BASE_EINVAL;

    xdata_item probe{};
    probe.key = key;
    base_guard hold(&header->lock);
    // The item is released before its node, whose block it may share.
    if (avl_delete_release(record, &probe, xdata_item_release) == nullptr) return BASE_ENOTFOUND;
    return BASE_OK;
}
