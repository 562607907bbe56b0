// The cell that the queue and the stack share, and the steps both take the
// same way, waiting for an item included.
//
// Lock order: a list's own lock before the allocator's lock. Cells are
// obtained before the list's lock is taken and, except in destroy, released
// after it is dropped, so insertion and removal never hold both locks.
#ifndef MOKADU_SRC_QUEUE_LIST_H
#define MOKADU_SRC_QUEUE_LIST_H

#include <time.h>

#include <atomic>
#include <cstdint>

#include "base/lock.h"
#include "mokadu/memory.h"
#include "mokadu/queue.h"

struct list_cell {
    list_cell *next; // toward the tail (queue) or the bottom (stack)
    void *item;      // the caller's item; never null
};

// An unlinked cell holding item, or null when the allocator refuses.
inline list_cell *list_cell_get(void *item) {
    auto *cell = static_cast<list_cell *>(base_malloc(int32_t(sizeof(list_cell))));
    if (cell != nullptr) {
        cell->next = nullptr;
        cell->item = item;
    }
    return cell;
}

// Releases a cell that is no longer linked and returns its item.
inline void *list_cell_put(list_cell *cell) {
    void *item = cell->item;
    base_free(&cell);
    return item;
}

// Destroy's walk, with the list's lock held: hands each item of the chain
// to func (when not null) in chain order, each before its cell is released.
inline void list_drain(list_cell *first, list_item_func func) {
    while (first != nullptr) {
        list_cell *next = first->next;
        if (func != nullptr) func(first->item);
        list_cell_put(first);
        first = next;
    }
}

// Waiting for an item. Each list keeps, beside its lock, a wake-up counter
// `ready` (base_wait; deadlines on CLOCK_MONOTONIC, so that timeouts
// ignore changes of the wall clock) and `waiters`, the number of threads
// inside list_wait, guarded by the lock. A put wakes a waiter only while
// waiters is not 0, so that it costs one test more than a plain put when
// nobody waits. Each put wakes one waiter; a waiter that finds the list empty
// again (another thread took the item first) waits on, so an item never sits
// in the list while a thread sleeps in list_wait.
template <typename List>
inline void list_init(List *list) {
    list->count = 0;
    list->waiters = 0;
    list->ready.store(0, std::memory_order_relaxed);
    base_lock_init(&list->lock);
}

// After a put, with the list's lock held.
template <typename List>
inline void list_wake_one(List *list) {
    if (list->waiters != 0) base_wake(&list->ready);
}

// With the list's lock held: returns once has_item() is true or timeout_ms
// milliseconds have passed (negative: no limit; 0: at once), the lock held
// again. The caller then tests has_item() itself.
template <typename List, typename HasItem>
void list_wait(List *list, int timeout_ms, HasItem has_item) {
    if (has_item() || timeout_ms == 0) return;
    timespec deadline{};
    if (timeout_ms > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const int64_t ns = int64_t(deadline.tv_nsec) + int64_t(timeout_ms % 1000) * 1000000;
        deadline.tv_sec += timeout_ms / 1000 + time_t(ns / 1000000000);
        deadline.tv_nsec = long(ns % 1000000000);
    }
    ++list->waiters;
    while (!has_item()) {
        if (!base_wait(&list->lock, &list->ready, timeout_ms < 0 ? nullptr : &deadline)) break;
    }
    --list->waiters;
}

// Destroy's last steps, once the lock is released: destroys it, releases
// the handle, nulls the caller's variable and
// returns base_free's result. No thread may still wait on the list.
template <typename List>
int list_release_handle(List **handle) {
    List *list = *handle;
    base_lock_destroy(&list->lock);
    int rc = base_free(&list);
    *handle = nullptr;
    return rc;
}

#endif
