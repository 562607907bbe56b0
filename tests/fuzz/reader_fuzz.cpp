// libFuzzer target for recover's build pass. Recover and the in-place reader
// both stand on the one check; this holds the record that recover_len builds
// from the checked bytes to what the reader decodes from them: recover_len
// succeeds exactly when the reader opens, and the record holds the reader's
// items, kinds, type bytes, values and bytes, nested records included; find
// agrees with the walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "balanced.h"

namespace {

[[noreturn]] void property_broken() { std::abort(); }

// The record's item under key, or null.
const xdata_item *item_of(xdata *record, uint8_t key) {
    xdata_item probe{};
    probe.key = key;
    return static_cast<const xdata_item *>(avl_find(record, &probe));
}

void same(const xdata_reader &start, xdata *record) {
    xdata_reader r = start;
    xdata_entry e;
    int items = 0;
    while (base_xdata_reader_next(&r, &e) == BASE_OK) {
        ++items;
        const xdata_item *item = item_of(record, e.key);
        if (item == nullptr || item->type != e.type_byte || e.type != (item->type & XDATA_TYPE_MASK))
            property_broken();
        switch (e.type) {
        case XDATA_INT8:
        case XDATA_INT16:
            if (e.value != item->value || e.data != nullptr || e.length != 0) property_broken();
            break;
        case XDATA_INT32:
        case XDATA_TIME:
            if (e.value != static_cast<int32_t>(item->value)) property_broken();
            break;
        case XDATA_STR:
        case XDATA_BUFFER:
            if (e.length != item->length || (e.length > 0 && std::memcmp(e.data, item->data, e.length) != 0))
                property_broken();
            break;
        case XDATA_SUBXDATA: {
            if (e.length != static_cast<uint32_t>(xdata_header_of(item->child)->total)) property_broken();
            xdata_reader child;
            if (base_xdata_reader_nested(&e, &child) != BASE_OK) property_broken();
            same(child, item->child);
            break;
        }
        default:
            property_broken();
        }
        xdata_entry found;
        if (base_xdata_reader_find(&start, e.key, &found) != BASE_OK || found.data != e.data ||
            found.value != e.value || found.type_byte != e.type_byte || found.length != e.length)
            property_broken();
    }
    if (items != avl_count(record)) property_broken();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::balanced_blocks balanced;
    static const uint8_t none = 0;
    xdata_reader reader;
    xdata_fault fault{0, 0};
    const int rc = base_xdata_reader_open(&reader, size > 0 ? data : &none, size, &fault);
    xdata *record = base_xdata_recover_len(data, size);
    if (record == nullptr) {
        if (rc == BASE_OK) property_broken();
        if (fault.offset > size || fault.reason < XDATA_FAULT_HEADER || fault.reason > XDATA_FAULT_DEPTH)
            property_broken();
        return 0;
    }
    if (rc != BASE_OK) property_broken();
    same(reader, record);
    _base_xdata_destroy(&record);
    return 0;
}
