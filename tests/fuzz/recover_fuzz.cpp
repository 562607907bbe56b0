// libFuzzer target for the bounded recover (the check, then the build pass).
// Beyond surviving any input, an accepted input must reach a fixed point
// through serialize: its record serializes to a string that reads back to a
// record serializing to the very same string.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "balanced.h"

namespace {

[[noreturn]] void property_broken() { std::abort(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::balanced_blocks balanced;
    xdata *record = base_xdata_recover_len(data, size);
    if (record == nullptr) return 0;

    uint32_t first_length = 0;
    void *first = base_xdata_serialize(record, &first_length);
    if (first == nullptr) property_broken();
    if (first_length != static_cast<uint32_t>(xdata_header_of(record)->total)) property_broken();
    // The record is never larger than the bytes it came from.
    if (first_length > size) property_broken();

    xdata *again = base_xdata_recover_len(first, first_length);
    if (again == nullptr) property_broken();
    uint32_t second_length = 0;
    void *second = base_xdata_serialize(again, &second_length);
    if (second == nullptr || second_length != first_length) property_broken();
    if (std::memcmp(first, second, first_length) != 0) property_broken();

    _base_xdata_destroy_flat(&second);
    _base_xdata_destroy_flat(&first);
    _base_xdata_destroy(&again);
    _base_xdata_destroy(&record);
    return 0;
}
