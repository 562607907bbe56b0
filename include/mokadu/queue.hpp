// libmokadu for C++17, queues: mokadu::queue<T>, a locked FIFO of T values,
// and the owner it shares with mokadu::stack<T>.
#ifndef MOKADU_QUEUE_HPP
#define MOKADU_QUEUE_HPP

#include "base.hpp"
#if MOKADU_HPP_CXX17

#include "memory.hpp"
#include "queue.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

namespace mokadu {
namespace detail {

struct queue_calls {
    using handle = ::queue;
    static handle *create() noexcept { return queue_create(); }
    static int destroy(handle **h, list_item_func f) noexcept { return queue_destroy(h, f); }
    static int count(handle *h) noexcept { return queue_count(h); }
    static int put(handle *h, void *item) noexcept { return queue_insert(h, item); }
    static void *take(handle *h) noexcept { return queue_delete(h); }
    static void *take_wait(handle *h, int ms) noexcept { return queue_delete_wait(h, ms); }
    static constexpr const char *create_name = "queue_create";
    static constexpr const char *put_name = "queue_insert";
};

// The owner of a queue or a stack of T: the two differ only in their C
// functions, which C names (queue_calls here, stack_calls in stack.hpp).
template <class T, class C> class list_owner {
public:
    using Handle = typename C::handle;
    list_owner() : h_(C::create()) {
        if (h_ == nullptr) throw error(BASE_ENOMEM, C::create_name);
    }
    explicit list_owner(std::error_code &ec) noexcept : h_(C::create()) {
        set_code(ec, h_ != nullptr ? BASE_OK : BASE_ENOMEM);
    }
    list_owner(list_owner &&other) noexcept = default;
    list_owner &operator=(list_owner &&other) noexcept = default;
    list_owner(const list_owner &) = delete;
    list_owner &operator=(const list_owner &) = delete;

    explicit operator bool() const noexcept { return h_ != nullptr; }
    Handle *get() const noexcept { return h_; }

    // Adds value. ec: BASE_ENOMEM when no cell or box can be had (nothing
    // added), BASE_EINVAL for an empty owner.
    void push(T value, std::error_code &ec) {
        if (h_ == nullptr) {
            set_code(ec, BASE_EINVAL);
            return;
        }
        int code = BASE_OK;
        T *box = make_box<T>(code, std::move(value));
        if (box != nullptr) {
            code = C::put(h_, box);
            if (code != BASE_OK) drop_box<T>(box);
        }
        set_code(ec, code);
    }
    void push(T value) {
        or_throw([&](std::error_code &ec) { push(std::move(value), ec); }, C::put_name);
    }

    // Takes the next value out (queue_delete, stack_pop); empty when there
    // is none.
    std::optional<T> pop() { return unbox(h_ != nullptr ? C::take(h_) : nullptr); }

    // Takes the next value out, waiting for one while the list is empty
    // (queue_delete_wait, stack_pop_wait); empty once timeout has passed
    // without one. The wait is rounded up to whole milliseconds; zero or a
    // negative timeout does not wait, INT_MAX milliseconds (24.8 days) or
    // more waits without limit. An empty owner gives an empty result at once.
    template <class Rep, class Period> std::optional<T> pop_wait(std::chrono::duration<Rep, Period> timeout) {
        return unbox(h_ != nullptr ? C::take_wait(h_, wait_ms(timeout)) : nullptr);
    }
    // Waits without limit.
    std::optional<T> pop_wait() { return unbox(h_ != nullptr ? C::take_wait(h_, -1) : nullptr); }

    std::size_t size() const noexcept {
        int n = h_ != nullptr ? C::count(h_) : 0;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    bool empty() const noexcept { return size() == 0; }

    // Destroys every remaining value and the handle.
    void reset() noexcept { h_.reset(); }

private:
    static void release(void *item) noexcept { drop_box<T>(item); }
    // Moves the value out of a taken box and destroys the box.
    static std::optional<T> unbox(void *p) {
        if (p == nullptr) return std::nullopt;
        struct guard {
            void *p;
            ~guard() { drop_box<T>(p); }
        } g{p};
        return std::optional<T>(std::move(*static_cast<T *>(p)));
    }
    // The C timeout of a duration: see pop_wait.
    template <class Rep, class Period> static int wait_ms(std::chrono::duration<Rep, Period> timeout) noexcept {
        const double ms = std::chrono::duration<double, std::milli>(timeout).count();
        if (!(ms > 0)) return 0;
        if (ms >= static_cast<double>(INT_MAX)) return -1;
        return static_cast<int>(std::ceil(ms));
    }
    struct destroy {
        void operator()(Handle **h) const noexcept { C::destroy(h, &release); }
    };
    owned<Handle, destroy> h_;
};

} // namespace detail

// A locked FIFO of T values (queue_insert, queue_delete, queue_delete_wait):
// push at the tail, pop the oldest. Safe to share by reference between threads.
template <class T> using queue = detail::list_owner<T, detail::queue_calls>;

} // namespace mokadu

#endif // MOKADU_HPP_CXX17
#endif // MOKADU_QUEUE_HPP
