// libmokadu for C++17, shared pieces: the C++17 check, the error codes'
// category and exception, and the helpers that turn a C return code into
// the caller's chosen form.
//
// Errors, as the caller prefers (the std::filesystem convention):
//   - an overload taking std::error_code& is noexcept as far as the library
//     is concerned, clears the code on success and otherwise stores the C
//     return code (ec.value() == BASE_EINVAL, ...; ec == mokadu::errc::...);
//   - the overload without it throws mokadu::error (a std::system_error
//     carrying the same code);
//   - record getters also come as get_*(key) -> std::optional, empty on any
//     failure, for callers who do not care why.
// Codes are those of the C function called (see include/mokadu/*.h): for
// example a missing key is BASE_ENOTFOUND for get_int32 but BASE_EINVAL for
// get_str. Where the C function returns only NULL, the code used is named
// beside the member.
#ifndef MOKADU_BASE_HPP
#define MOKADU_BASE_HPP

// Below C++17 every mokadu C++ header gives this one #error and nothing
// else: each of them guards its contents with MOKADU_HPP_CXX17, set here.
// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is
// right.
#if defined(_MSVC_LANG)
#if _MSVC_LANG >= 201703L
#define MOKADU_HPP_CXX17 1
#else
#define MOKADU_HPP_CXX17 0
#endif
#elif __cplusplus >= 201703L
#define MOKADU_HPP_CXX17 1
#else
#define MOKADU_HPP_CXX17 0
#endif

#if !MOKADU_HPP_CXX17
#error "the mokadu C++ headers need C++17 or later (-std=c++17, /std:c++17); C programs include <mokadu.h>"
#else

#include "base.h"

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace mokadu {

// ---------------------------------------------------------------- errors

enum class errc : int {
    invalid_argument = BASE_EINVAL,
    not_found = BASE_ENOTFOUND,
    no_memory = BASE_ENOMEM,
    exists = BASE_EEXIST,
};

namespace detail {
class category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "mokadu"; }
    // The library's own text of each code (base_strerror).
    std::string message(int code) const override { return base_strerror(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
        case BASE_EINVAL: return std::errc::invalid_argument;
        case BASE_ENOMEM: return std::errc::not_enough_memory;
        default: return std::error_condition(code, *this);
        }
    }
};
} // namespace detail

// The category of every mokadu error code (one object per program).
inline const std::error_category &category() noexcept {
    static const detail::category_impl instance;
    return instance;
}

inline std::error_code make_error_code(errc e) noexcept {
    return std::error_code(static_cast<int>(e), category());
}

// The exception of the throwing overloads; code().value() is the C code,
// and what() is the name of the C function that failed, ": " and the
// code's base_strerror text.
class error : public std::system_error {
public:
    error(int code, const char *what) : std::system_error(code, category(), what) {}
    error(std::error_code code, const char *what) : std::system_error(code, what) {}
};

} // namespace mokadu

template <> struct std::is_error_code_enum<mokadu::errc> : std::true_type {};

namespace mokadu {
namespace detail {

// ec for a C return code: cleared for BASE_OK, else the code itself.
inline void set_code(std::error_code &ec, int code) noexcept {
    if (code == BASE_OK)
        ec.clear();
    else
        ec.assign(code, category());
}

inline void throw_if(const std::error_code &ec, const char *what) {
    if (ec) throw error(ec, what);
}

// The C handle of an owner (record, stream, tree, queue, stack): moving
// takes it and leaves the source empty; reset, assigning over it and
// destroying it first give the held handle's address to Release{}, which
// releases it (a null handle included, as the C destroy functions take
// one). Converts to the raw pointer for the C calls.
template <class H, class Release> class owned {
public:
    owned() noexcept = default;
    explicit owned(H *handle) noexcept : h_(handle) {}
    owned(owned &&other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    owned &operator=(owned &&other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { reset(); }

    void reset() noexcept { Release{}(&h_); }
    H *release() noexcept { return std::exchange(h_, nullptr); }
    H *get() const noexcept { return h_; }
    operator H *() const noexcept { return h_; }

private:
    H *h_ = nullptr;
};

// The throwing form of a member, from its error_code form: runs call(ec)
// and throws mokadu::error naming `what` when ec is set; otherwise gives
// back what call returned.
template <class F> auto or_throw(F &&call, const char *what) {
    std::error_code ec;
    if constexpr (std::is_void_v<std::invoke_result_t<F &, std::error_code &>>) {
        call(ec);
        throw_if(ec, what);
    } else {
        auto result = call(ec);
        throw_if(ec, what);
        return result;
    }
}

} // namespace detail
} // namespace mokadu

#endif // MOKADU_HPP_CXX17
#endif // MOKADU_BASE_HPP
