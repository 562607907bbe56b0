// The locked FIFO queue: cells are appended at the tail and taken from the
// head. The queue never reads through an item.
#include "queue/queue.h"

#include "base/hot.h"

extern "C" MOKADU_API queue *queue_create(void) {
    auto *q = static_cast<queue *>(base_malloc(int32_t(sizeof(queue))));
    if (q == nullptr) return nullptr;
    q->head = nullptr;
    q->tail = nullptr;
    list_init(q);
    return q;
}

extern "C" MOKADU_API int queue_destroy(queue **handle, list_item_func func) {
    if (handle == nullptr || *handle == nullptr) return BASE_OK;
    queue *q = *handle;
    {
        base_guard lock(&q->lock);
        list_drain(q->head, func);
    }
    return list_release_handle(handle);
}

extern "C" MOKADU_API int queue_count(queue *q) {
    if (q == nullptr) return BASE_ENOTFOUND;
    base_guard lock(&q->lock);
    return q->count;
}

extern "C" MOKADU_API MOKADU_HOT int queue_insert(queue *q, void *item) {
    if (item == nullptr) return BASE_EINVAL;
    if (q == nullptr) return BASE_EINVAL;
    list_cell *cell = list_cell_get(item);
    if (cell == nullptr) return BASE_ENOMEM;
    base_guard lock(&q->lock);
    if (q->head == nullptr)
        q->head = cell;
    else
        q->tail->next = cell;
    q->tail = cell;
    ++q->count;
    list_wake_one(q);
    return BASE_OK;
}

namespace {

// Unlinks the head cell, or returns null when the queue is empty. The caller
// holds the lock.
list_cell *queue_unlink(queue *q) {
    list_cell *cell = q->head;
    if (cell != nullptr) {
        q->head = cell->next;
        if (q->head == nullptr) q->tail = nullptr;
        --q->count;
    }
    return cell;
}

} // namespace

extern "C" MOKADU_API MOKADU_HOT void *queue_delete(queue *q) {
    if (q == nullptr) return nullptr;
    list_cell *cell;
    {
        base_guard lock(&q->lock);
        cell = queue_unlink(q);
    }
    return cell != nullptr ? list_cell_put(cell) : nullptr;
}

extern "C" MOKADU_API void *queue_delete_wait(queue *q, int timeout_ms) {
    if (q == nullptr) return nullptr;
    list_cell *cell;
    {
        base_guard lock(&q->lock);
        list_wait(q, timeout_ms, [q] { return q->head != nullptr; });
        cell = queue_unlink(q);
    }
    return cell != nullptr ? list_cell_put(cell) : nullptr;
}
