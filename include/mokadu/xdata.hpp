// libmokadu for C++17, records: mokadu::record (an xdata record, owned),
// mokadu::record_view (borrowed), mokadu::buffer (serialized bytes, owned),
// mokadu::byte_view, the in-place mokadu::reader and mokadu::writer, and
// records back to back: mokadu::frame and mokadu::stream.
#ifndef MOKADU_XDATA_HPP
#define MOKADU_XDATA_HPP

#include "base.hpp"
#if MOKADU_HPP_CXX17

#include "memory.hpp"
#include "xdata.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace mokadu {

// ---------------------------------------------------------------- bytes

// A non-owning view of bytes: pointer and length, from any contiguous
// container of byte-sized elements (std::vector<uint8_t>, std::string,
// std::string_view, std::array<char, N>, ...) or an explicit pair.
class byte_view {
public:
    byte_view() noexcept = default;
    byte_view(const void *data, std::size_t size) noexcept
        : data_(static_cast<const std::uint8_t *>(data)), size_(size) {}
    template <class C,
              class = std::enable_if_t<std::is_class_v<C> &&
                                       sizeof(*std::data(std::declval<const C &>())) == 1>>
    byte_view(const C &bytes) noexcept
        : byte_view(std::data(bytes), std::size(bytes)) {}

