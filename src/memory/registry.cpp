// The registry's record and the process-wide store of its nodes; the
// operations themselves are inline in registry.h.
#include "memory/registry.h"

mem_node_store mem_nodes = {{}, 0, MEM_NODE_CACHE};

mem_registry *mem_registry_create() {
    if (mem_fault_refuse()) return nullptr;
    auto *r = static_cast<mem_registry *>(mem_platform_take(sizeof(mem_registry)));
    if (r == nullptr) return nullptr;
    r->root.lower = nullptr;
    r->root.higher_tags = 0;
    r->count = 0;
    return r;
}
