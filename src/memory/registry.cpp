// The registry's record and the process-wide store of its nodes; the
// operations themselves are inline in registry.h.
#include "memory/registry.h"

mem_node_store mem_nodes = {nullptr, 0, 0, 0};

bool mem_node_store_start() {
    if (mem_nodes.spare != nullptr) return true;
    if (mem_fault_refuse()) return false;
    void *stack = mem_platform_take(sizeof(mem_node *) * MEM_NODE_CACHE);
    if (stack == nullptr) return false;
    mem_nodes.spare = static_cast<mem_node **>(stack);
    mem_nodes.capacity = mem_nodes.admits = MEM_NODE_CACHE;
    return true;
}

mem_registry *mem_registry_create() {
    if (mem_fault_refuse()) return nullptr;
    auto *r = static_cast<mem_registry *>(mem_platform_take(sizeof(mem_registry)));
    if (r != nullptr) mem_registry_init(r);
    return r;
}