    const std::uint8_t *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t *begin() const noexcept { return data_; }
    const std::uint8_t *end() const noexcept { return data_ + size_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    const std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
};

// Owner of a serialized record from base_xdata_serialize; released with
// _base_xdata_destroy_flat.
class buffer {
public:
    buffer() noexcept = default;
    // Takes ownership of bytes from base_xdata_serialize.
    static buffer adopt(void *bytes, std::uint32_t size) noexcept {
        buffer b;
        b.data_ = bytes;
        b.size_ = bytes != nullptr ? size : 0;
        return b;
    }
    buffer(buffer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    buffer &operator=(buffer &&other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    ~buffer() { reset(); }

    const std::uint8_t *data() const noexcept { return static_cast<const std::uint8_t *>(data_); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    byte_view view() const noexcept { return byte_view(data_, size_); }
    std::vector<std::uint8_t> to_vector() const { return std::vector<std::uint8_t>(data(), data() + size_); }

    // Gives up ownership: the caller releases with _base_xdata_destroy_flat.
    void *release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }
    void reset() noexcept {
        _base_xdata_destroy_flat(&data_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    void *data_ = nullptr;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------- records

class record;
class record_view;

// One entry of items(): a key and the type code (XDATA_INT8..XDATA_SUBXDATA)
// of the item stored under it.
struct record_item {
    int key;
    int type;
};

namespace detail {

// The reading half of a record, shared by the owner and the borrowed view.
template <class Self> class record_reads {
public:
    // Type code (XDATA_INT8..XDATA_SUBXDATA) of the item under key.
    std::optional<int> type(int key, std::error_code &ec) const noexcept {
        int t = base_xdata_gettype(h(), key);
        if (t < 0) {
            set_code(ec, t);
            return std::nullopt;
        }
        ec.clear();
        return t;
    }
    std::optional<int> type(int key) const noexcept { return quiet(&record_reads::type, key); }

    // Integer and time items; widening rules and codes as the C getters.
    std::optional<std::uint8_t> get_int8(int key, std::error_code &ec) const noexcept {
        return scalar<std::uint8_t>(base_xdata_get_int8, key, ec);
    }
    std::optional<std::uint16_t> get_int16(int key, std::error_code &ec) const noexcept {
        return scalar<std::uint16_t>(base_xdata_get_int16, key, ec);
    }
    std::optional<std::int32_t> get_int32(int key, std::error_code &ec) const noexcept {
        return scalar<std::int32_t>(base_xdata_get_int32, key, ec);
    }
    std::optional<std::time_t> get_time(int key, std::error_code &ec) const noexcept {
        return scalar<std::time_t>(base_xdata_get_time, key, ec);
    }
    std::optional<std::uint8_t> get_int8(int key) const noexcept { return quiet(&record_reads::get_int8, key); }
    std::optional<std::uint16_t> get_int16(int key) const noexcept { return quiet(&record_reads::get_int16, key); }
    std::optional<std::int32_t> get_int32(int key) const noexcept { return quiet(&record_reads::get_int32, key); }
    std::optional<std::time_t> get_time(int key) const noexcept { return quiet(&record_reads::get_time, key); }
    std::uint8_t at_int8(int key) const { return loud(&record_reads::get_int8, key, "base_xdata_get_int8"); }
    std::uint16_t at_int16(int key) const { return loud(&record_reads::get_int16, key, "base_xdata_get_int16"); }
    std::int32_t at_int32(int key) const { return loud(&record_reads::get_int32, key, "base_xdata_get_int32"); }
    std::time_t at_time(int key) const { return loud(&record_reads::get_time, key, "base_xdata_get_time"); }

    // A copy of a string item (base_xdata_get_str). An allocation failure of
    // the std::string itself is reported as BASE_ENOMEM.
    std::optional<std::string> get_str(int key, std::error_code &ec) const noexcept {
        char *s = nullptr;
        int rc = base_xdata_get_str(h(), key, &s);
        set_code(ec, rc);
        if (rc != BASE_OK) return std::nullopt;
        std::optional<std::string> out;
        try {
            out.emplace(s);
        } catch (...) {
            set_code(ec, BASE_ENOMEM);
        }
        base_free(&s);
        return out;
    }
    std::optional<std::string> get_str(int key) const noexcept { return quiet(&record_reads::get_str, key); }
    std::string at_str(int key) const { return loud(&record_reads::get_str, key, "base_xdata_get_str"); }

    // A copy of a string or buffer item (base_xdata_get_buffer; a string's
    // copy includes its NUL).
    std::optional<std::vector<std::uint8_t>> get_buffer(int key, std::error_code &ec) const noexcept {
        std::uint32_t n = 0;
        std::uint8_t *bytes = nullptr;
        int rc = base_xdata_get_buffer(h(), key, &n, &bytes);
        set_code(ec, rc);
        if (rc != BASE_OK) return std::nullopt;
        std::optional<std::vector<std::uint8_t>> out;
        try {
            out.emplace(bytes, bytes + n);
        } catch (...) {
            set_code(ec, BASE_ENOMEM);
        }
        base_free(&bytes);
        return out;
    }
    std::optional<std::vector<std::uint8_t>> get_buffer(int key) const noexcept {
        return quiet(&record_reads::get_buffer, key);
    }
    std::vector<std::uint8_t> at_buffer(int key) const {
        return loud(&record_reads::get_buffer, key, "base_xdata_get_buffer");
    }

    // The record's own bytes of a string or buffer item
    // (base_xdata_get_bufferp), valid until the key is replaced or removed or
    // the record destroyed. NULL from C is reported as BASE_ENOTFOUND (missing
    // key or another kind), or BASE_EINVAL for an empty owner or a bad key.
    std::optional<byte_view> view_buffer(int key, std::error_code &ec) const noexcept {
        std::uint32_t n = 0;
        const void *p = base_xdata_get_bufferp(h(), key, &n);
        if (p == nullptr) {
            set_code(ec, lookup_failure(key));
            return std::nullopt;
        }
        ec.clear();
        return byte_view(p, n);
    }
    std::optional<byte_view> view_buffer(int key) const noexcept { return quiet(&record_reads::view_buffer, key); }

    // The record's own nested record (base_xdata_get_subxdata): read-only and
    // valid as long as view_buffer's bytes would be. Codes as view_buffer.
    std::optional<record_view> get_record(int key, std::error_code &ec) const noexcept;
    std::optional<record_view> get_record(int key) const noexcept;
    record_view at_record(int key) const;

    // The serialized form (base_xdata_serialize). NULL from C is BASE_ENOMEM,
    // or BASE_EINVAL for an empty owner.
    buffer serialize(std::error_code &ec) const noexcept {
        std::uint32_t n = 0;
        void *bytes = base_xdata_serialize(h(), &n);
        set_code(ec, bytes != nullptr ? BASE_OK : h() == nullptr ? BASE_EINVAL : BASE_ENOMEM);
        return buffer::adopt(bytes, n);
    }
    buffer serialize() const {
        return or_throw([&](std::error_code &ec) { return serialize(ec); }, "base_xdata_serialize");
    }

    // A deep copy (base_xdata_clone), always an ordinary writable record.
    // NULL from C is BASE_ENOMEM, or BASE_EINVAL for an empty owner.
    record clone(std::error_code &ec) const noexcept;
    record clone() const;

    // The text dump (base_xdata_fprint); the number of characters written.
    int print(std::FILE *stream = stdout) const noexcept { return base_xdata_fprint(stream, h()); }

    // ---- listing: each answer is one moment's, taken under the record's lock

    // The number of items (base_xdata_count). BASE_EINVAL for an empty owner.
    std::size_t size(std::error_code &ec) const noexcept {
        const int n = base_xdata_count(h());
        set_code(ec, n < 0 ? n : BASE_OK);
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    std::size_t size() const { return loud_value(&record_reads::size, "base_xdata_count"); }

    // The length serialize() would give (base_xdata_length). BASE_EINVAL for
    // an empty owner.
    std::uint32_t serialized_size(std::error_code &ec) const noexcept {
        std::uint32_t total = 0;
        set_code(ec, base_xdata_length(h(), &total));
        return total;
    }
    std::uint32_t serialized_size() const {
        return loud_value(&record_reads::serialized_size, "base_xdata_length");
    }

    // The keys in ascending order (base_xdata_keys; an item under key 0,
    // which only the reader stores, is not listed). BASE_EINVAL for an empty
    // owner; BASE_ENOMEM when the vector cannot be had.
    std::vector<std::uint8_t> keys(std::error_code &ec) const noexcept {
        std::uint8_t found[255];
        const int n = base_xdata_keys(h(), found);
        std::vector<std::uint8_t> out;
        if (n < 0) {
            set_code(ec, n);
            return out;
        }
        try {
            out.assign(found, found + n);
            ec.clear();
        } catch (...) {
            set_code(ec, BASE_ENOMEM);
        }
        return out;
    }
    std::vector<std::uint8_t> keys() const { return loud_value(&record_reads::keys, "base_xdata_keys"); }

    // The items in key order, each with its type, for a range-for:
    //   for (mokadu::record_item it : r.items()) ... r.get_int32(it.key) ...
    // keys() followed by base_xdata_gettype for each key, so an item that
    // another thread removes in between is left out. Codes as keys().
    std::vector<record_item> items(std::error_code &ec) const noexcept {
        std::vector<record_item> out;
        const std::vector<std::uint8_t> found = keys(ec);
        if (ec) return out;
        try {
            out.reserve(found.size());
        } catch (...) {
            set_code(ec, BASE_ENOMEM);
            return out;
        }
        for (std::uint8_t key : found) {
            const int type = base_xdata_gettype(h(), key);
            if (type > 0) out.push_back(record_item{key, type});
        }
        return out;
    }
    std::vector<record_item> items() const { return loud_value(&record_reads::items, "base_xdata_keys"); }

protected:
    record_reads() = default;
    xdata *h() const noexcept { return static_cast<const Self *>(this)->get(); }

private:
    template <class T, class Get>
    std::optional<T> scalar(Get get, int key, std::error_code &ec) const noexcept {
        T v{};
        int rc = get(h(), key, &v);
        set_code(ec, rc);
        if (rc != BASE_OK) return std::nullopt;
        return v;
    }
    // The two other forms of every getter, from its error_code form.
    template <class R>
    using getter = std::optional<R> (record_reads::*)(int, std::error_code &) const noexcept;
    template <class R> std::optional<R> quiet(getter<R> member, int key) const noexcept {
        std::error_code ec;
        return (this->*member)(key, ec);
    }
    template <class R> R loud(getter<R> member, int key, const char *what) const {
        return std::move(*or_throw([&](std::error_code &ec) { return (this->*member)(key, ec); }, what));
    }
    // The throwing form of a keyless member, from its error_code form.
    template <class R>
    R loud_value(R (record_reads::*member)(std::error_code &) const noexcept, const char *what) const {
        return or_throw([&](std::error_code &ec) { return (this->*member)(ec); }, what);
    }
    int lookup_failure(int key) const noexcept {
        return h() == nullptr || key < 1 || key > 255 ? BASE_EINVAL : BASE_ENOTFOUND;
    }
};

} // namespace detail

// A borrowed record handle: a nested record from get_record, or any record
// the caller keeps alive. Reads only; never releases anything.
class record_view : public detail::record_reads<record_view> {
public:
    record_view() noexcept = default;
    explicit record_view(xdata *handle) noexcept : h_(handle) {}
    xdata *get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }

private:
    xdata *h_ = nullptr;
};

// Owner of an xdata record; released (with everything it holds) by
// _base_xdata_destroy in the destructor.
class record : public detail::record_reads<record> {
public:
    // A new empty record; throws mokadu::error (BASE_ENOMEM) when none can be had.
    record() : h_(base_xdata_create()) {
        if (h_ == nullptr) throw error(BASE_ENOMEM, "base_xdata_create");
    }
    // A new empty record, or an empty owner and BASE_ENOMEM in ec.
    explicit record(std::error_code &ec) noexcept : h_(base_xdata_create()) {
        detail::set_code(ec, h_ != nullptr ? BASE_OK : BASE_ENOMEM);
    }
    // An empty owner (holds no record).
    explicit record(std::nullptr_t) noexcept {}
    // Takes ownership of a record the caller created (not a borrowed nested one).
    static record adopt(xdata *handle) noexcept {
        record r(nullptr);
        r.h_ = decltype(r.h_)(handle);
        return r;
    }

    // Rebuilds a record from untrusted bytes (base_xdata_recover_len). NULL
    // from C is BASE_EINVAL: malformed bytes, or no memory to rebuild them.
    static record recover(byte_view bytes, std::error_code &ec) noexcept {
        record r = adopt(base_xdata_recover_len(bytes.data(), bytes.size()));
        detail::set_code(ec, r ? BASE_OK : BASE_EINVAL);
        return r;
    }
    static record recover(byte_view bytes) {
        return detail::or_throw([&](std::error_code &ec) { return recover(bytes, ec); }, "base_xdata_recover_len");
    }

    record(record &&other) noexcept = default;
    record &operator=(record &&other) noexcept = default;
    record(const record &) = delete;
    record &operator=(const record &) = delete;

    xdata *get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }
    record_view view() const noexcept { return record_view(h_); }
    operator record_view() const noexcept { return view(); }
    // Gives up ownership: the caller destroys with _base_xdata_destroy.
    xdata *release() noexcept { return h_.release(); }
    void reset() noexcept { h_.reset(); }

    // ---- insertion: add, or replace an item of the same kind ----
    void set_int8(int key, std::uint8_t v, std::error_code &ec) noexcept {
        detail::set_code(ec, base_xdata_insert_int8(h_, key, v));
    }
    void set_int16(int key, std::uint16_t v, std::error_code &ec) noexcept {
        detail::set_code(ec, base_xdata_insert_int16(h_, key, v));
    }
    void set_int32(int key, std::int32_t v, std::error_code &ec) noexcept {
        detail::set_code(ec, base_xdata_insert_int32(h_, key, v));
    }
    void set_time(int key, std::time_t v, std::error_code &ec) noexcept {
        detail::set_code(ec, base_xdata_insert_time(h_, key, v));
    }
    // The C record stores NUL-terminated strings: a string with an embedded
    // NUL cannot be stored whole and gives BASE_EINVAL (nothing stored).
    void set_str(int key, std::string_view s, std::error_code &ec) noexcept {
        if (s.find('\0') != std::string_view::npos) {
            detail::set_code(ec, BASE_EINVAL);
            return;
        }
        try {
            const std::string terminated(s);
            detail::set_code(ec, base_xdata_insert_str(h_, key, terminated.c_str()));
        } catch (...) {
            detail::set_code(ec, BASE_ENOMEM);
        }
    }
    // More than INT_MAX bytes cannot be passed to C: BASE_EINVAL.
    void set_buffer(int key, byte_view bytes, std::error_code &ec) noexcept {
        if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
            detail::set_code(ec, BASE_EINVAL);
            return;
        }
        detail::set_code(ec, base_xdata_insert_buffer(h_, key, static_cast<int>(bytes.size()), bytes.data()));
    }
    // Stores a deep copy of child (which must not be this record or hold it).
    void set_record(int key, record_view child, std::error_code &ec) noexcept {
        detail::set_code(ec, base_xdata_insert_subxdata(h_, key, child.get()));
    }

    void set_int8(int key, std::uint8_t v) { loud(&record::set_int8, key, v, "base_xdata_insert_int8"); }
    void set_int16(int key, std::uint16_t v) { loud(&record::set_int16, key, v, "base_xdata_insert_int16"); }
    void set_int32(int key, std::int32_t v) { loud(&record::set_int32, key, v, "base_xdata_insert_int32"); }
    void set_time(int key, std::time_t v) { loud(&record::set_time, key, v, "base_xdata_insert_time"); }
    void set_str(int key, std::string_view s) { loud(&record::set_str, key, s, "base_xdata_insert_str"); }
    void set_buffer(int key, byte_view b) { loud(&record::set_buffer, key, b, "base_xdata_insert_buffer"); }
    void set_record(int key, record_view c) { loud(&record::set_record, key, c, "base_xdata_insert_subxdata"); }

    // Removes the item under key 0..255 (base_xdata_delete); a key outside
    // that range names no item of any record and gives BASE_EINVAL.
    void erase(int key, std::error_code &ec) noexcept {
        if (key < 0 || key > 255) {
            detail::set_code(ec, BASE_EINVAL);
            return;
        }
        detail::set_code(ec, base_xdata_delete(h_, static_cast<std::uint8_t>(key)));
    }
    void erase(int key) {
        detail::or_throw([&](std::error_code &ec) { erase(key, ec); }, "base_xdata_delete");
    }

    // Merges every item of source (base_xdata_patch; not atomic: on failure
    // the code is that of the last item that failed).
    void patch(record_view source, std::error_code &ec) noexcept {
        detail::set_code(ec, base_xdata_patch(h_, source.get()));
    }
    void patch(record_view source) {
        detail::or_throw([&](std::error_code &ec) { patch(source, ec); }, "base_xdata_patch");
    }

private:
    template <class V>
    void loud(void (record::*member)(int, V, std::error_code &) noexcept, int key, V v, const char *what) {
        detail::or_throw([&](std::error_code &ec) { (this->*member)(key, v, ec); }, what);
    }

    struct destroy {
        void operator()(xdata **h) const noexcept {
            _base_xdata_destroy(h);
            *h = nullptr;
        }
    };
    detail::owned<xdata, destroy> h_;
};

namespace detail {

template <class Self>
std::optional<record_view> record_reads<Self>::get_record(int key, std::error_code &ec) const noexcept {
    xdata *child = base_xdata_get_subxdata(h(), key);
    if (child == nullptr) {
        set_code(ec, lookup_failure(key));
        return std::nullopt;
    }
    ec.clear();
    return record_view(child);
}
template <class Self> std::optional<record_view> record_reads<Self>::get_record(int key) const noexcept {
    return quiet(&record_reads::get_record, key);
}
template <class Self> record_view record_reads<Self>::at_record(int key) const {
    return loud(&record_reads::get_record, key, "base_xdata_get_subxdata");
}
template <class Self> record record_reads<Self>::clone(std::error_code &ec) const noexcept {
    record copy = record::adopt(base_xdata_clone(h()));
    set_code(ec, copy ? BASE_OK : h() == nullptr ? BASE_EINVAL : BASE_ENOMEM);
    return copy;
}
template <class Self> record record_reads<Self>::clone() const {
    return or_throw([&](std::error_code &ec) { return clone(ec); }, "base_xdata_clone");
}

} // namespace detail

// ---------------------------------------------------------------- in-place reader and writer

// Serialized bytes that mokadu::reader refused: code() is BASE_EINVAL,
// offset() and reason() say where and why (an XDATA_FAULT_... code).
class format_error : public error {
public:
    explicit format_error(const xdata_fault &fault, const char *function = "base_xdata_reader_open")
        : error(BASE_EINVAL, describe(fault, function).c_str()), fault_(fault) {}
    std::size_t offset() const noexcept { return fault_.offset; }
    int reason() const noexcept { return fault_.reason; }

private:
    static std::string describe(const xdata_fault &f, const char *function) {
        return std::string(function) + ": byte " + std::to_string(f.offset) + ": " + base_xdata_fault_text(f.reason);
    }
    xdata_fault fault_;
};

class reader;

// One item of a reader (xdata_entry), pointing into the reader's bytes. The
// typed accessors are empty for another kind; the narrow integers widen as
// the record getters do (as_int16 reads int8 items, as_int32 int8 and int16).
class entry {
public:
    entry() noexcept : e_() {}
    explicit entry(const xdata_entry &e) noexcept : e_(e) {}
    int key() const noexcept { return e_.key; }
    int type() const noexcept { return e_.type; }
    std::uint8_t type_byte() const noexcept { return e_.type_byte; }
    const xdata_entry &c_entry() const noexcept { return e_; }

    std::optional<std::uint8_t> as_int8() const noexcept {
        if (e_.type != XDATA_INT8) return std::nullopt;
        return static_cast<std::uint8_t>(e_.value);
    }
    std::optional<std::uint16_t> as_int16() const noexcept {
        if (e_.type != XDATA_INT8 && e_.type != XDATA_INT16) return std::nullopt;
        return static_cast<std::uint16_t>(e_.value);
    }
    std::optional<std::int32_t> as_int32() const noexcept {
        if (e_.type < XDATA_INT8 || e_.type > XDATA_INT32) return std::nullopt;
        return static_cast<std::int32_t>(e_.value);
    }
    std::optional<std::time_t> as_time() const noexcept {
        if (e_.type != XDATA_TIME) return std::nullopt;
        return static_cast<std::time_t>(e_.value);
    }
    // A string's text: its bytes up to the first NUL (all of them if none).
    std::optional<std::string_view> as_str() const noexcept {
        if (e_.type != XDATA_STR) return std::nullopt;
        const char *s = static_cast<const char *>(e_.data);
        std::size_t n = 0;
        while (n < e_.length && s[n] != '\0') ++n;
        return std::string_view(s, n);
    }
    // The stored bytes of a buffer or string (a string's NUL included).
    std::optional<byte_view> as_bytes() const noexcept {
        if (e_.type != XDATA_BUFFER && e_.type != XDATA_STR) return std::nullopt;
        return byte_view(e_.data, e_.length);
    }
    // A reader over a nested record (base_xdata_reader_nested).
    std::optional<reader> as_record() const noexcept;

private:
    xdata_entry e_;
};

// A reader over serialized bytes that it does not own (xdata_reader):
// checked once when made, then read without failing, allocating or locking.
// Range-for gives the items in stored order; find looks a key up. Valid
// while the bytes are.
class reader {
public:
    // Reads as an empty record.
    reader() noexcept : r_() {}
    // Throws mokadu::format_error for bytes the library would refuse.
    explicit reader(byte_view bytes) {
        xdata_fault fault{0, 0};
        std::error_code ec;
        reader r(bytes, ec, &fault);
        if (ec) throw format_error(fault);
        *this = r;
    }
    // BASE_EINVAL in ec (and the fault in *fault, when given) for bytes the
    // library would refuse; the reader then reads as empty.
    reader(byte_view bytes, std::error_code &ec, xdata_fault *fault = nullptr) noexcept : r_() {
        static const std::uint8_t none = 0; // an empty view may have no address
        detail::set_code(ec, base_xdata_reader_open(&r_, bytes.data() != nullptr ? bytes.data() : &none,
                                                    bytes.size(), fault));
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const entry *;
        using reference = const entry &;
        iterator() noexcept : r_(), done_(true) {}
        const entry &operator*() const noexcept { return current_; }
        const entry *operator->() const noexcept { return &current_; }
        iterator &operator++() noexcept {
            advance();
            return *this;
        }
        void operator++(int) noexcept { advance(); }
        friend bool operator==(const iterator &a, const iterator &b) noexcept {
            return a.done_ && b.done_;
        }
        friend bool operator!=(const iterator &a, const iterator &b) noexcept { return !(a == b); }

    private:
        friend class reader;
        explicit iterator(const xdata_reader &r) noexcept : r_(r), done_(false) { advance(); }
        void advance() noexcept {
            xdata_entry e;
            done_ = base_xdata_reader_next(&r_, &e) != BASE_OK;
            if (!done_) current_ = entry(e);
        }
        xdata_reader r_;
        entry current_;
        bool done_;
    };
    // Iteration works on a copy of the position: a reader can be walked
    // any number of times.
    iterator begin() const noexcept { return iterator(r_); }
    iterator end() const noexcept { return iterator(); }

    // The item under key (0..255): base_xdata_reader_find.
    std::optional<entry> find(int key, std::error_code &ec) const noexcept {
        xdata_entry e;
        int rc = base_xdata_reader_find(&r_, key, &e);
        detail::set_code(ec, rc);
        if (rc != BASE_OK) return std::nullopt;
        return entry(e);
    }
    std::optional<entry> find(int key) const noexcept {
        std::error_code ec;
        return find(key, ec);
    }
    entry at(int key) const {
        return *detail::or_throw([&](std::error_code &ec) { return find(key, ec); }, "base_xdata_reader_find");
    }

    // The record the reader is over, all its bytes (base_xdata_reader_bytes).
    byte_view bytes() const noexcept {
        std::size_t n = 0;
        const void *p = base_xdata_reader_bytes(&r_, &n);
        return byte_view(p, n);
    }

    const xdata_reader &c_reader() const noexcept { return r_; }

private:
    friend class entry;
    friend class stream;
    explicit reader(const xdata_reader &r) noexcept : r_(r) {}
    xdata_reader r_;
};

inline std::optional<reader> entry::as_record() const noexcept {
    xdata_reader child;
    if (base_xdata_reader_nested(&e_, &child) != BASE_OK) return std::nullopt;
    return reader(child);
}

// ---------------------------------------------------------------- records back to back

// What base_xdata_frame says of the first record of some bytes: complete
// when the whole record is there, length its extent; otherwise length is
// the bytes it needs in all.
struct frame_result {
    bool complete;
    std::size_t length;
};

// BASE_EINVAL in ec (the fault in *fault, when given) for bytes that can
// never become a record.
inline frame_result frame(byte_view bytes, std::error_code &ec, xdata_fault *fault = nullptr) noexcept {
    std::size_t length = 0;
    const int rc = base_xdata_frame(bytes.data(), bytes.data() != nullptr ? bytes.size() : 0, &length, fault);
    detail::set_code(ec, rc == BASE_ENOTFOUND ? BASE_OK : rc);
    return {rc == BASE_OK, rc == BASE_EINVAL ? 0 : length};
}
// Throws mokadu::format_error for bytes that can never become a record.
inline frame_result frame(byte_view bytes) {
    xdata_fault fault{0, 0};
    std::error_code ec;
    frame_result r = frame(bytes, ec, &fault);
    if (ec) throw format_error(fault, "base_xdata_frame");
    return r;
}

// Records arriving in pieces cut anywhere (xdata_stream, owned): feed bytes,
// take the whole records as mokadu::reader, one by one with next or by
// range-for over those buffered now. A reader's bytes are the stream's,
// valid until the next feed, next or step of the range, or the stream's
// end. Belongs to one thread at a time. Fault offsets count from the first
// byte fed, and a stream at a fault stays there (see base_xdata_stream_next).
class stream {
public:
    // max_record as base_xdata_stream_create (0: the largest record).
    // Throws mokadu::error: BASE_EINVAL for max_record 1..7, BASE_ENOMEM.
    explicit stream(std::size_t max_record = 0) : s_(base_xdata_stream_create(max_record)) {
        if (s_ == nullptr) throw error(max_record > 0 && max_record < XDATA_HEADER_SIZE ? BASE_EINVAL : BASE_ENOMEM,
                                       "base_xdata_stream_create");
    }
    stream(std::size_t max_record, std::error_code &ec) noexcept : s_(base_xdata_stream_create(max_record)) {
        detail::set_code(ec, s_ != nullptr                                                  ? BASE_OK
                             : max_record > 0 && max_record < XDATA_HEADER_SIZE ? BASE_EINVAL
                                                                               : BASE_ENOMEM);
    }
    stream(stream &&other) noexcept = default;
    stream &operator=(stream &&other) noexcept = default;
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;

    // Copies the bytes in. BASE_ENOMEM leaves the stream as it was.
    void feed(byte_view bytes, std::error_code &ec) noexcept {
        detail::set_code(ec, base_xdata_stream_feed(s_, bytes.data(), bytes.data() != nullptr ? bytes.size() : 0));
    }
    void feed(byte_view bytes) {
        detail::or_throw([&](std::error_code &ec) { feed(bytes, ec); }, "base_xdata_stream_feed");
    }

    // The next whole record, or nothing while none is buffered; BASE_EINVAL
    // in ec (and *fault) at a fault.
    std::optional<reader> next(std::error_code &ec, xdata_fault *fault = nullptr) noexcept {
        xdata_reader r;
        const int rc = base_xdata_stream_next(s_, &r, fault);
        detail::set_code(ec, rc == BASE_ENOTFOUND ? BASE_OK : rc);
        if (rc != BASE_OK) return std::nullopt;
        return reader(r);
    }
    // Throws mokadu::format_error at a fault.
    std::optional<reader> next() {
        xdata_fault fault{0, 0};
        std::error_code ec;
        std::optional<reader> r = next(ec, &fault);
        if (ec) throw format_error(fault, "base_xdata_stream_next");
        return r;
    }

    // The bytes fed and not yet handed out (base_xdata_stream_pending).
    byte_view pending() const noexcept {
        const void *p = nullptr;
        const std::size_t n = base_xdata_stream_pending(s_, &p);
        return byte_view(p, n);
    }
    // Bytes consumed by the records handed out.
    std::uint64_t position() const noexcept { return base_xdata_stream_position(s_); }

    // The records buffered now, each taken as the range reaches it; a fault
    // throws mokadu::format_error from begin or ++.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = reader;
        using difference_type = std::ptrdiff_t;
        using pointer = const reader *;
        using reference = const reader &;
        iterator() noexcept = default;
        const reader &operator*() const noexcept { return *current_; }
        const reader *operator->() const noexcept { return &*current_; }
        iterator &operator++() {
            current_ = s_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &a, const iterator &b) noexcept {
            return !a.current_ && !b.current_;
        }
        friend bool operator!=(const iterator &a, const iterator &b) noexcept { return !(a == b); }

    private:
        friend class stream;
        explicit iterator(stream *s) : s_(s), current_(s->next()) {}
        stream *s_ = nullptr;
        std::optional<reader> current_;
    };
    iterator begin() { return iterator(this); }
    iterator end() noexcept { return iterator(); }

    xdata_stream *c_stream() const noexcept { return s_; }

private:
    struct destroy {
        void operator()(xdata_stream **s) const noexcept { _base_xdata_stream_destroy(s); }
    };
    detail::owned<xdata_stream, destroy> s_;
};

// A writer of one serialized record (xdata_writer), into a caller buffer or
// growing a std::vector<std::uint8_t>. Keys ascend within each record;
// write_begin/write_end bracket a nested record. Codes as the C functions.
// Over a caller buffer that is too small, finish reports BASE_ENOMEM (the
// size needed is then needed()); a vector grows as needed, and holds exactly
// the record once finish succeeds. The writer holds the address of its
// buffer or vector: do not copy it.
class writer {
public:
    writer(void *buffer, std::size_t capacity) noexcept : out_(nullptr) {
        base_xdata_writer_init(&w_, buffer, capacity);
    }
    // Writes the record into out, replacing what it held.
    explicit writer(std::vector<std::uint8_t> &out) : out_(&out) {
        out.resize(out.capacity() > 64 ? out.capacity() : 64);
        base_xdata_writer_init(&w_, out.data(), out.size());
    }
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;

    void write_int8(int key, std::uint8_t v, std::error_code &ec) noexcept {
        call(ec, 6, [&] { return base_xdata_write_int8(&w_, key, v); });
    }
    void write_int16(int key, std::uint16_t v, std::error_code &ec) noexcept {
        call(ec, 6, [&] { return base_xdata_write_int16(&w_, key, v); });
    }
    void write_int32(int key, std::int32_t v, std::error_code &ec) noexcept {
        call(ec, 6, [&] { return base_xdata_write_int32(&w_, key, v); });
    }
    void write_time(int key, std::time_t v, std::error_code &ec) noexcept {
        call(ec, 6, [&] { return base_xdata_write_time(&w_, key, v); });
    }
    // A NUL-terminated string; a std::string with an embedded NUL gives
    // BASE_EINVAL rather than being cut.
    void write_str(int key, const char *s, std::error_code &ec) noexcept {
        call(ec, s != nullptr ? std::char_traits<char>::length(s) + 7 : 0,
             [&] { return base_xdata_write_str(&w_, key, s); });
    }
    void write_str(int key, const std::string &s, std::error_code &ec) noexcept {
        if (s.find('\0') != std::string::npos) return detail::set_code(ec, BASE_EINVAL);
        write_str(key, s.c_str(), ec);
    }
    // More than INT_MAX bytes give BASE_EINVAL.
    void write_buffer(int key, byte_view bytes, std::error_code &ec) noexcept {
        if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return detail::set_code(ec, BASE_EINVAL);
        call(ec, bytes.size() + 6, [&] {
            return base_xdata_write_buffer(&w_, key, static_cast<int>(bytes.size()), bytes.data());
        });
    }
    void write_begin(int key, std::error_code &ec) noexcept {
        call(ec, 10, [&] { return base_xdata_write_begin(&w_, key); });
    }
    void write_end(std::error_code &ec) noexcept { detail::set_code(ec, base_xdata_write_end(&w_)); }

    // The record's length; a vector is cut to it.
    std::size_t finish(std::error_code &ec) noexcept {
        std::size_t n = 0;
        int rc = base_xdata_writer_finish(&w_, &n);
        detail::set_code(ec, rc);
        if (rc == BASE_ENOMEM) needed_ = n;
        if (rc != BASE_OK) return 0;
        if (out_ != nullptr) out_->resize(n);
        return n;
    }
    // Bytes the record needed after finish reported BASE_ENOMEM.
    std::size_t needed() const noexcept { return needed_; }

    void write_int8(int key, std::uint8_t v) { detail::or_throw([&](std::error_code &ec) { write_int8(key, v, ec); }, "base_xdata_write_int8"); }
    void write_int16(int key, std::uint16_t v) { detail::or_throw([&](std::error_code &ec) { write_int16(key, v, ec); }, "base_xdata_write_int16"); }
    void write_int32(int key, std::int32_t v) { detail::or_throw([&](std::error_code &ec) { write_int32(key, v, ec); }, "base_xdata_write_int32"); }
    void write_time(int key, std::time_t v) { detail::or_throw([&](std::error_code &ec) { write_time(key, v, ec); }, "base_xdata_write_time"); }
    void write_str(int key, const char *s) { detail::or_throw([&](std::error_code &ec) { write_str(key, s, ec); }, "base_xdata_write_str"); }
    void write_str(int key, const std::string &s) { detail::or_throw([&](std::error_code &ec) { write_str(key, s, ec); }, "base_xdata_write_str"); }
    void write_buffer(int key, byte_view b) { detail::or_throw([&](std::error_code &ec) { write_buffer(key, b, ec); }, "base_xdata_write_buffer"); }
    void write_begin(int key) { detail::or_throw([&](std::error_code &ec) { write_begin(key, ec); }, "base_xdata_write_begin"); }
    void write_end() { detail::or_throw([&](std::error_code &ec) { write_end(ec); }, "base_xdata_write_end"); }
    std::size_t finish() {
        return detail::or_throw([&](std::error_code &ec) { return finish(ec); }, "base_xdata_writer_finish");
    }

    const xdata_writer &c_writer() const noexcept { return w_; }

private:
    // Runs one write; a vector first grows to hold at least `room` more
    // bytes, an upper bound of the item's size, so that the writer never
    // runs out of it. Moving the writer to the grown block uses the
    // writer's own fields, which are the library's to use.
    template <class F> void call(std::error_code &ec, std::size_t room, F &&write) noexcept {
        if (out_ != nullptr && w_.used_ + room > out_->size()) {
            try {
                std::size_t want = out_->size() * 2;
                if (want < w_.used_ + room) want = w_.used_ + room;
                out_->resize(want);
            } catch (...) {
                return detail::set_code(ec, BASE_ENOMEM);
            }
            w_.buffer_ = out_->data();
            w_.capacity_ = out_->size();
        }
        detail::set_code(ec, write());
    }

    xdata_writer w_;
    std::vector<std::uint8_t> *out_;
    std::size_t needed_ = 0;
};
} // namespace mokadu

#endif // MOKADU_HPP_CXX17
#endif // MOKADU_XDATA_HPP
