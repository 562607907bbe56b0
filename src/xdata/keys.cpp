// What a record holds, without reading its items one by one: the number of
// items, the serialized length it keeps, and its keys in ascending order.
// Each answer is taken under the record's header lock, so it is one moment's.
#include "xdata/record.h"

namespace {

struct key_list {
    uint8_t *keys;
    int count;
};

// avl_node_func over the record's items in key order. Key 0 (stored only by
// the reader) is left out, so that at most 255 keys are written.
void collect_key(void *item, void *param) {
    auto *list = static_cast<key_list *>(param);
    const uint8_t key = static_cast<const xdata_item *>(item)->key;
    if (key != 0 && list->count < 255) list->keys[list->count++] = key;
}

} // namespace

extern "C" MOKADU_API int base_xdata_count(xdata *record) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr) return BASE_EINVAL;
    base_guard lock(&h->lock);
    return avl_count(record);
}

extern "C" MOKADU_API int base_xdata_length(xdata *record, uint32_t *total) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || total == nullptr) return BASE_EINVAL;
    base_guard lock(&h->lock);
    *total = static_cast<uint32_t>(h->total);
    return BASE_OK;
}

extern "C" MOKADU_API int base_xdata_keys(xdata *record, uint8_t keys[255]) {
    xdata_header *h = xdata_valid(record);
    if (h == nullptr || keys == nullptr) return BASE_EINVAL;
    base_guard lock(&h->lock);
    key_list list{keys, 0};
    avl_walk(record, collect_key, &list);
    return list.count;
}
