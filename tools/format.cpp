// The JSON form of serialized records, read through the library's in-place
// reader, which also decides acceptance and names the first fault.
//
// The JSON form keeps everything that decides the bytes, so bytes -> JSON ->
// bytes is the identity for every input the reader accepts: items in input
// order, key 0, type bytes that differ from the default for their kind and
// length ("type"), strings that are not NUL-terminated UTF-8 (base64 form),
// a declared total of 8 or less other than 8 ("#total"), and bytes after the
// record ("#trailing").
#include "format.h"

#include <cstdarg>
#include <cstdio>
#include <set>

#include "mokadu/xdata.h"
#include "xdata/wire.h"

namespace xdata_tool {
namespace {

using xdata_wire::field_width;
using xdata_wire::load32;
using xdata_wire::width_code;

// Indexed by the XDATA_* type code, so the order must follow those constants. No kind has code 0,
// and write_item starts its search at 1 so that it never compares a name with the null entry.
const char *const kKinds[] = {nullptr, "int8", "int16", "int32", "time", "str", "buffer", "xdata"};

// Cuts its result to 255 characters, so callers format only numbers and short fixed words with it
// and append text of unknown length, such as member names, by string concatenation.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF),
// the text a JSON string can carry.
bool utf8_valid(const uint8_t *s, size_t n) {
    // The lead byte gives the number of continuation bytes and the first bits of cp. Each
    // continuation byte then adds six bits, and the finished code point is checked against the
    // range its length allows.
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        size_t more;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        // 0xC0 and 0xC1 could only begin overlong two-byte forms. Leaving them out makes 0xC2
        // 0x80, which is U+0080, the smallest two-byte sequence, so the range check below needs no
        // case for more == 1.
        if (c >= 0xC2 && c <= 0xDF) { more = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { more = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { more = 3; cp = c & 0x07; }
        else return false;
        // A sequence takes more + 1 bytes, so a lead byte at the very end (n - i == 1, more == 1)
        // is refused here, before the loop could read past the input.
        if (n - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Examples of what is refused: E0 80 80 gives 0, which is overlong; ED A0 80 gives 0xD800,
        // a surrogate; F4 90 80 80 gives 0x110000, past the last code point.
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

// A str becomes a plain JSON string only when dropping its final NUL loses nothing, because
// write_item puts exactly one NUL back. NULs further in count as valid UTF-8 and stay in the
// string. A str of length 0 has no terminator and so takes the base64 form, while a lone NUL
// becomes "".
json data_json(int code, const uint8_t *p, size_t n) {
    if (code == XDATA_STR && n >= 1 && p[n - 1] == 0 && utf8_valid(p, n - 1))
        return std::string(reinterpret_cast<const char *>(p), n - 1);
    std::string b64 = base64_encode(p, n);
    // The object wrapper tells these raw bytes from a plain string, to which write_item would add
    // a NUL. A buffer has no second form, so its base64 stands bare.
    if (code == XDATA_STR) return json::object({{"base64", b64}});
    return b64;
}

// The JSON form of the items a reader gives, in stored order. For an empty
// record the declared total comes from its own header bytes: a total of 8
// or less other than 8 reads as empty, and the form keeps it.
json record_json(xdata_reader r, const uint8_t *record) {
    json out = json::object();
    const auto declared = static_cast<int32_t>(load32(record + 4));
    // A total of exactly 8 is what write_record computes for an empty record, so it needs no
    // member. The value is taken as signed, so a negative total is kept as a negative number.
    if (declared < XDATA_HEADER_SIZE) out["#total"] = declared;
    xdata_entry e;
    while (base_xdata_reader_next(&r, &e) == BASE_OK) {
        // The type byte write_item would choose by itself: the bare kind, with the width code for
        // the length added for str and buffer. Both sides must compute it alike, or a differing
        // stored byte would be lost on the way back.
        uint8_t default_type = e.type;
        json value;
        switch (e.type) {
        case XDATA_INT8:
        // The two short kinds are shown unsigned and the two 32-bit kinds signed, so a stored
        // 0xFFFFFFFF in an int32 reads as -1. The ranges write_item accepts match this.
        case XDATA_INT16: value = static_cast<uint32_t>(e.value); break;
        case XDATA_INT32:
        case XDATA_TIME: value = static_cast<int32_t>(e.value); break;
        case XDATA_STR:
        case XDATA_BUFFER:
            value = data_json(e.type, static_cast<const uint8_t *>(e.data), e.length);
            default_type = static_cast<uint8_t>(e.type | width_code(e.length));
            break;
        default: { // XDATA_SUBXDATA
            xdata_reader child;
            base_xdata_reader_nested(&e, &child);
            // The item's data begins with the nested record's own header, so the recursive call
            // can keep that record's declared total too.
            value = record_json(child, static_cast<const uint8_t *>(e.data));
            break;
        }
        }
        json item = json::object();
        item[kKinds[e.type]] = std::move(value);
        if (e.type_byte != default_type) item["type"] = e.type_byte; // the writer repeats the stored byte
        // The order of items survives because json is ordered_json, which appends new members; a
        // sorted object would put "10" before "2". The plain decimal name is the one spelling
        // key_of accepts.
        out[std::to_string(e.key)] = std::move(item);
    }
    return out;
}

// Opens a reader over the input; the problem when the library refuses it.
std::optional<Problem> open(const uint8_t *bytes, size_t length, xdata_reader *r) {
    static const uint8_t none = 0; // an empty input may come without an address
    xdata_fault fault{0, 0};
    if (base_xdata_reader_open(r, bytes != nullptr ? bytes : &none, length, &fault) == BASE_OK) return std::nullopt;
    return Problem{fault.offset, base_xdata_fault_text(fault.reason)};
}

} // namespace

std::optional<Problem> scan(const uint8_t *bytes, size_t length, Summary *summary) {
    xdata_reader r;
    if (std::optional<Problem> p = open(bytes, length, &r)) return p;
    if (summary != nullptr) {
        size_t items = 0;
        xdata_entry e;
        while (base_xdata_reader_next(&r, &e) == BASE_OK) ++items;
        // Asked only after open has accepted the bytes: record_extent is given no length, and the
        // subtraction below relies on the record fitting the input.
        const size_t used = xdata_wire::record_extent(bytes);
        *summary = {used, items, length - used};
    }
    return std::nullopt;
}

json to_json(const uint8_t *bytes, size_t length) {
    xdata_reader r;
    if (std::optional<Problem> p = open(bytes, length, &r))
        throw std::runtime_error(fmt("byte %zu: ", p->offset) + p->what);
    json doc = record_json(r, bytes);
    const size_t used = xdata_wire::record_extent(bytes);
    // Key members are all digits, so the # names cannot collide with them. from_json appends these
    // bytes after the finished record, outside its total.
    if (used < length) doc["#trailing"] = base64_encode(bytes + used, length - used);
    return doc;
}

// ---- base64 (RFC 4648, padded) ----

namespace {
// base64_decode inverts this table by character ranges instead of a lookup, so the two must change
// together.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(const uint8_t *p, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; n - i >= 3; i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top: "Man" is
        // 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One byte left gives two characters and two pads: 0x4D becomes "TQ==". Two bytes left give
    // three characters and one pad. The missing low bits are zero.
    if (n - i == 1) {
        uint32_t v = uint32_t{p[i]} << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (n - i == 2) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

bool base64_decode(const std::string &text, std::vector<uint8_t> *out) {
    // Empty text passes this test and decodes to no bytes, which is how an empty buffer is
    // written.
    if (text.size() % 4 != 0) return false;
    out->clear();
    out->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        // Counts the '=' signs, which are accepted only in the last two places of the final group.
        // Each adds six zero bits so that v still lines up: "TQ==" gives 0x4D0000 with pad 2, and
        // only the first byte is stored.
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int d;
            if (c >= 'A' && c <= 'Z') d = c - 'A';
            else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
            else if (c >= '0' && c <= '9') d = c - '0' + 52;
            else if (c == '+') d = 62;
            else if (c == '/') d = 63;
            else if (c == '=' && i + 4 == text.size() && k >= 2 && (k == 3 || text[i + 3] == '=')) { d = 0; ++pad; }
            else return false;
            if (pad > 0 && c != '=') return false;
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out->push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out->push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// ---- JSON text ----

namespace {
// Carries the repeated name out of the parser callback. It is not a json::exception, so parse_json
// can catch it apart from syntax errors.
struct Repeated {
    std::string name;
};
} // namespace

json parse_json(const char *text, size_t length) {
    // The DOM keeps only the last of repeated names; refuse them instead.
    std::vector<std::set<std::string>> names;
    // Keeps one set of names per open object, with the innermost on top, so the same name may
    // appear again in a nested or sibling object but not twice in one.
    auto watch = [&names](int, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::object_start) names.emplace_back();
        else if (event == json::parse_event_t::object_end) names.pop_back();
        else if (event == json::parse_event_t::key && !names.back().insert(parsed.get<std::string>()).second)
            throw Repeated{parsed.get<std::string>()};
        // False would make the parser drop the value from the document.
        return true;
    };
    try {
        return json::parse(text, text + length, watch);
    } catch (const Repeated &r) {
        throw JsonError("", "member \"" + r.name + "\" repeated in one object");
    } catch (const json::exception &e) {
        // The parser quotes what it last read: keep the message printable.
        std::string what;
        for (unsigned char c : std::string(e.what())) {
            if (c >= 0x20 && c < 0x7F) what += static_cast<char>(c);
            else what += fmt("\\x%02x", c);
        }
        // The library's messages begin with a bracketed identifier; only the text after it is
        // kept, or the whole message when there is none.
        size_t close = what.find("] ");
        throw JsonError("", close == std::string::npos ? what : what.substr(close + 2));
    }
}

// ---- JSON -> bytes ----

namespace {

int64_t integer(const json &v, const std::string &path, int64_t lo, int64_t hi) {
    if (!v.is_number_integer()) throw JsonError(path, "not an integer");
    int64_t n;
    // Compared as unsigned before the cast, since 18446744073709551615 would otherwise turn into
    // -1. This needs hi to be non-negative, which it is in every call here; a value below lo is
    // caught further down.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) throw JsonError(path, fmt("%llu out of range %lld..%lld",
                                                                     static_cast<unsigned long long>(u),
                                                                     static_cast<long long>(lo),
                                                                     static_cast<long long>(hi)));
        n = static_cast<int64_t>(u);
    } else {
        n = v.get<int64_t>();
    }
    if (n < lo || n > hi)
        throw JsonError(path, fmt("%lld out of range %lld..%lld", static_cast<long long>(n),
                                  static_cast<long long>(lo), static_cast<long long>(hi)));
    return n;
}

// A key member name: "0".."255" in plain decimal, so one key has one name.
int key_of(const std::string &name) {
    // Refusing leading zeros matters beyond style: "7" and "07" are different names to
    // parse_json's repeat check, yet both would write key 7. The limit of three characters also
    // keeps k at 999 or less.
    if (name.empty() || name.size() > 3 || (name.size() > 1 && name[0] == '0')) return -1;
    int k = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return -1;
        k = k * 10 + (c - '0');
    }
    return k <= 255 ? k : -1;
}

// Declared early because write_item and write_record call each other. Both append to out; path is
// the JSON pointer used in errors, and level is 1 for the outermost record.
void write_record(const json &doc, const std::string &path, int level, std::vector<uint8_t> &out);

void write_item(const json &item, int key, const std::string &path, int level, std::vector<uint8_t> &out) {
    if (!item.is_object()) throw JsonError(path, "an item must be an object such as {\"int8\": 5}");
    int code = 0;
    const json *value_json = nullptr;
    // "type" may stand before or after the kind, so it is only remembered here and checked once
    // the kind and the data length are known.
    const json *type = nullptr;
    for (auto &m : item.items()) {
        if (m.key() == "type") {
            type = &m.value();
            continue;
        }
        int c = 0;
        for (int k = 1; k <= XDATA_SUBXDATA; ++k)
            if (m.key() == kKinds[k]) c = k;
        if (c == 0) throw JsonError(path + "/" + pointer_token(m.key()), "unknown kind \"" + m.key() + "\"");
        if (code != 0) throw JsonError(path, "an item holds one kind, not two");
        code = c;
        value_json = &m.value();
    }
    if (code == 0) throw JsonError(path, "an item needs a kind (int8, int16, int32, time, str, buffer, xdata)");
    std::string vpath = path + "/" + kKinds[code];

    std::vector<uint8_t> data;
    switch (code) {
    case XDATA_STR:
        if (value_json->is_string()) {
            const std::string &s = value_json->get_ref<const std::string &>();
            data.assign(s.begin(), s.end());
            // Restores the NUL that data_json dropped, so "hi" is stored with length 3. The base64
            // form below gets no such addition, as it already holds the exact bytes.
            data.push_back(0);
        } else if (value_json->is_object() && value_json->size() == 1 && value_json->contains("base64") &&
                   (*value_json)["base64"].is_string()) {
            if (!base64_decode((*value_json)["base64"].get<std::string>(), &data))
                throw JsonError(vpath + "/base64", "not padded base64");
        } else {
            throw JsonError(vpath, "a str is a JSON string or {\"base64\": \"...\"}");
        }
        break;
    case XDATA_BUFFER:
        if (!value_json->is_string() || !base64_decode(value_json->get<std::string>(), &data))
            throw JsonError(vpath, "a buffer is a padded base64 string");
        break;
    default:
        break;
    }

    uint8_t type_byte = static_cast<uint8_t>(code);
    if (code == XDATA_STR || code == XDATA_BUFFER) type_byte |= width_code(data.size());
    if (type != nullptr) {
        type_byte = static_cast<uint8_t>(integer(*type, path + "/type", 0, 255));
        // The kind bits must agree with the member name, because the name decides how the value is
        // encoded while the type byte is what a reader will go by.
        if ((type_byte & XDATA_TYPE_MASK) != code)
            throw JsonError(path + "/type", fmt("type byte 0x%02x is not of kind %s", type_byte, kKinds[code]));
        if (code == XDATA_STR || code == XDATA_BUFFER) {
            uint8_t width = type_byte & XDATA_WIDTH_MASK;
            if (field_width(width) == 0)
                throw JsonError(path + "/type", fmt("bad width code 0x%02x", width));
            // A field wider than the length needs is allowed, which lets an unusual stored width
            // survive the round trip. A narrower one could not hold the length.
            if (field_width(width_code(data.size())) > field_width(width))
                throw JsonError(path + "/type", fmt("width code 0x%02x cannot hold a length of %zu", width,
                                                    data.size()));
        }
    }

    // The value, or a str's or buffer's length; then the item through the
    // library's item encoder.
    uint32_t value = 0;
    switch (code) {
    case XDATA_INT8: value = static_cast<uint32_t>(integer(*value_json, vpath, 0, 0xFF)); break;
    case XDATA_INT16: value = static_cast<uint32_t>(integer(*value_json, vpath, 0, 0xFFFF)); break;
    case XDATA_INT32:
    case XDATA_TIME:
        // The casts keep the bit pattern, so -1 is stored as 0xFFFFFFFF and record_json reads it
        // back as -1.
        value = static_cast<uint32_t>(static_cast<int32_t>(integer(*value_json, vpath, INT32_MIN, INT32_MAX)));
        break;
    case XDATA_STR:
    case XDATA_BUFFER:
        if (data.size() > 0xFFFFFFFFu) throw JsonError(vpath, "longer than a length field can hold");
        value = static_cast<uint32_t>(data.size());
        break;
    case XDATA_SUBXDATA:
        // A nested record follows its key and type byte directly, with no length field between,
        // since its own header carries the total. It returns here because put_item below is for
        // the other kinds.
        out.push_back(static_cast<uint8_t>(key));
        out.push_back(type_byte);
        write_record(*value_json, vpath, level + 1, out);
        return;
    }
    // Kept as an offset because resize may move the buffer; pointers into it are taken only
    // afterwards.
    const size_t at = out.size();
    out.resize(at + xdata_wire::item_size(type_byte, value));
    xdata_wire::put_item(out.data() + at, out.data() + out.size(), static_cast<uint8_t>(key), type_byte,
                         xdata_wire::field_of(type_byte), value, data.data());
}

void write_record(const json &doc, const std::string &path, int level, std::vector<uint8_t> &out) {
    if (!doc.is_object()) throw JsonError(path, "a record must be a JSON object of keys");
    // Checked before any member is visited, so this also bounds the recursion through write_item.
    if (level > XDATA_MAX_DEPTH)
        throw JsonError(path, fmt("nested records deeper than %d levels", XDATA_MAX_DEPTH));
    // The header's place is reserved first and filled last, since the total is known only after
    // the items are written. start is an offset because out may be reallocated many times in
    // between.
    size_t start = out.size();
    out.resize(start + XDATA_HEADER_SIZE);
    const json *declared = nullptr;
    bool items = false;
    for (auto &m : doc.items()) {
        std::string mpath = path + "/" + pointer_token(m.key());
        if (m.key() == "#total") {
            declared = &m.value();
            continue;
        }
        if (m.key() == "#trailing") {
            if (level != 1) throw JsonError(mpath, "only the outermost record has trailing bytes");
            continue;
        }
        int key = key_of(m.key());
        if (key < 0) throw JsonError(mpath, "a member name is a key 0..255 in decimal, \"#total\" or \"#trailing\"");
        write_item(m.value(), key, mpath, level, out);
        items = true;
    }
    // Counts this record's header and items, nested records included, but nothing before start. An
    // empty record gives 8.
    size_t total = out.size() - start;
    if (total > static_cast<size_t>(INT32_MAX)) throw JsonError(path, "record longer than 2147483647 bytes");
    uint32_t stored = static_cast<uint32_t>(total);
    if (declared != nullptr) {
        // A declared total of 8 or less reads as an empty record.
        int64_t d = integer(*declared, path + "/#total", INT32_MIN, XDATA_HEADER_SIZE);
        // Tested after the loop because "#total" may come before the items. With a total of 8 or
        // less the record reads as empty, so any items would be hidden.
        if (items) throw JsonError(path + "/#total", "only an empty record declares its own total");
        // Only the stored number changes: {"#total": 3} still produces a full 8-byte header.
        stored = static_cast<uint32_t>(static_cast<int32_t>(d));
    }
    xdata_wire::put_header(out.data() + start, stored);
}

} // namespace

std::vector<uint8_t> from_json(const json &doc) {
    std::vector<uint8_t> out;
    // Runs first so that the header's total is settled before the trailing bytes are added, and so
    // that a document that is not an object has already been refused.
    write_record(doc, "", 1, out);
    if (doc.is_object() && doc.contains("#trailing")) {
        std::vector<uint8_t> tail;
        const json &t = doc["#trailing"];
        if (!t.is_string() || !base64_decode(t.get<std::string>(), &tail))
            throw JsonError("/#trailing", "not a padded base64 string");
        out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
}

std::string pointer_token(const std::string &name) {
    std::string t;
    // Goes character by character, so the '~' of an escape is not escaped again: "a/b~c" becomes
    // "a~1b~0c".
    for (char c : name) {
        if (c == '~') t += "~0";
        else if (c == '/') t += "~1";
        else t += c;
    }
    return t;
}

} // namespace xdata_tool
