// The stack: the shared list behaviour in LIFO order, and its top link.
#include <gtest/gtest.h>

#include "queue/list_contract.h"
#include "stack/stack.h"

namespace {

// Bridges the untyped handle to stack_destroy's stack **: the typed copy goes in, and its value
// afterwards is stored back through handle.
int destroy_stack(void **handle, list_item_func func) {
    if (handle == nullptr) return stack_destroy(nullptr, func);
    auto *s = static_cast<stack *>(*handle);
    int rc = stack_destroy(&s, func);
    *handle = s;
    return rc;
}

const list_ops stack_ops = {
    "stack",
    [] { return static_cast<void *>(stack_create()); },
    destroy_stack,
    [](void *s) { return stack_count(static_cast<stack *>(s)); },
    [](void *s, void *it) { return stack_push(static_cast<stack *>(s), it); },
    [](void *s) { return stack_pop(static_cast<stack *>(s)); },
    false,
    [](void *l, int timeout_ms) { return stack_pop_wait(static_cast<stack *>(l), timeout_ms); },
    [](void *l) {
        auto *list = static_cast<stack *>(l);
        base_guard lock(&list->lock);
        return int(list->waiters);
    },
};

INSTANTIATE_TEST_SUITE_P(stack, list_contract, testing::Values(stack_ops));
INSTANTIATE_TEST_SUITE_P(stack, ListConcurrency, testing::Values(stack_ops));

// The chain from top passes count cells and ends at null.
void expect_links_sound(const stack *s) {
    // Top is null exactly when the count is 0; comparing the two conditions checks both directions
    // at once.
    EXPECT_EQ(s->top == nullptr, s->count == 0);
    const list_cell *cell = s->top;
    // Takes one hop per counted cell, so a count of 3 ends on the third cell's next. A shorter
    // chain stops at the assertion inside the loop, a longer one leaves cell non-null after it.
    for (int32_t i = 0; i < s->count; ++i) {
        ASSERT_NE(cell, nullptr);
        cell = cell->next;
    }
    EXPECT_EQ(cell, nullptr);
}

TEST(stack_links, top_follows_pushes_and_pops_and_clears_when_empty) {
    stack *s = stack_create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stack_pop(s), nullptr);
    expect_links_sound(s);
    for (uintptr_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(stack_push(s, item(i)), BASE_OK);
        ASSERT_NE(s->top, nullptr);
        EXPECT_EQ(s->top->item, item(i));
        expect_links_sound(s);
    }
    // The fourth push is refused its memory, so item 3 must still be on top and the chain still
    // three cells long.
    mem_fault_fail_nth(1);
    EXPECT_EQ(stack_push(s, item(4)), BASE_ENOMEM);
    mem_fault_fail_nth(0);
    EXPECT_EQ(s->top->item, item(3));
    expect_links_sound(s);
    // The index is unsigned, so the loop ends on reaching 0 and never goes below it; items come
    // back as 3, 2, 1.
    for (uintptr_t i = 3; i >= 1; --i) {
        EXPECT_EQ(stack_pop(s), item(i));
        expect_links_sound(s);
    }
    EXPECT_EQ(s->top, nullptr);
    EXPECT_EQ(stack_destroy(&s, nullptr), BASE_OK);
}

} // namespace
