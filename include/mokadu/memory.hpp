// libmokadu for C++17, the allocator's part: the base_malloc boxes that
// hold the values of mokadu::tree, mokadu::queue and mokadu::stack.
#ifndef MOKADU_MEMORY_HPP
#define MOKADU_MEMORY_HPP

#include "base.hpp"
#if MOKADU_HPP_CXX17

#include "memory.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace mokadu {
namespace detail {

// Items of the typed containers live in base_malloc blocks, so the library's
// allocator accounts for them like for every other structure.
template <class T, class... Args> T *make_box(int &code, Args &&...args) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned items are not supported");
    static_assert(sizeof(T) <= INT32_MAX, "item too large");
    void *mem = base_malloc(static_cast<int32_t>(sizeof(T)));
    if (mem == nullptr) {
        code = BASE_ENOMEM;
        return nullptr;
    }
    try {
        T *box = ::new (mem) T(std::forward<Args>(args)...);
        code = BASE_OK;
        return box;
    } catch (...) {
        base_free(&mem);
        throw;
    }
}

template <class T> void drop_box(void *p) noexcept {
    if (p == nullptr) return;
    static_cast<T *>(p)->~T();
    base_free(&p);
}

} // namespace detail
} // namespace mokadu

#endif // MOKADU_HPP_CXX17
#endif // MOKADU_MEMORY_HPP
