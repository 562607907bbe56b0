/* libmokadu: a locked LIFO stack of caller pointers, the queue's twin.
 * Items are opaque and never NULL, so a NULL result always means "empty".
 * The handle and its cells come from base_malloc; each stack owns one
 * non-recursive mutex, held only for a few pointer moves. */
#ifndef MOKADU_STACK_H
#define MOKADU_STACK_H

#include "base.h"
#include "queue.h" /* list_item_func */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stack stack;

/* New empty stack, or NULL when no memory. */
MOKADU_API stack *stack_create(void);

/* Takes the ADDRESS of the caller's stack variable. Calls func (if not NULL)
 * once per item, newest first, with the stack's lock held, frees every cell,
 * destroys the mutex, frees the handle, sets the variable to NULL and
 * returns base_free's result for the handle (BASE_OK). A NULL address or a
 * NULL variable give 0 and do nothing. func must not use the same stack, and
 * no other thread may use it (nor wait in stack_pop_wait) once this begins. */
MOKADU_API int stack_destroy(stack **handle, list_item_func func);

/* Number of items, or BASE_ENOTFOUND for a NULL stack. */
MOKADU_API int stack_count(stack *s);

/* Puts item on top. BASE_OK; BASE_EINVAL for a NULL item (tested first) or a
 * NULL stack; BASE_ENOMEM when no cell can be had (the stack is unchanged). */
MOKADU_API int stack_push(stack *s, void *item);

/* Removes and returns the newest item; NULL when the stack is empty or NULL. */
MOKADU_API void *stack_pop(stack *s);

/* As stack_pop, but an empty stack is waited on: returns the newest item as
 * soon as there is one, or NULL when timeout_ms milliseconds (measured on
 * CLOCK_MONOTONIC) pass without one. A negative timeout_ms waits without
 * limit, 0 does not wait; a NULL stack gives NULL at once. Waiters are woken
 * by pushes, one per item, and do not spin. Destroying the stack while a
 * thread waits in this call is the caller's error, like any use of a
 * destroyed handle. */
MOKADU_API void *stack_pop_wait(stack *s, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
