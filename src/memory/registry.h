// The allocator's private record of live blocks: an AVL tree keyed by block
// address, whose nodes also carry the block's size class. Every function here
// runs with mem_lock held by the caller and takes no lock itself. Its record
// and nodes come from the raw block source, never from base_malloc. The
// operations are inline so that the allocator's calls compile into one unit
// with the balancing core.
#ifndef MOKADU_SRC_MEMORY_REGISTRY_H
#define MOKADU_SRC_MEMORY_REGISTRY_H

#include <cstdint>

#include "../avl/core.h"
#include "mokadu/base.h"
#include "platform.h"
#include "slab.h"

constexpr int32_t MEM_UNPOOLED = -2;  // class index of a block above the pools
constexpr int MEM_NODE_CACHE = 1024;  // spare nodes kept for reuse

// 32 bytes, so that a node fits beside a block of up to 32 bytes in one cell
// (the class index sits after the links to avoid padding).
struct mem_node {
    void *address; // the key
    mem_node *link[2];
    int32_t class_index;
    int8_t balance;
};
static_assert(sizeof(mem_node) == MEM_CELL_BYTES - MEM_CELL_MAX_BLOCK, "a node is half a cell");

struct mem_registry {
    mem_node root; // root slot: only root.link[0] is used
    int32_t count;
};

// Process-wide, guarded by mem_lock like the registry itself: the recycling
// stack of spare nodes. New nodes are carved from the node slab of the
// calling thread's arena; a node a full stack refuses goes back to the span
// it was carved from.
struct mem_node_store {
    mem_node *spare[MEM_NODE_CACHE];
    int32_t fill;
};
extern mem_node_store mem_nodes;

// The node of a cell, at a fixed place after its block.
inline mem_node *mem_cell_node(void *block) {
    return reinterpret_cast<mem_node *>(static_cast<char *>(block) + MEM_CELL_MAX_BLOCK);
}
// A node that lives in its block's cell never joins the spare stack.
inline bool mem_node_in_cell(const mem_node *n) {
    return n->class_index >= 0 && n->class_index < MEM_CELL_CLASSES &&
           n == mem_cell_node(n->address);
}

mem_registry *mem_registry_create();

// The node source: the spare put back last, else a node carved from the
// node slab; null when the fault switch or the raw source refuses.
inline mem_node *mem_node_get() {
    if (mem_fault_refuse()) return nullptr;
    if (mem_nodes.fill > 0) return mem_nodes.spare[--mem_nodes.fill];
    mem_slab *s = mem_slab_here(MEM_SLAB_NODES);
    return s == nullptr ? nullptr : static_cast<mem_node *>(mem_slab_take(*s));
}

// The node sink: onto the spare stack while it has room, else back to its slab.
inline void mem_node_put(mem_node *node) {
    if (mem_nodes.fill < MEM_NODE_CACHE)
        mem_nodes.spare[mem_nodes.fill++] = node;
    else
        mem_slab_give(node);
}

// Spare nodes on the recycling stack (tests).
inline int mem_node_spare() { return mem_nodes.fill; }

namespace mem_detail {
// Written so that, inlined into a descent, "higher" and "equal" each become
// one comparison of the two addresses.
inline int compare_address(const void *key, const mem_node *node) {
    auto a = reinterpret_cast<std::uintptr_t>(key);
    auto b = reinterpret_cast<std::uintptr_t>(node->address);
    return a > b ? 1 : a == b ? 0 : -1;
}

template <class Make>
inline int insert(mem_registry *registry, const void *address, Make &&make) {
    auto r = mokadu::avl::insert(
        &registry->root, registry->count,
        [address](const mem_node *n) { return compare_address(address, n); }, make);
    if (r.node == nullptr) return BASE_ENOMEM;
    return r.created ? BASE_OK : BASE_EEXIST;
}
} // namespace mem_detail

// BASE_OK; BASE_EEXIST when already recorded; BASE_ENOMEM when no node.
inline int mem_registry_insert(mem_registry *registry, void *address, int32_t class_index) {
    return mem_detail::insert(registry, address, [address, class_index]() -> mem_node * {
        mem_node *n = mem_node_get();
        if (n != nullptr) {
            n->address = address;
            n->class_index = class_index;
        }
        return n;
    });
}

// Records a block of a cell class with the node of its own cell, whose
// payload the caller has set. BASE_OK or BASE_EEXIST (the node is not linked).
inline int mem_registry_insert_cell(mem_registry *registry, mem_node *node) {
    return mem_detail::insert(registry, node->address, [node] { return node; });
}

// BASE_OK with *class_index_out set; BASE_ENOTFOUND (out untouched). A node
// of a cell stays in its cell; any other goes to the node sink.
inline int mem_registry_delete(mem_registry *registry, const void *address, int32_t *class_index_out) {
    bool found = mokadu::avl::remove(
        &registry->root, registry->count,
        [address](const mem_node *n) { return mem_detail::compare_address(address, n); },
        [class_index_out](const mem_node *n) { *class_index_out = n->class_index; },
        [](mem_node *n) {
            if (!mem_node_in_cell(n)) mem_node_put(n);
        });
    return found ? BASE_OK : BASE_ENOTFOUND;
}

// The node that records address, or null when it is not recorded.
inline const mem_node *mem_registry_node(const mem_registry *registry, const void *address) {
    for (const mem_node *n = registry->root.link[0]; n != nullptr;) {
        int c = mem_detail::compare_address(address, n);
        if (c == 0) return n;
        n = n->link[c > 0];
    }
    return nullptr;
}

// BASE_OK when recorded, else BASE_ENOTFOUND.
inline int mem_registry_find(const mem_registry *registry, const void *address) {
    return mem_registry_node(registry, address) != nullptr ? BASE_OK : BASE_ENOTFOUND;
}

#endif
