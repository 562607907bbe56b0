// libFuzzer target for the xdata tool's JSON reader, the path of
// `xdata pack`. Beyond surviving any text: the reader refuses only with
// JsonError; bytes it makes are accepted by the library's bounded reader;
// and their JSON form turns back into the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format.h"
#include "mokadu/xdata.h"
#include "balanced.h"

namespace {

[[noreturn]] void property_broken() { std::abort(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::balanced_blocks balanced;
    using namespace xdata_tool;
    std::vector<uint8_t> bytes;
    try {
        bytes = from_json(parse_json(reinterpret_cast<const char *>(data), size));
    } catch (const JsonError &) {
        return 0; // any other exception escapes and ends the run
    }

    xdata *record = base_xdata_recover_len(bytes.data(), bytes.size());
    if (record == nullptr) property_broken();
    _base_xdata_destroy(&record);
    if (scan(bytes.data(), bytes.size())) property_broken();

    if (from_json(to_json(bytes.data(), bytes.size())) != bytes) property_broken();
    return 0;
}
