// The text dump: base_xdata_print and base_xdata_fprint list a record one
// line per item in key order, nested records in place between two borders.
//
// Locks: the record's header lock is held around the header line and the
// walk, so a replacement (which releases old bytes under the header lock)
// never runs beside it; avl_walk takes the tree lock inside. A nested listing
// takes the child's locks while the parent's are held: outer before inner.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "xdata/print.h"
#include "xdata/record.h"

namespace {

const char kInvalid[] = "\tIt's NOT valid X data\n";
const char kBorder[] = "\n\t\t+------------------------+\n";

// The one writer: printf is vfprintf on stdout, so every write goes here.
__attribute__((format(printf, 2, 3))) int xdata_emit(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(stream, format, args);
    va_end(args);
    return n;
}

// Lists record on stream; returns the count of everything written at this
// level and (except on standard output) below it.
int32_t xdata_list(FILE *stream, xdata *record) {
    xdata_header *header = xdata_valid(record);
    if (header == nullptr) {
        int n = xdata_emit(stream, "%s", kInvalid);
        std::fflush(stream);
        return n;
    }
    base_guard lock(&header->lock);
    xdata_print_state state{stream, xdata_emit(stream, "Total length is %d\n", header->total)};
    avl_walk(record, xdata_print_item, &state);
    return state.written;
}

} // namespace

const char *xdata_time_text(time_t value, char *out, size_t size) {
    // ctime_r: the same text as ctime without its shared static buffer,
    // which concurrent dumps would overwrite.
    char text[64];
    if (ctime_r(&value, text) != nullptr)
        std::snprintf(out, size, "%s", text);
    else
        std::snprintf(out, size, "%lld (cannot be converted to a date)\n",
                      static_cast<long long>(value));
    return out;
}

void xdata_print_item(void *item_ptr, void *state_ptr) {
    auto *item = static_cast<xdata_item *>(item_ptr);
    auto *state = static_cast<xdata_print_state *>(state_ptr);
    if (item == nullptr || state == nullptr) return;
    FILE *out = state->stream;

    state->written += xdata_emit(out, "\t%u.\t", static_cast<unsigned>(item->key));
    std::fflush(out);

    switch (item->type & XDATA_TYPE_MASK) {
    case XDATA_INT8:
        state->written += xdata_emit(out, "(int8)\t%d\n", static_cast<int>(item->value & 0xFFu));
        break;
    case XDATA_INT16:
        state->written += xdata_emit(out, "(int16)\t%d\n", static_cast<int>(item->value & 0xFFFFu));
        break;
    case XDATA_INT32:
        state->written += xdata_emit(out, "(int32)\t%d\n", static_cast<int32_t>(item->value));
        break;
    case XDATA_TIME: {
        char text[96];
        time_t when = static_cast<int32_t>(item->value);
        state->written += xdata_emit(out, "(time_t)\t%s", xdata_time_text(when, text, sizeof text));
        break;
    }
    case XDATA_STR:
        state->written += xdata_emit(out, "(str)\t%s\n", reinterpret_cast<const char *>(item->data));
        break;
    case XDATA_BUFFER:
        // The full address: pointers are wider than the 32 bits of "%x".
        state->written += xdata_emit(out, "(buf%02x)\tUser defined data ([%" PRIxPTR "]%d bytes)\n",
                                     static_cast<unsigned>(item->type & XDATA_WIDTH_MASK),
                                     reinterpret_cast<uintptr_t>(item->data),
                                     static_cast<int>(item->length));
        break;
    case XDATA_SUBXDATA:
        state->written += xdata_emit(out, "%s", kBorder);
        if (out == stdout)
            (void)xdata_list(out, item->child); // standard output: not counted
        else
            state->written += xdata_list(out, item->child);
        state->written += xdata_emit(out, "%s", kBorder);
        break;
    default:
        break; // no operation creates another code: the key prefix alone
    }
    std::fflush(out);
}

extern "C" MOKADU_API void base_xdata_print(xdata *record) { (void)xdata_list(stdout, record); }

extern "C" MOKADU_API int base_xdata_fprint(FILE *stream, xdata *record) {
    if (stream == nullptr) return 0;
    return xdata_list(stream, record);
}
