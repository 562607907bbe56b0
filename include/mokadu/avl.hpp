// libmokadu for C++17, trees: mokadu::tree<T, Compare>, an ordered set
// over avl_tree.
#ifndef MOKADU_AVL_HPP
#define MOKADU_AVL_HPP

#include "base.hpp"
#if MOKADU_HPP_CXX17

#include "avl.h"
#include "memory.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace mokadu {

// An ordered set of T over avl_tree. Compare is a strict weak order
// (a(x, y) true when x goes before y), called under the tree's lock; it must
// not throw (the program ends if it does) nor use the same tree. Items live
// in base_malloc blocks and are const while stored, so the order holds.
// Library failures (no memory) are reported as the error convention says;
// exceptions from T's own constructors pass through unchanged.
template <class T, class Compare = std::less<T>> class tree {
public:
    explicit tree(Compare compare = Compare()) {
        detail::or_throw([&](std::error_code &ec) { create(std::move(compare), ec); }, "avl_create");
    }
    // A new tree, or an empty owner and BASE_ENOMEM in ec.
    explicit tree(std::error_code &ec, Compare compare = Compare()) { create(std::move(compare), ec); }

    tree(tree &&other) noexcept = default;
    tree &operator=(tree &&other) noexcept = default;
    tree(const tree &) = delete;
    tree &operator=(const tree &) = delete;
    ~tree() { reset(); }

    explicit operator bool() const noexcept { return h_ != nullptr; }
    avl_tree *get() const noexcept { return h_; }

    // Stores value unless an equal item is stored. True when stored; false
    // when an equal item was already there (value is dropped), or on failure
    // (ec: BASE_ENOMEM, or BASE_EINVAL for an empty owner).
    bool insert(T value, std::error_code &ec) {
        ec.clear();
        if (h_ == nullptr) {
            detail::set_code(ec, BASE_EINVAL);
            return false;
        }
        if (avl_find(h_, &value) != nullptr) return false;
        int code = BASE_OK;
        T *box = detail::make_box<T>(code, std::move(value));
        if (box == nullptr) {
            detail::set_code(ec, code);
            return false;
        }
        void **slot = avl_probe(h_, box);
        if (slot == nullptr || *slot != box) {
            detail::drop_box<T>(box);
            if (slot == nullptr) detail::set_code(ec, BASE_ENOMEM);
            return false;
        }
        return true;
    }
    bool insert(T value) {
        return detail::or_throw([&](std::error_code &ec) { return insert(std::move(value), ec); }, "avl_probe");
    }

    // The stored item equal to key, or nullptr; valid until it is erased.
    const T *find(const T &key) const noexcept {
        return h_ != nullptr ? static_cast<const T *>(avl_find(h_, &key)) : nullptr;
    }
    bool contains(const T &key) const noexcept { return find(key) != nullptr; }

    // Removes and destroys the item equal to key; false when there is none.
    bool erase(const T &key) noexcept {
        if (h_ == nullptr) return false;
        void *stored = avl_delete(h_, &key);
        detail::drop_box<T>(stored);
        return stored != nullptr;
    }

    // avl_count: read without the lock.
    std::size_t size() const noexcept { return h_ != nullptr ? static_cast<std::size_t>(avl_count(h_)) : 0; }
    bool empty() const noexcept { return size() == 0; }

    // Calls f(const T&) for every item in order with the tree's lock held
    // for the whole walk (avl_walk). An exception from f skips the remaining
    // items and is rethrown once the lock is released.
    template <class F> void for_each(F &&f) const {
        if (h_ == nullptr) return;
        struct walk {
            F &f;
            std::exception_ptr failure;
        } w{f, nullptr};
        avl_walk(h_, &visit<walk>, &w);
        if (w.failure) std::rethrow_exception(w.failure);
    }

    // Step-wise ascending iteration (avl_traverse): each step takes the lock
    // on its own, so the tree must not change while an iterator is in use.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;

        iterator() noexcept = default;
        reference operator*() const noexcept { return *item_; }
        pointer operator->() const noexcept { return item_; }
        iterator &operator++() noexcept {
            item_ = static_cast<const T *>(avl_traverse(h_, &trav_));
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator &a, const iterator &b) noexcept { return a.item_ == b.item_; }
        friend bool operator!=(const iterator &a, const iterator &b) noexcept { return a.item_ != b.item_; }

    private:
        friend class tree;
        explicit iterator(avl_tree *h) noexcept : h_(h), trav_() { ++*this; }
        avl_tree *h_ = nullptr;
        avl_traverser trav_{};
        const T *item_ = nullptr;
    };
    using const_iterator = iterator;
    iterator begin() const noexcept { return h_ != nullptr ? iterator(h_) : iterator(); }
    iterator end() const noexcept { return iterator(); }

    // Destroys every item and the tree; the owner is empty afterwards.
    void reset() noexcept {
        h_.reset();
        state_.reset();
    }

private:
    struct state {
        Compare compare;
    };

    void create(Compare compare, std::error_code &ec) {
        try {
            state_ = std::make_unique<state>(state{std::move(compare)});
        } catch (const std::bad_alloc &) {
            detail::set_code(ec, BASE_ENOMEM);
            return;
        }
        h_ = decltype(h_)(avl_create(&order, state_.get()));
        if (h_ == nullptr) state_.reset();
        detail::set_code(ec, h_ != nullptr ? BASE_OK : BASE_ENOMEM);
    }

    static int order(const void *a, const void *b, void *param) noexcept {
        Compare &less = static_cast<state *>(param)->compare;
        const T &x = *static_cast<const T *>(a);
        const T &y = *static_cast<const T *>(b);
        if (less(x, y)) return -1;
        if (less(y, x)) return 1;
        return 0;
    }
    static void release(void *item, void *) noexcept { detail::drop_box<T>(item); }
    template <class W> static void visit(void *item, void *param) noexcept {
        W &w = *static_cast<W *>(param);
        if (w.failure) return;
        try {
            w.f(*static_cast<const T *>(item));
        } catch (...) {
            w.failure = std::current_exception();
        }
    }

    struct destroy {
        void operator()(avl_tree **h) const noexcept {
            if (*h != nullptr) avl_destroy(std::exchange(*h, nullptr), &release);
        }
    };
    // The tree comes before its comparator, so that assigning over an owner
    // releases the old tree before the comparator it was made with. The
    // comparator lives apart from the owner so that its address, the tree's
    // user parameter, survives moves of the owner.
    detail::owned<avl_tree, destroy> h_;
    std::unique_ptr<state> state_;
};
} // namespace mokadu

#endif // MOKADU_HPP_CXX17
#endif // MOKADU_AVL_HPP
