// Private layout of the LIFO stack handle.
#ifndef MOKADU_SRC_STACK_STACK_H
#define MOKADU_SRC_STACK_STACK_H

#include <pthread.h>
#include <cstdint>

#include "../queue/list.h"
#include "mokadu/stack.h"

// Whenever mutex is free: following next from top passes count cells and
// ends at null; top is null exactly when count is 0.
struct stack {
    int32_t count;
    list_cell *top; // newest item
    pthread_mutex_t mutex;
    pthread_cond_t ready; // signalled by a put while waiters > 0
    int32_t waiters;      // threads waiting for an item; under mutex
};

#endif
