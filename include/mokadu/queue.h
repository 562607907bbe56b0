/* libmokadu: a locked FIFO queue of caller pointers.
 * Items are opaque and never NULL, so a NULL result always means "empty".
 * The handle and its cells come from base_malloc; each queue owns one
 * non-recursive mutex, held only for a few pointer moves. */
#ifndef MOKADU_QUEUE_H
#define MOKADU_QUEUE_H

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Callback of queue_destroy and stack_destroy: receives each remaining item. */
typedef void (*list_item_func)(void *item);

typedef struct queue queue;

/* New empty queue, or NULL when no memory. */
MOKADU_API queue *queue_create(void);

/* Takes the ADDRESS of the caller's queue variable. Calls func (if not NULL)
 * once per item, oldest first, with the queue's lock held, frees every cell,
 * destroys the mutex, frees the handle, sets the variable to NULL and
 * returns base_free's result for the handle (BASE_OK). A NULL address or a
 * NULL variable give 0 and do nothing. func must not use the same queue, and
 * no other thread may use it (nor wait in queue_delete_wait) once this begins. */
MOKADU_API int queue_destroy(queue **handle, list_item_func func);

/* Number of items, or BASE_ENOTFOUND for a NULL queue. */
MOKADU_API int queue_count(queue *q);

/* Appends item at the tail. BASE_OK; BASE_EINVAL for a NULL item (tested
 * first) or a NULL queue; BASE_ENOMEM when no cell can be had (the queue is
 * unchanged). The queue never dereferences item. */
MOKADU_API int queue_insert(queue *q, void *item);

/* Removes and returns the oldest item; NULL when the queue is empty or NULL. */
MOKADU_API void *queue_delete(queue *q);

/* As queue_delete, but an empty queue is waited on: returns the oldest item
 * as soon as there is one, or NULL when timeout_ms milliseconds (measured on
 * CLOCK_MONOTONIC) pass without one. A negative timeout_ms waits without
 * limit, 0 does not wait; a NULL queue gives NULL at once. Waiters are woken
 * by insertions, one per item, and do not spin. Destroying the queue while a
 * thread waits in this call is the caller's error, like any use of a
 * destroyed handle. */
MOKADU_API void *queue_delete_wait(queue *q, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
