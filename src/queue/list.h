// The cell that the queue and the stack share, their lock guard, and the
// steps both take the same way.
//
// Lock order: a list's own mutex before the allocator's lock. Cells are
// obtained before the list's mutex is taken and, except in destroy, released
// after it is dropped, so insertion and removal never hold both locks.
#ifndef MOKADU_SRC_QUEUE_LIST_H
#define MOKADU_SRC_QUEUE_LIST_H

#include <pthread.h>

#include "memory/lock.h"
#include "mokadu/memory.h"
#include "mokadu/queue.h"

struct list_cell {
    list_cell *next; // toward the tail (queue) or the bottom (stack)
    void *item;      // the caller's item; never null
};

// Holds a list's mutex for one scope.
struct list_lock {
    explicit list_lock(pthread_mutex_t *mutex) : mutex_(mutex) { mem_mutex_lock(mutex_); }
    ~list_lock() { pthread_mutex_unlock(mutex_); }
    list_lock(const list_lock &) = delete;
    list_lock &operator=(const list_lock &) = delete;

  private:
    pthread_mutex_t *mutex_;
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

// Destroy's walk, with the list's mutex held: hands each item of the chain
// to func (when not null) in chain order, each before its cell is released.
inline void list_drain(list_cell *first, list_item_func func) {
    while (first != nullptr) {
        list_cell *next = first->next;
        if (func != nullptr) func(first->item);
        list_cell_put(first);
        first = next;
    }
}

// Destroy's last steps, once the mutex is unlocked: destroys it, releases
// the handle, nulls the caller's variable and returns base_free's result.
template <typename List>
int list_release_handle(List **handle) {
    List *list = *handle;
    pthread_mutex_destroy(&list->mutex);
    int rc = base_free(&list);
    *handle = nullptr;
    return rc;
}

#endif
