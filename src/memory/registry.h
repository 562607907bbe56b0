// The allocator's private record of live blocks: an AVL tree keyed by block
// address, whose nodes also tell the block's size class. Every function here
// runs with mem_lock held by the caller and takes no lock itself. Its record
// and nodes come from the raw block source, never from base_malloc. The
// operations are inline so that the allocator's calls compile into one unit
// with the balancing core.
#ifndef MOKADU_SRC_MEMORY_REGISTRY_H
#define MOKADU_SRC_MEMORY_REGISTRY_H

#include <cstdint>

#include "avl/core.h"
#include "mokadu/base.h"
#include "memory/platform.h"
#include "memory/slab.h"

constexpr int32_t MEM_UNPOOLED = -2;  // class index of a block above the pools
constexpr int MEM_NODE_CACHE = 1024;  // spare nodes kept for reuse

// A registry node: 16 bytes, so that it fits before a block of up to 32
// bytes in one cell. Nodes are 16-byte aligned, which leaves the low four
// bits of a link free: link 1 carries the node's tags there, link 0 none, so
// that a step to the lower side costs no masking.
//   bits 0-1: the kind, 0 for a solo node (one from the node slab, followed
//             by its block's address and class, see mem_solo_node), k > 0
//             for the node of a cell, whose block of class k - 1 follows it;
//   bits 2-3: the balance + 1.
// Either way the 8 bytes after the node tell the block: they are the block,
// or they hold its address, complemented (see mem_solo_node).
struct mem_node {
    static constexpr std::uintptr_t kTags = 15, kKind = 3, kBalance = 12;
    static constexpr int kBalanceShift = 2;
    mem_node *lower;
    std::uintptr_t higher_tags;

    mem_node *link(int d) const {
        return d == 0 ? lower : reinterpret_cast<mem_node *>(higher_tags & ~kTags);
    }
    void set_link(int d, mem_node *n) {
        if (d == 0)
            lower = n;
        else
            higher_tags = (higher_tags & kTags) | reinterpret_cast<std::uintptr_t>(n);
    }
    int balance() const { return int((higher_tags & kBalance) >> kBalanceShift) - 1; }
    void set_balance(int b) {
        higher_tags = (higher_tags & ~kBalance) | (std::uintptr_t(b + 1) << kBalanceShift);
    }
    bool in_cell() const { return (higher_tags & kKind) != 0; }
    // The key. For a cell's node it is computed, so that a descent through
    // cells reads nothing but the nodes; a branch, not a select, so that a
    // cell's key never waits for the load that only a solo node needs.
    std::uintptr_t key() const {
        const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(this) + sizeof(mem_node);
        return in_cell() ? after : ~*reinterpret_cast<const std::uintptr_t *>(after);
    }
    void *address() const { return reinterpret_cast<void *>(key()); }
    inline int32_t class_index() const;
};
static_assert(sizeof(mem_node) == MEM_CELL_NODE_BYTES, "a node fits its cell's node part");

// A node of the node slab, for a block without a cell: a piece of 32 bytes.
// The block's address is kept complemented, so that the registry holds no
// pointer to any block: valgrind's leak check then sees a block that its
// caller lost as lost, whatever its size.
struct mem_solo_node {
    mem_node node; // first: the registry links this
    std::uintptr_t hidden_address; // ~address
    int32_t class_index;
};
static_assert(sizeof(mem_solo_node) == MEM_SOLO_NODE_BYTES, "a solo node is one piece of the node slab");

inline mem_solo_node *mem_solo(mem_node *n) { return reinterpret_cast<mem_solo_node *>(n); }
inline const mem_solo_node *mem_solo(const mem_node *n) {
    return reinterpret_cast<const mem_solo_node *>(n);
}
inline int32_t mem_node::class_index() const {
    return in_cell() ? int32_t(higher_tags & kKind) - 1 : mem_solo(this)->class_index;
}

// The balancing core reaches a registry node through its tagged links.
template <>
struct mokadu::avl::Links<mem_node> {
    static mem_node *get(const mem_node *n, int d) { return n->link(d); }
    static void set(mem_node *n, int d, mem_node *v) { n->set_link(d, v); }
    static int balance(const mem_node *n) { return n->balance(); }
    static void set_balance(mem_node *n, int b) { n->set_balance(b); }
};

struct mem_registry {
    mem_node root; // root slot: only root.link[0] is used
    int32_t count;
};

// Process-wide, guarded by mem_lock like the registry itself: the recycling
// stack of spare nodes, MEM_NODE_CACHE of them once mem_node_store_start has
// had it from the raw source (none before). New nodes are carved from the
// node slab of the calling thread's arena; a node a full stack refuses goes
// back to the span it was carved from.
struct mem_node_store {
    mem_node **spare;
    int32_t fill;
    int32_t admits;   // capacity, or 0 from a trim until a node is carved
    int32_t capacity; // MEM_NODE_CACHE once the stack exists, else 0
};
extern mem_node_store mem_nodes;

// The stack from the raw source (once; a request like any other): true when
// it exists, false when refused.
bool mem_node_store_start();

