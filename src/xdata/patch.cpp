// Merge of one record into another through the insertions, item by item.
#include <cstdint>
#include <ctime>

#include "mokadu/xdata.h"
#include "xdata/record.h"

namespace {

// Offers one source item to the insertion of its kind on destination.
int merge_item(xdata *destination, const xdata_item *item) {
    const int key = item->key;
    switch (item->type & XDATA_TYPE_MASK) {
    case XDATA_INT8:
        return base_xdata_insert_int8(destination, key, static_cast<uint8_t>(item->value));
    case XDATA_INT16:
        return base_xdata_insert_int16(destination, key, static_cast<uint16_t>(item->value));
    case XDATA_INT32:
        return base_xdata_insert_int32(destination, key, static_cast<int32_t>(item->value));
    case XDATA_TIME:
        return base_xdata_insert_time(destination, key,
                                      static_cast<time_t>(static_cast<int32_t>(item->value)));
    case XDATA_STR:
        return base_xdata_insert_str(destination, key, reinterpret_cast<const char *>(item->data));
    case XDATA_BUFFER:
        // A decoded buffer may have length 0, which the insertion refuses.
        return base_xdata_insert_buffer(destination, key, static_cast<int>(item->length), item->data);
    case XDATA_SUBXDATA:
        return base_xdata_insert_subxdata(destination, key, item->child);
    default:
        return BASE_EINVAL;
    }
}

} // namespace

// Lock order: source header for the whole merge; source tree inside each
// traversal step only; each insertion then takes the destination's header
// and tree locks, and a nested source record's locks come last.
extern "C" MOKADU_API int base_xdata_patch(xdata *destination, xdata *source) {
    if (xdata_writable(destination) == nullptr) return BASE_EINVAL;
    xdata_header *from = xdata_valid(source);
    if (from == nullptr || destination == source) return BASE_EINVAL;

    int result = BASE_OK;
    base_guard hold(&from->lock);
    avl_traverser traverser{};
    while (void *data = avl_traverse(source, &traverser)) {
        const int code = merge_item(destination, static_cast<const xdata_item *>(data));
        if (code != BASE_OK) result = code;
    }
    return result;
}
