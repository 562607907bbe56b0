// The address registry: the second instance of the balancing core, with the
// address comparison inlined and a bounded stack of recycled nodes.
#include "registry.h"

#include <cstdint>

#include "../avl/core.h"
#include "mokadu/base.h"
#include "platform.h"

namespace {
// Shared process-wide; guarded by mem_lock like the registry itself.
struct {
    mem_node *nodes[MEM_NODE_CACHE];
    int32_t fill;
} g_spare;

// Written so that, inlined into a descent, "higher" and "equal" each become
// one comparison of the two addresses.
inline int compare_address(const void *key, const mem_node *node) {
    auto a = reinterpret_cast<std::uintptr_t>(key);
    auto b = reinterpret_cast<std::uintptr_t>(node->address);
    return a > b ? 1 : a == b ? 0 : -1;
}
} // namespace

mem_registry *mem_registry_create() {
    if (mem_fault_refuse()) return nullptr;
    auto *r = static_cast<mem_registry *>(mem_platform_take(sizeof(mem_registry)));
    if (r == nullptr) return nullptr;
    r->root.link[0] = r->root.link[1] = nullptr;
    r->count = 0;
    return r;
}

mem_node *mem_node_get() {
    if (mem_fault_refuse()) return nullptr;
    if (g_spare.fill > 0) return g_spare.nodes[--g_spare.fill];
    return static_cast<mem_node *>(mem_platform_take(sizeof(mem_node)));
}

void mem_node_put(mem_node *node) {
    if (g_spare.fill < MEM_NODE_CACHE)
        g_spare.nodes[g_spare.fill++] = node;
    else
        mem_platform_give(node);
}

int mem_node_spare() { return g_spare.fill; }

int mem_registry_insert(mem_registry *registry, void *address, int32_t class_index) {
    auto r = mokadu::avl::insert(
        &registry->root, registry->count,
        [address](const mem_node *n) { return compare_address(address, n); },
        [address, class_index]() -> mem_node * {
            mem_node *n = mem_node_get();
            if (n != nullptr) {
                n->address = address;
                n->class_index = class_index;
            }
            return n;
        });
    if (r.node == nullptr) return BASE_ENOMEM;
    return r.created ? BASE_OK : BASE_EEXIST;
}

int mem_registry_delete(mem_registry *registry, const void *address, int32_t *class_index_out) {
    bool found = mokadu::avl::remove(
        &registry->root, registry->count,
        [address](const mem_node *n) { return compare_address(address, n); },
        [class_index_out](const mem_node *n) { *class_index_out = n->class_index; },
        [](mem_node *n) { mem_node_put(n); });
    return found ? BASE_OK : BASE_ENOTFOUND;
}

int mem_registry_find(const mem_registry *registry, const void *address) {
    for (const mem_node *n = registry->root.link[0]; n != nullptr;) {
        int c = compare_address(address, n);
        if (c == 0) return BASE_OK;
        n = n->link[c > 0];
    }
    return BASE_ENOTFOUND;
}