// The node of a cell: the cell's start, right before its block.
inline mem_node *mem_cell_node(void *block) { return static_cast<mem_node *>(mem_cell_of(block)); }
// Marks a cell's node as the record of its block, of class klass; the
// insertion sets the links and the balance.
inline void mem_cell_node_init(mem_node *n, int klass) { n->higher_tags = std::uintptr_t(klass) + 1; }

// An empty registry in the caller's record.
inline void mem_registry_init(mem_registry *registry) {
    registry->root.lower = nullptr;
    registry->root.higher_tags = 0;
    registry->count = 0;
}
// An empty registry in a record of its own from the raw source (for tests;
// the allocator's record sits beside its lock), or null when refused.
mem_registry *mem_registry_create();

// The node source: the spare put back last, else a node carved from the
// node slab; null when the fault switch or the raw source refuses.
inline mem_node *mem_node_get() {
    if (mem_fault_refuse()) return nullptr;
    if (mem_nodes.fill > 0) return mem_nodes.spare[--mem_nodes.fill];
    mem_nodes.admits = mem_nodes.capacity;
    mem_slab *s = mem_slab_here(MEM_SLAB_NODES);
    return s == nullptr ? nullptr : static_cast<mem_node *>(mem_slab_take(*s));
}

// The node sink: onto the spare stack while it has room, else back to its slab.
inline void mem_node_put(mem_node *node) {
    if (mem_nodes.fill < mem_nodes.admits)
        mem_nodes.spare[mem_nodes.fill++] = node;
    else
        mem_slab_give(node);
}

// Every spare node goes back to its slab, and the stack takes none until a
// node is carved.
inline void mem_node_trim() {
    mem_nodes.admits = 0;
    while (mem_nodes.fill > 0) mem_slab_give(mem_nodes.spare[--mem_nodes.fill]);
}

// Spare nodes on the recycling stack (tests).
inline int mem_node_spare() { return mem_nodes.fill; }

namespace mem_detail {
// Written so that, inlined into a descent, "higher" and "equal" each become
// one comparison of the two addresses; being inline, it takes the branching
// descent (see core.h).
inline int compare_address(const void *key, const mem_node *node) {
    auto a = reinterpret_cast<std::uintptr_t>(key);
    auto b = node->key();
    return a > b ? 1 : a == b ? 0 : -1;
}
// The registry's descents branch (see core.h) and ask for no lines ahead:
// the allocation pair walks to addresses used a moment ago, whose nodes the
// caches still hold.
constexpr auto kDescent = mokadu::avl::Descent::branch;

template <class Make>
inline int insert(mem_registry *registry, const void *address, Make &&make) {
    auto cmp = [address](const mem_node *n) { return compare_address(address, n); };
    auto r = mokadu::avl::insert<kDescent>(&registry->root, registry->count, cmp, make);
    if (r.node == nullptr) return BASE_ENOMEM;
    return r.created ? BASE_OK : BASE_EEXIST;
}
} // namespace mem_detail

// BASE_OK; BASE_EEXIST when already recorded; BASE_ENOMEM when no node.
inline int mem_registry_insert(mem_registry *registry, void *address, int32_t class_index) {
    return mem_detail::insert(registry, address, [address, class_index]() -> mem_node * {
        mem_node *n = mem_node_get();
        if (n != nullptr) {
            n->higher_tags = 0; // solo
            mem_solo(n)->hidden_address = ~reinterpret_cast<std::uintptr_t>(address);
            mem_solo(n)->class_index = class_index;
        }
        return n;
    });
}

// Records a block of a cell class with the node of its own cell, which the
// caller has marked (mem_cell_node_init). BASE_OK or BASE_EEXIST (the node is
// not linked).
inline int mem_registry_insert_cell(mem_registry *registry, mem_node *node) {
    return mem_detail::insert(registry, node->address(), [node] { return node; });
}

// BASE_OK with *class_index_out set; BASE_ENOTFOUND (out untouched). A node
// of a cell stays in its cell; any other goes to the node sink.
inline int mem_registry_delete(mem_registry *registry, const void *address, int32_t *class_index_out) {
    auto take = [class_index_out](const mem_node *n) { *class_index_out = n->class_index(); };
    auto sink = [](mem_node *n) {
        if (!n->in_cell()) mem_node_put(n);
    };
    auto cmp = [address](const mem_node *n) { return mem_detail::compare_address(address, n); };
    const bool found =
        mokadu::avl::remove<mem_detail::kDescent>(&registry->root, registry->count, cmp, take, sink);
    return found ? BASE_OK : BASE_ENOTFOUND;
}

// The node that records address, or null when it is not recorded.
inline const mem_node *mem_registry_node(const mem_registry *registry, const void *address) {
    for (const mem_node *n = registry->root.link(0); n != nullptr;) {
        int c = mem_detail::compare_address(address, n);
        if (c == 0) return n;
        n = n->link(c > 0);
    }
    return nullptr;
}

// BASE_OK when recorded, else BASE_ENOTFOUND.
inline int mem_registry_find(const mem_registry *registry, const void *address) {
    return mem_registry_node(registry, address) != nullptr ? BASE_OK : BASE_ENOTFOUND;
}

#endif
