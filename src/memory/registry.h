// The allocator's private record of live blocks: an AVL tree keyed by block
// address, whose nodes also carry the block's size class. Every function here
// runs with mem_lock held by the caller and takes no lock itself. Its record
// and nodes come from the raw block source, never from base_malloc.
#ifndef MOKADU_SRC_MEMORY_REGISTRY_H
#define MOKADU_SRC_MEMORY_REGISTRY_H

#include <cstdint>

constexpr int32_t MEM_UNPOOLED = -2;   // class index of a block above the pools
constexpr int MEM_NODE_CACHE = 1024;  // spare nodes kept for reuse

struct mem_node {
    void *address; // the key
    int32_t class_index;
    mem_node *link[2];
    int8_t balance;
    uint8_t cache;
};

struct mem_registry {
    mem_node root; // root slot: only root.link[0] is used
    int32_t count;
};

mem_registry *mem_registry_create();
// BASE_OK; BASE_EEXIST when already recorded; BASE_ENOMEM when no node.
int mem_registry_insert(mem_registry *registry, void *address, int32_t class_index);
// BASE_OK with *class_index_out set; BASE_ENOTFOUND (out untouched).
int mem_registry_delete(mem_registry *registry, const void *address, int32_t *class_index_out);
// BASE_OK when recorded, else BASE_ENOTFOUND.
int mem_registry_find(const mem_registry *registry, const void *address);

mem_node *mem_node_get();
void mem_node_put(mem_node *node);
// Spare nodes on the recycling stack (tests).
int mem_node_spare();

#endif
