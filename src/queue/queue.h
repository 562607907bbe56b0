// Private layout of the FIFO queue handle.
#ifndef MOKADU_SRC_QUEUE_QUEUE_H
#define MOKADU_SRC_QUEUE_QUEUE_H

#include <pthread.h>
#include <cstdint>

#include "list.h"
#include "mokadu/queue.h"

// Whenever mutex is free: head and tail are both null (count 0) or both set;
// following next from head reaches tail after count cells; tail->next is null.
struct queue {
    int32_t count;
    list_cell *head; // oldest item
    list_cell *tail; // newest item
    pthread_mutex_t mutex;
    pthread_cond_t ready; // signalled by a put while waiters > 0
    int32_t waiters;      // threads waiting for an item; under mutex
};

#endif
