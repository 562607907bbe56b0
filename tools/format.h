// The xdata tool's view of the serialized form: the library's in-place
// reader checks the bytes (accepting exactly what base_xdata_recover_len
// accepts) and names the first problem and its byte offset; and the
// conversions between the bytes and their JSON form.
#ifndef MOKADU_TOOLS_FORMAT_H
#define MOKADU_TOOLS_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xdata_tool {

using json = nlohmann::ordered_json;

struct Problem {
    size_t offset;    // byte of the input where the problem lies
    std::string what; // base_xdata_fault_text of the reader's reason
};

struct Summary {
    size_t extent;   // bytes of the record proper (8 for a declared total of 8 or less)
    size_t items;    // top-level items
    size_t trailing; // bytes after the record, which the reader ignores
};

// Checks bytes with the library's reader. The first problem, or nothing
// (and the summary filled) when it accepts them.
std::optional<Problem> scan(const uint8_t *bytes, size_t length, Summary *summary = nullptr);

// The JSON form of bytes that scan accepts; throws std::runtime_error when
// it does not.
json to_json(const uint8_t *bytes, size_t length);

// A problem in a JSON document: where (a JSON pointer) and what.
struct JsonError : std::runtime_error {
    JsonError(std::string where, const std::string &what)
        : std::runtime_error(what), path(std::move(where)) {}
    std::string path;
};

// Parses JSON text, refusing a repeated member name in any object.
// Throws JsonError (path empty) for text that is not JSON.
json parse_json(const char *text, size_t length);

// The bytes that a JSON form describes; throws JsonError.
std::vector<uint8_t> from_json(const json &doc);

// A member name as one token of a JSON pointer (~ and / escaped).
std::string pointer_token(const std::string &name);

std::string base64_encode(const uint8_t *bytes, size_t length);
// False for text that is not padded base64.
bool base64_decode(const std::string &text, std::vector<uint8_t> *out);

} // namespace xdata_tool

#endif
