// Private layout of the LIFO stack handle.
#ifndef MOKADU_SRC_STACK_STACK_H
#define MOKADU_SRC_STACK_STACK_H

#include <atomic>
#include <cstdint>

#include "queue/list.h"
#include "mokadu/stack.h"

// Whenever lock is free: following next from top passes count cells and
// ends at null; top is null exactly when count is 0.
struct stack {
    int32_t count;
    list_cell *top; // newest item
    base_lock lock;
    std::atomic<uint32_t> ready; // advanced by a put while waiters > 0
    int32_t waiters;             // threads waiting for an item; under lock
};

#endif
