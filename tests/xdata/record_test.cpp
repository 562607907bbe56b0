// Record life cycle and the shared item bookkeeping: creation and its
// allocation failures, destruction (nested levels, borrowed and foreign
// handles), width codes, item sizes, key order and depth.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu.h"
#include "xdata/record.h"

namespace {

// Exercises records through the public insert calls and, for states those calls do not produce,
// through the record header and the underlying tree directly. Allocation tests take the
// allocator's live count first and compare it at the end, so a leak or an extra release shows up
// as a difference. Nested records are built with a local helper that keeps the child's flag and
// the parent's total by hand, so children have to be filled before they are attached. The
// remaining tests check pure functions of an item: its width code, its size and its key order.
int32_t total_of(const xdata *r) { return xdata_header_of(r)->total; }

// Stores child under key as the parent's own nested record, the way a
// nested insertion or the reader leaves it.
void attach_child(xdata *parent, int key, xdata *child) {
    // The item comes from the library's allocator because the parent takes it over: destroying the
    // parent has to bring the live count back to where it was.
    auto *item = static_cast<xdata_item *>(base_malloc(sizeof(xdata_item)));
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_NE(item, nullptr);
    std::memset(item, 0, sizeof *item);
    item->key = static_cast<uint8_t>(key);
    item->type = XDATA_SUBXDATA;
    item->child = child;
    // With this flag set, _base_xdata_destroy refuses the child's handle, which leaves its release
    // to the parent.
    xdata_header_of(child)->nested = 1;
    ASSERT_NE(avl_probe(parent, item), nullptr);
    // The item's size is read from the child's total at this moment, so the child must be complete
    // by now; a later insertion into it would not reach the parent's total. A child of 12 bytes
    // adds 14.
    xdata_header_of(parent)->total += xdata_item_size(item);
}

xdata_item scalar(uint8_t type) {
    xdata_item it{};
    it.key = 1;
    it.type = type;
    return it;
}

// The item has a length but no data behind it, so sizes up to 0xFFFFFFFF can be computed without
// allocating anything.
xdata_item bytes_item(uint8_t type, uint32_t length) {
    xdata_item it{};
    it.key = 1;
    it.type = type;
    it.length = length;
    return it;
}

TEST(XdataRecord, new_record_is_empty_with_total_8_and_destroy_nulls_the_handle) {
    int32_t live = mem_live_count();
    xdata *r = base_xdata_create();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(total_of(r), XDATA_HEADER_SIZE);
    EXPECT_EQ(avl_count(r), 0);
    EXPECT_EQ(xdata_header_of(r)->nested, 0);
    _base_xdata_destroy(&r);
    EXPECT_EQ(r, nullptr);
    _base_xdata_destroy(&r); // second destroy through the nulled variable
    EXPECT_EQ(mem_live_count(), live);
}

TEST(XdataRecord, create_returns_null_and_leaks_nothing_when_any_allocation_fails) {
    xdata *warm = base_xdata_create(); // start the allocator
    _base_xdata_destroy(&warm);
    int32_t live = mem_live_count();
    // Counting the requests of one successful creation gives the loop below its upper bound
    // without fixing the number here.
    mem_fault_reset_count();
    xdata *r = base_xdata_create();
    long requests = mem_fault_count();
    ASSERT_NE(r, nullptr);
    _base_xdata_destroy(&r);
    ASSERT_GE(requests, 2); // header and tree handle at least
    // Each pass fails a later request, so whatever the earlier requests obtained has to be given
    // back.
    for (long n = 1; n <= requests; ++n) {
        mem_fault_fail_nth(n);
        xdata *failed = base_xdata_create();
        mem_fault_fail_nth(0);
        EXPECT_EQ(failed, nullptr) << "request " << n;
        EXPECT_EQ(mem_live_count(), live) << "request " << n;
    }
}

TEST(XdataRecord, destroy_of_null_or_invalid_handles_changes_nothing) {
    _base_xdata_destroy(nullptr);
    xdata *none = nullptr;
    _base_xdata_destroy(&none);
    EXPECT_EQ(none, nullptr);

    xdata *r = base_xdata_create();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(base_xdata_insert_int8(r, 1, 7), BASE_OK);
    int32_t live = mem_live_count();
    xdata_header_of(r)->magic = 0x01020304u;
    // The call works on a second variable, so r still holds the handle for the restore and the
    // real destroy below.
    xdata *alias = r;
    _base_xdata_destroy(&alias);
    EXPECT_EQ(alias, r);
    EXPECT_EQ(mem_live_count(), live);
    // Without the restored magic the final destroy would refuse r as well and the record would
    // leak.
    xdata_header_of(r)->magic = XDATA_MAGIC;

    // A plain tree has the same C type as a record, so the difference can only be detected at run
    // time. The tree must survive the call, since avl_destroy releases it afterwards.
    avl_tree *bare = avl_create(xdata_compare, nullptr); // no header
    ASSERT_NE(bare, nullptr);
    xdata *headerless = bare;
    _base_xdata_destroy(&headerless);
    EXPECT_EQ(headerless, bare);
    avl_destroy(bare, nullptr);

    _base_xdata_destroy(&r);
    EXPECT_EQ(r, nullptr);
}

TEST(XdataRecord, destroy_releases_every_nested_level_and_what_it_owns) {
    int32_t live = mem_live_count();
    xdata *grandchild = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_buffer(grandchild, 3, 300, std::string(300, 'g').data()), BASE_OK);
    xdata *child = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_str(child, 1, "child"), BASE_OK);
    // The innermost pair is joined first, so that the child's total already includes the
    // grandchild when the parent adds it.
    attach_child(child, 2, grandchild);
    xdata *parent = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_str(parent, 9, "parent"), BASE_OK);
    attach_child(parent, 4, child);
    // "parent" takes key, type, one length byte, 6 letters and the NUL: 10. The child's total is 8
    // + 9 + (2 + 312) = 331, so the sum is 351.
    EXPECT_EQ(total_of(parent), 8 + 10 + (2 + total_of(child)));
    // This one call releases all three records; child and grandchild dangle afterwards and must
    // not be used.
    _base_xdata_destroy(&parent);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(XdataRecord, borrowed_nested_record_is_not_destroyed_through_its_handle) {
    int32_t live = mem_live_count();
    xdata *child = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int16(child, 1, 0x1234), BASE_OK);
    xdata *parent = base_xdata_create();
    attach_child(parent, 7, child);
    EXPECT_EQ(total_of(parent), 8 + 14);

    // The getter hands out the parent's own child, not a copy, so this handle is valid only as
    // long as the parent.
    xdata *borrowed = base_xdata_get_subxdata(parent, 7);
    ASSERT_EQ(borrowed, child);
    _base_xdata_destroy(&borrowed);
    EXPECT_EQ(borrowed, child); // refused: the variable keeps the handle
    uint16_t v = 0;
    EXPECT_EQ(base_xdata_get_int16(borrowed, 1, &v), BASE_OK);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(total_of(parent), 8 + 14);

    _base_xdata_destroy(&parent);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(XdataRecord, destroy_flat_releases_the_block_and_tolerates_null) {
    void *none = nullptr;
    EXPECT_EQ(_base_xdata_destroy_flat(&none), BASE_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(_base_xdata_destroy_flat(nullptr), BASE_OK);

    int32_t live = mem_live_count();
    void *bytes = base_malloc(8);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(_base_xdata_destroy_flat(&bytes), BASE_OK);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(XdataRecord, width_code_follows_the_length_borders) {
    // The lengths come in pairs around the largest value that fits one, two and three bytes: 255,
    // 65535 and 16777215.
    const struct {
        int64_t length;
        uint8_t code;
    } cases[] = {
        {0, XDATA_LEN8},         {1, XDATA_LEN8},          {255, XDATA_LEN8},
        {256, XDATA_LEN16},      {65535, XDATA_LEN16},     {65536, XDATA_LEN24},
        {16777215, XDATA_LEN24}, {16777216, XDATA_LEN32},  {INT32_MAX, XDATA_LEN32},
    };
    for (const auto &c : cases) EXPECT_EQ(xdata_width_code(c.length), c.code) << c.length;
}

TEST(XdataRecord, item_size_by_type_byte_and_length) {
    // An integer takes 2 bytes for key and type plus its value. Strings and buffers add a length
    // field and their bytes: 4 bytes at LEN8 give 2 + 1 + 4 = 7. LEN24 adds 6 just as LEN32 does,
    // because its length field also takes four bytes. A size of -1 means that the item has no
    // valid size.
    const struct {
        uint8_t type;
        uint32_t length;
        int32_t size;
    } cases[] = {
        {XDATA_INT8, 0, 3},
        {XDATA_INT16, 0, 4},
        {XDATA_INT32, 0, 6},
        {XDATA_TIME, 0, 6},
        {0x51, 0, 3}, // an integer's high nibble is not consulted
        {XDATA_STR | XDATA_LEN8, 4, 7},
        {XDATA_BUFFER | XDATA_LEN8, 255, 258},
        {XDATA_BUFFER | XDATA_LEN16, 256, 260},
        {XDATA_BUFFER | XDATA_LEN16, 65535, 65539},
        {XDATA_BUFFER | XDATA_LEN24, 65536, 65542},
        {XDATA_BUFFER | XDATA_LEN24, 16777215, 16777221},
        {XDATA_BUFFER | XDATA_LEN32, 16777216, 16777222},
        {XDATA_BUFFER | XDATA_LEN32, 5, 11}, // width as stored, not as the length needs
        {XDATA_STR | XDATA_LEN8, 0, 3},
        {XDATA_BUFFER | XDATA_LEN32, 0xFFFFFFFFu, -1}, // beyond a signed 32-bit size
        {XDATA_STR, 4, -1},                             // width code 0
        {XDATA_BUFFER | 0x50, 4, -1},
        {XDATA_STR | 0xF0, 4, -1},
        {0x00, 0, -1},
        {0x08, 0, -1},
        {0x0F, 0, -1},
    };
    for (const auto &c : cases) {
        xdata_item it = bytes_item(c.type, c.length);
        // The cast makes the message show a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(xdata_item_size(&it), c.size) << "type 0x" << std::hex << int(c.type);
    }
}

TEST(XdataRecord, nested_item_size_is_the_child_total_plus_two) {
    xdata *child = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int16(child, 1, 5), BASE_OK);
    xdata_item it = scalar(XDATA_SUBXDATA);
    it.child = child;
    // The child is 8 + 4 = 12 bytes, and the key and type in front of it make 14.
    EXPECT_EQ(xdata_item_size(&it), 14);
    it.child = nullptr;
    EXPECT_EQ(xdata_item_size(&it), -1);
    avl_tree *bare = avl_create(xdata_compare, nullptr);
    it.child = bare;
    EXPECT_EQ(xdata_item_size(&it), -1);
    avl_destroy(bare, nullptr);
    _base_xdata_destroy(&child);
}

TEST(XdataRecord, keys_compare_as_unsigned_bytes) {
    xdata_item a = scalar(XDATA_INT8), b = scalar(XDATA_INT8);
    a.key = 255;
    b.key = 1;
    // The result is the difference of the keys, 255 - 1. Read as signed bytes, 255 would be -1 and
    // sort before 1.
    EXPECT_EQ(xdata_compare(&a, &b, nullptr), 254);
    EXPECT_EQ(xdata_compare(&b, &a, nullptr), -254);
    EXPECT_EQ(xdata_compare(&a, &a, nullptr), 0);
    b.key = 0;
    EXPECT_EQ(xdata_compare(&a, &b, nullptr), 255);
}

TEST(XdataRecord, item_release_lowers_the_total_and_frees_what_the_item_owns) {
    xdata_item_release(nullptr, nullptr);
    xdata *r = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_str(r, 2, "abc"), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int32(r, 3, -2), BASE_OK);
    ASSERT_EQ(total_of(r), 8 + 7 + 6);
    int32_t live = mem_live_count();
    xdata_item probe{};
    // The comparison looks at the key alone, so a probe needs no other field.
    probe.key = 2;
    // The item lives in its node's block: it is released before the node.
    ASSERT_NE(avl_delete_release(r, &probe, xdata_item_release), nullptr);
    // Removing "abc" takes off key, type, length byte and 4 bytes of text: 21 - 7 = 14.
    EXPECT_EQ(total_of(r), 8 + 6);
    EXPECT_EQ(mem_live_count(), live - 2); // the item with its tree node, its bytes
    _base_xdata_destroy(&r);
}

TEST(XdataRecord, depth_counts_nesting_levels) {
    xdata *flat = base_xdata_create();
    EXPECT_EQ(xdata_depth(flat), 1);
    ASSERT_EQ(base_xdata_insert_int8(flat, 1, 1), BASE_OK);
    EXPECT_EQ(xdata_depth(flat), 1);

    xdata *inner = base_xdata_create();
    xdata *middle = base_xdata_create();
    attach_child(middle, 1, inner);
    xdata *shallow = base_xdata_create();
    attach_child(flat, 2, middle);  // flat -> middle -> inner: 3
    attach_child(flat, 3, shallow); // a shallower sibling does not count
    // The deepest branch decides: 1 + 2 through middle against 1 + 1 through shallow.
    EXPECT_EQ(xdata_depth(flat), 3);
    EXPECT_EQ(xdata_depth(middle), 2);
    // The other three records belong to flat by now and go with it.
    _base_xdata_destroy(&flat);
}

} // namespace
