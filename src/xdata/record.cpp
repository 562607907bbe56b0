// Record life cycle and the item bookkeeping every record source shares:
// key comparison, width codes, encoded sizes and item release.
#include <cstring>

#include "xdata/record.h"
#include "xdata/wire.h"

#include "mokadu/memory.h"

extern "C" MOKADU_API xdata *base_xdata_create(void) {
    auto *h = static_cast<xdata_header *>(base_malloc(sizeof(xdata_header)));
    if (h == nullptr) return nullptr;
    h->magic = XDATA_MAGIC;
    h->total = XDATA_HEADER_SIZE;
    h->nested = 0;
    base_lock_init(&h->lock);
    xdata *record = avl_create(xdata_compare, h);
    if (record == nullptr) {
        base_lock_destroy(&h->lock);
        h->magic = 0;
        base_free(&h);
    }
    return record;
}

namespace {

// Gives back one item's node, the item when it is a block of its own, then
// the item's bytes when they are a block of their own or its nested record.
// What an item owns is taken before the item is stored, so this is the
// reverse of the order the blocks were taken in.
void release_node(avl_node *node) {
    auto *item = static_cast<xdata_item *>(node->data);
    void *bytes = nullptr;
    xdata *child = nullptr;
    switch (item->type & XDATA_TYPE_MASK) {
    case XDATA_STR:
    case XDATA_BUFFER:
        if (!(item->in_node && item->data == xdata_inline_bytes(item))) bytes = item->data;
        break;
    case XDATA_SUBXDATA: child = item->child; break;
    default: break;
    }
    const bool own_block = !item->in_node;
    base_free(&node);
    if (own_block) base_free(&item);
    if (bytes != nullptr) base_free(&bytes);
    if (child != nullptr) xdata_destroy_record(&child);
}

// Gives back every item of a record that is being destroyed, in descending
// key order, and leaves its tree empty. A record is built in ascending key
// order (recover, and most insertions), so its blocks go back in the
// reverse of the order they were taken: each size class's cache then hands
// the next record built the same blocks in the same order, and the
// registry meets the same addresses again. Runs with the record's header
// lock held and without its tree's (see release_tree).
void release_items(avl_tree *tree) {
    avl_node *stack[AVL_MAX_HEIGHT]; // insertion keeps every tree within it
    int h = 0;
    avl_node *p = tree->root.link[0];
    for (;;) {
        for (; p != nullptr; p = p->link[1]) stack[h++] = p;
        if (h == 0) break;
        p = stack[--h];
        avl_node *lower = p->link[0];
        release_node(p);
        p = lower;
    }
    tree->root.link[0] = nullptr;
    tree->count.assign(0);
}

// Releases the emptied tree of a record that is being destroyed: its lock,
// then its handle. Its lock is not taken first, as avl_destroy would: with
// the record's header lock held, no record operation can hold or wait for
// it, and no other thread may use a record while it is destroyed.
void release_tree(avl_tree *tree) {
    base_lock_destroy(&tree->lock);
    tree->param = nullptr; // a stale handle fails validation
    base_free(&tree);
}

} // namespace

void xdata_destroy_record(xdata **handle) {
    if (handle == nullptr) return;
    xdata_header *h = xdata_valid(*handle);
    if (h == nullptr) return;
    {
        base_guard guard(&h->lock);
        // The record goes whole: its total needs no bookkeeping.
        release_items(*handle);
        release_tree(*handle);
        // Clear the magic so that a stale handle to the freed block fails
        // validation for as long as the block is not reused.
        h->magic = 0;
    }
    base_lock_destroy(&h->lock);
    base_free(&h);
    *handle = nullptr;
}

// On a refusal *handle keeps its value; only a destroyed record's handle is nulled.
extern "C" MOKADU_API void _base_xdata_destroy(xdata **handle) {
    if (handle == nullptr) return;
    xdata_header *h = xdata_valid(*handle);
    // A borrowed nested record belongs to its parent's item.
    if (h == nullptr || h->nested) return;
    xdata_destroy_record(handle);
}

