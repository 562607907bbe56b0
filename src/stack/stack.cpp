// The locked LIFO stack, the queue's twin: cells are pushed on and popped
// from the top. The stack never reads through an item.
#include "stack/stack.h"

#include "base/hot.h"

extern "C" MOKADU_API stack *stack_create(void) {
    auto *s = static_cast<stack *>(base_malloc(int32_t(sizeof(stack))));
    if (s == nullptr) return nullptr;
    s->top = nullptr;
    list_init(s);
    return s;
}

extern "C" MOKADU_API int stack_destroy(stack **handle, list_item_func func) {
    if (handle == nullptr || *handle == nullptr) return BASE_OK;
    stack *s = *handle;
    {
        base_guard lock(&s->lock);
        list_drain(s->top, func);
    }
    return list_release_handle(handle);
}

// A null stack is answered as the queue answers a null queue.
extern "C" MOKADU_API int stack_count(stack *s) {
    if (s == nullptr) return BASE_ENOTFOUND;
    base_guard lock(&s->lock);
    return s->count;
}

extern "C" MOKADU_API MOKADU_HOT int stack_push(stack *s, void *item) {
    if (item == nullptr) return BASE_EINVAL;
    if (s == nullptr) return BASE_EINVAL;
    list_cell *cell = list_cell_get(item);
    if (cell == nullptr) return BASE_ENOMEM;
    base_guard lock(&s->lock);
    cell->next = s->top;
    s->top = cell;
    ++s->count;
    list_wake_one(s);
    return BASE_OK;
}

namespace {

// Unlinks the top cell, or returns null when the stack is empty. The caller
// holds the lock.
list_cell *stack_unlink(stack *s) {
    list_cell *cell = s->top;
    if (cell != nullptr) {
        s->top = cell->next;
        --s->count;
    }
    return cell;
}

} // namespace

extern "C" MOKADU_API MOKADU_HOT void *stack_pop(stack *s) {
    if (s == nullptr) return nullptr;
    list_cell *cell;
    {
        base_guard lock(&s->lock);
        cell = stack_unlink(s);
    }
    return cell != nullptr ? list_cell_put(cell) : nullptr;
}

extern "C" MOKADU_API void *stack_pop_wait(stack *s, int timeout_ms) {
    if (s == nullptr) return nullptr;
    list_cell *cell;
    {
        base_guard lock(&s->lock);
        list_wait(s, timeout_ms, [s] { return s->top != nullptr; });
        cell = stack_unlink(s);
    }
    return cell != nullptr ? list_cell_put(cell) : nullptr;
}
