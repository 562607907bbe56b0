// The getters: scalar reads with zero-extending widening, copy-out of
// strings and buffers into fresh caller blocks, borrowed pointers, and the
// type query. Each holds the header lock from lookup to delivery.
#include <cstring>

#include "xdata/record.h"

#include "mokadu/memory.h"

namespace {

// The item under key, or null. The caller holds the header lock.
const xdata_item *find_key(xdata *record, int key) {
    xdata_item probe{};
    probe.key = static_cast<uint8_t>(key);
    return static_cast<const xdata_item *>(avl_find(record, &probe));
}

int kind_of(const xdata_item *item) { return item->type & XDATA_TYPE_MASK; }

// Releases the caller's previous copy before it is overwritten, unless the
// variable still holds bytes that get_bufferp lent out of this very record
// (one variable reused for both calls): freeing those would pull the item's
// storage from under the record. Only a live block can be the record's, so
// the walk over the items runs only then. The caller holds the header lock.
template <typename T> void release_callers_block(const xdata *record, T **variable) {
    if (*variable != nullptr && base_test_mem(*variable) == BASE_OK &&
        !xdata_owns_block(record, *variable))
        base_free(variable);
    *variable = nullptr;
}

// Common body of the scalar getters: accepts the kinds from `narrowest` up
// to `kind` among the unsigned integers (or `kind` alone when narrowest is
// kind) and hands out the stored value through `deliver`.
template <typename Deliver>
int get_scalar(xdata *record, int key, const void *destination, int narrowest, int kind,
               Deliver deliver) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || !xdata_key_ok(key) || destination == nullptr) return BASE_EINVAL;
    base_guard lock(&h->lock);
    const xdata_item *item = find_key(record, key);
    if (item == nullptr) return BASE_ENOTFOUND;
    int k = kind_of(item);
    if (k < narrowest || k > kind) return BASE_EINVAL;
    deliver(item->value, k);
    return BASE_OK;
}

} // namespace

extern "C" MOKADU_API int base_xdata_get_int8(xdata *record, int key, uint8_t *value) {
    return get_scalar(record, key, value, XDATA_INT8, XDATA_INT8,
                      [&](uint32_t v, int) { *value = static_cast<uint8_t>(v); });
}

extern "C" MOKADU_API int base_xdata_get_int16(xdata *record, int key, uint16_t *value) {
    return get_scalar(record, key, value, XDATA_INT8, XDATA_INT16, [&](uint32_t v, int k) {
        *value = k == XDATA_INT8 ? static_cast<uint8_t>(v) : static_cast<uint16_t>(v);
    });
}

extern "C" MOKADU_API int base_xdata_get_int32(xdata *record, int key, int32_t *value) {
    return get_scalar(record, key, value, XDATA_INT8, XDATA_INT32, [&](uint32_t v, int k) {
        // Only the low bits of the narrow kinds carry the value.
        uint32_t bits = k == XDATA_INT8 ? (v & 0xFFu) : k == XDATA_INT16 ? (v & 0xFFFFu) : v;
        *value = static_cast<int32_t>(bits);
    });
}

extern "C" MOKADU_API int base_xdata_get_time(xdata *record, int key, time_t *value) {
    return get_scalar(record, key, value, XDATA_TIME, XDATA_TIME, [&](uint32_t v, int) {
        *value = static_cast<time_t>(static_cast<int32_t>(v));
    });
}

extern "C" MOKADU_API int base_xdata_get_str(xdata *record, int key, char **string) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || !xdata_key_ok(key) || string == nullptr) return BASE_EINVAL;
    base_guard lock(&h->lock);
    const xdata_item *item = find_key(record, key);
    if (item == nullptr || kind_of(item) != XDATA_STR) return BASE_EINVAL;
    release_callers_block(record, string);
    // A decoded string may hold no zero byte within its length: its copy
    // then gets one byte more for the terminator, so the text comes out whole.
    uint32_t length = item->length;
    const void *nul = length > 0 ? std::memchr(item->data, 0, length) : nullptr;
    uint32_t text = nul != nullptr
                        ? static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - item->data)
                        : length;
    int64_t block = nul != nullptr ? static_cast<int64_t>(length) : static_cast<int64_t>(length) + 1;
    // Length 0 (decoded input only) has no block to hand out.
    if (length == 0 || block > INT32_MAX) return BASE_ENOMEM;
    auto *copy = static_cast<char *>(base_malloc(static_cast<int32_t>(block)));
    if (copy == nullptr) return BASE_ENOMEM;
    std::memcpy(copy, item->data, text);
    copy[text] = '\0';
    *string = copy;
    return BASE_OK;
}

extern "C" MOKADU_API int base_xdata_get_buffer(xdata *record, int key, uint32_t *length,
                                                uint8_t **bytes) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || !xdata_key_ok(key) || length == nullptr || bytes == nullptr)
        return BASE_EINVAL;
    base_guard lock(&h->lock);
    const xdata_item *item = find_key(record, key);
    if (item == nullptr || (kind_of(item) != XDATA_STR && kind_of(item) != XDATA_BUFFER))
        return BASE_ENOTFOUND;
    *length = item->length;
    release_callers_block(record, bytes);
    if (item->length == 0 || item->length > INT32_MAX) return BASE_ENOMEM;
    auto *copy = static_cast<uint8_t *>(base_malloc(static_cast<int32_t>(item->length)));
    if (copy == nullptr) return BASE_ENOMEM;
    std::memcpy(copy, item->data, item->length);
    *bytes = copy;
    return BASE_OK;
}

extern "C" MOKADU_API const void *base_xdata_get_bufferp(xdata *record, int key,
                                                         uint32_t *length) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || !xdata_key_ok(key) || length == nullptr) return nullptr;
    base_guard lock(&h->lock);
    const xdata_item *item = find_key(record, key);
    if (item == nullptr || (kind_of(item) != XDATA_STR && kind_of(item) != XDATA_BUFFER))
        return nullptr;
    *length = item->length;
    return item->data;
}

extern "C" MOKADU_API xdata *base_xdata_get_subxdata(xdata *record, int key) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || !xdata_key_ok(key)) return nullptr;
    base_guard lock(&h->lock);
    const xdata_item *item = find_key(record, key);
    if (item == nullptr || kind_of(item) != XDATA_SUBXDATA) return nullptr;
    return item->child;
}

extern "C" MOKADU_API int base_xdata_gettype(xdata *record, int key) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || !xdata_key_ok(key)) return BASE_EINVAL;
    base_guard lock(&h->lock);
    const xdata_item *item = find_key(record, key);
    return item == nullptr ? BASE_ENOTFOUND : kind_of(item);
}
