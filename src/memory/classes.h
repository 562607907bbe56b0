// The allocator's ten size classes, by class index: the block size of each.
// The caches (allocator.cpp) and the slabs that carve the blocks (slab.h)
// both follow this table.
#ifndef MOKADU_SRC_MEMORY_CLASSES_H
#define MOKADU_SRC_MEMORY_CLASSES_H

#include <cstdint>

constexpr int MEM_CLASS_COUNT = 10;
constexpr int32_t MEM_CLASS_SIZES[MEM_CLASS_COUNT] = {8, 16, 32, 64, 128, 256, 512, 1024, 4096, 16384};

#endif
