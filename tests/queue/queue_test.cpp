// The queue: the shared list behaviour in FIFO order, and the head and tail
// links that only the queue keeps.
#include <gtest/gtest.h>

#include "queue/list_contract.h"
#include "queue/queue.h"

namespace {

// Adapts queue_destroy to the untyped handle of list_ops. The pointer is copied into a typed local
// because queue_destroy takes a queue **, and whatever it leaves there is written back, so the
// caller sees the handle as queue_destroy left it.
int destroy_queue(void **handle, list_item_func func) {
    // A null handle is passed on rather than dereferenced here, so the result for it is
    // queue_destroy's own.
    if (handle == nullptr) return queue_destroy(nullptr, func);
    auto *q = static_cast<queue *>(*handle);
    int rc = queue_destroy(&q, func);
    *handle = q;
    return rc;
}

const list_ops queue_ops = {
    "queue",
    [] { return static_cast<void *>(queue_create()); },
    destroy_queue,
    [](void *q) { return queue_count(static_cast<queue *>(q)); },
    [](void *q, void *it) { return queue_insert(static_cast<queue *>(q), it); },
    [](void *q) { return queue_delete(static_cast<queue *>(q)); },
    true,
    [](void *l, int timeout_ms) { return queue_delete_wait(static_cast<queue *>(l), timeout_ms); },
    [](void *l) {
        auto *list = static_cast<queue *>(l);
        base_guard lock(&list->lock);
        return int(list->waiters);
    },
};

INSTANTIATE_TEST_SUITE_P(queue, list_contract, testing::Values(queue_ops));
INSTANTIATE_TEST_SUITE_P(queue, ListConcurrency, testing::Values(queue_ops));

// The links agree with the count: head..tail spans count cells, tail ends.
void expect_links_sound(const queue *q) {
    if (q->count == 0) {
        EXPECT_EQ(q->head, nullptr);
        EXPECT_EQ(q->tail, nullptr);
        return;
    }
    const list_cell *cell = q->head;
    // Starts at 1 because head is already the first cell: a count of 3 takes two hops and must
    // land on tail.
    for (int32_t i = 1; i < q->count; ++i) {
        ASSERT_NE(cell, nullptr);
        cell = cell->next;
    }
    EXPECT_EQ(cell, q->tail);
    ASSERT_NE(q->tail, nullptr);
    EXPECT_EQ(q->tail->next, nullptr);
}

TEST(queue_links, emptied_queue_clears_head_and_tail_and_next_cell_is_both) {
    queue *q = queue_create();
    ASSERT_NE(q, nullptr);
    // Taking from a new, empty queue gives null and must leave both links null.
    EXPECT_EQ(queue_delete(q), nullptr);
    expect_links_sound(q);
    for (uintptr_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(queue_insert(q, item(i)), BASE_OK);
        expect_links_sound(q);
    }
    for (uintptr_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(queue_delete(q), item(i));
        expect_links_sound(q);
    }
    // After the queue has been drained, an insert must set head as well as tail; a link left over
    // from the old cells would show here.
    ASSERT_EQ(queue_insert(q, item(7)), BASE_OK);
    EXPECT_EQ(q->head, q->tail);
    ASSERT_NE(q->head, nullptr);
    EXPECT_EQ(q->head->item, item(7));
    EXPECT_EQ(queue_destroy(&q, nullptr), BASE_OK);
}

TEST(queue_links, refused_cell_leaves_links_as_they_were) {
    queue *q = queue_create();
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(queue_insert(q, item(1)), BASE_OK);
    // With one item both links name the same cell, so an insert that touched either before getting
    // its memory would be noticed.
    const list_cell *head = q->head, *tail = q->tail;
    // Refuses the next allocator request, which is the one the insert below makes for its cell.
    mem_fault_fail_nth(1);
    EXPECT_EQ(queue_insert(q, item(2)), BASE_ENOMEM);
    // Refusal is switched off again before the queue is checked and destroyed.
    mem_fault_fail_nth(0);
    EXPECT_EQ(q->head, head);
    EXPECT_EQ(q->tail, tail);
    expect_links_sound(q);
    EXPECT_EQ(queue_destroy(&q, nullptr), BASE_OK);
}

} // namespace
