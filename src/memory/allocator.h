// Private view of the pooled allocator, for the library's own tests and
// reliability checks. Nothing here is exported.
#ifndef MOKADU_SRC_MEMORY_ALLOCATOR_H
#define MOKADU_SRC_MEMORY_ALLOCATOR_H

#include <cstdint>

#include "memory/classes.h"

// Classifies *size: returns the class index 0..9 and rewrites *size to the
// class's block size, or returns MEM_UNPOOLED with *size rewritten to the
// next multiple of 128 strictly above it (INT32_MAX + 1 and above wrap is
// avoided: such requests give MEM_UNPOOLED with *size set to -1).
int32_t mem_classify(int32_t *size);

// BASE_OK once started; BASE_ENOMEM when the registry cannot be had.
int mem_startup();

// Number of live blocks (the registry's count); 0 before start-up.
int32_t mem_live_count();
// Free blocks cached by class index right now.
int32_t mem_class_cached(int class_index);
int32_t mem_class_block_size(int class_index);
int32_t mem_class_capacity(int class_index);
// The registry node that records block, or null when block is not live.
const struct mem_node *mem_live_node(const void *block);

#endif
