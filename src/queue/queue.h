// Private layout of the FIFO queue handle.
#ifndef MOKADU_SRC_QUEUE_QUEUE_H
#define MOKADU_SRC_QUEUE_QUEUE_H

#include <atomic>
#include <cstdint>

#include "queue/list.h"
#include "mokadu/queue.h"

// Whenever lock is free: head and tail are both null (count 0) or both set;
// following next from head reaches tail after count cells; tail->next is null.
struct queue {
    int32_t count;
    list_cell *head; // oldest item
    list_cell *tail; // newest item
    base_lock lock;
    std::atomic<uint32_t> ready; // advanced by a put while waiters > 0
    int32_t waiters;             // threads waiting for an item; under lock
};

#endif
