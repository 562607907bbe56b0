// libmokadu for C++17, stacks: mokadu::stack<T>, a locked LIFO of T values
// (the owner is mokadu::queue's, over the stack's C functions).
#ifndef MOKADU_STACK_HPP
#define MOKADU_STACK_HPP

#include "base.hpp"
#if MOKADU_HPP_CXX17

#include "queue.hpp"
#include "stack.h"

namespace mokadu {
namespace detail {

struct stack_calls {
    using handle = ::stack;
    static handle *create() noexcept { return stack_create(); }
    static int destroy(handle **h, list_item_func f) noexcept { return stack_destroy(h, f); }
    static int count(handle *h) noexcept { return stack_count(h); }
    static int put(handle *h, void *item) noexcept { return stack_push(h, item); }
    static void *take(handle *h) noexcept { return stack_pop(h); }
    static void *take_wait(handle *h, int ms) noexcept { return stack_pop_wait(h, ms); }
    static constexpr const char *create_name = "stack_create";
    static constexpr const char *put_name = "stack_push";
};

} // namespace detail

// A locked LIFO of T values (stack_push, stack_pop, stack_pop_wait): pop the newest.
template <class T> using stack = detail::list_owner<T, detail::stack_calls>;

} // namespace mokadu

#endif // MOKADU_HPP_CXX17
#endif // MOKADU_STACK_HPP
