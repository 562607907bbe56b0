// The text dump's walk state and per-item writer, shared by the dump and
// its tests.
#ifndef MOKADU_SRC_XDATA_PRINT_H
#define MOKADU_SRC_XDATA_PRINT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// One per listing level, on the stack of the call that starts its walk.
struct xdata_print_state {
    FILE *stream;
    int32_t written; // sum of the counts the formatted writes report
};

// avl_node_func: writes one item's line (a nested record's listing in place)
// and adds the counts to state->written. Nothing for a null item or state.
void xdata_print_item(void *item, void *state);

// The text of a time line after "(time_t)\t", ending in a newline: ctime's
// text, or a line saying the value cannot be converted. Returns out.
const char *xdata_time_text(time_t value, char *out, size_t size);

#endif