extern "C" MOKADU_API int _base_xdata_destroy_flat(void **bytes) {
    return base_free(bytes);
}

// Both bytes widen to int before the subtraction, so the result stays within -255 to 255 and
// cannot wrap.
int xdata_compare(const void *a, const void *b, void *) {
    return static_cast<int>(*static_cast<const uint8_t *>(a)) -
           static_cast<int>(*static_cast<const uint8_t *>(b));
}

uint8_t xdata_width_code(int64_t length) {
    return xdata_wire::width_code(length < 0 ? 0 : static_cast<uint64_t>(length));
}

int32_t xdata_item_size(const xdata_item *item) {
    uint64_t length = 0; // a str's or buffer's bytes, a nested record's total
    switch (item->type & XDATA_TYPE_MASK) {
    case XDATA_STR:
    case XDATA_BUFFER: length = item->length; break;
    case XDATA_SUBXDATA: {
        if (item->child == nullptr) return -1;
        const xdata_header *ch = xdata_header_of(item->child);
        if (ch == nullptr) return -1;
        if (ch->total < 0) return ch->total + 2;
        length = static_cast<uint64_t>(ch->total);
        break;
    }
    default: break;
    }
    const uint64_t size = xdata_wire::item_size(item->type, length);
    return size == 0 || size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

void xdata_item_drop(void *data, void *) {
    auto *item = static_cast<xdata_item *>(data);
    if (item == nullptr) return;
    switch (item->type & XDATA_TYPE_MASK) {
    case XDATA_STR:
    case XDATA_BUFFER: xdata_item_drop_bytes(item); break;
    case XDATA_SUBXDATA: xdata_destroy_record(&item->child); break;
    default: break;
    }
    if (!item->in_node) base_free(&item);
}

void xdata_item_release(void *data, void *header) {
    auto *item = static_cast<xdata_item *>(data);
    if (item != nullptr && header != nullptr) {
        int32_t size = xdata_item_size(item);
        if (size > 0) static_cast<xdata_header *>(header)->total -= size;
    }
    xdata_item_drop(item, nullptr);
}

namespace {
// Recurses through xdata_depth, keeping the largest child depth in the int that param points to.
void deepest_child(void *data, void *param) {
    const auto *item = static_cast<const xdata_item *>(data);
    if ((item->type & XDATA_TYPE_MASK) != XDATA_SUBXDATA || item->child == nullptr) return;
    int d = xdata_depth(item->child);
    int *deepest = static_cast<int *>(param);
    if (d > *deepest) *deepest = d;
}
} // namespace

// A record holding a child that itself holds a record gets 3: the innermost returns 1, the middle
// 2.
int xdata_depth(const xdata *record) {
    int deepest = 0;
    avl_walk_ex(record, deepest_child, &deepest);
    return deepest + 1;
}

namespace {
struct owned_search {
    const void *block;
    bool found;
};

void search_item(void *data, void *param) {
    const auto *item = static_cast<const xdata_item *>(data);
    auto *search = static_cast<owned_search *>(param);
    // The walk carries on after a match, so without this check a later item would overwrite found
    // with false.
    if (search->found) return;
    switch (item->type & XDATA_TYPE_MASK) {
    case XDATA_STR:
    case XDATA_BUFFER: search->found = item->data == search->block; break;
    case XDATA_SUBXDATA:
        if (item->child != nullptr) search->found = xdata_owns_block(item->child, search->block);
        break;
    default: break;
    }
}
} // namespace

// Matches only the exact start address of an item's bytes, not a pointer into their middle.
bool xdata_owns_block(const xdata *record, const void *block) {
    owned_search search{block, false};
    avl_walk_ex(record, search_item, &search);
    return search.found;
}
