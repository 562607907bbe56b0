// Deep copies of records and removal of single items.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "xdata/support.h"

namespace {

using namespace xdata_test;

// Same shape and balance bytes, node for node, with distinct item copies.
void expect_same_shape(const avl_node *a, const avl_node *b) {
    // A failed ASSERT returns from this helper only, not from the calling test. The check has to
    // come first: past it both pointers are null or neither is, so the single null test below
    // covers the two.
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a == nullptr) return;
    EXPECT_EQ(a->balance, b->balance);
    EXPECT_NE(a->data, b->data);
    // Only the first byte of each item is compared here; the calling test compares the rest
    // through the serialized bytes.
    EXPECT_EQ(*static_cast<const uint8_t *>(a->data), *static_cast<const uint8_t *>(b->data));
    expect_same_shape(a->link[0], b->link[0]);
    expect_same_shape(a->link[1], b->link[1]);
}

TEST(XdataClone, empty_record_clones_to_an_empty_record_of_total_8) {
    xdata *source = base_xdata_create();
    xdata *copy = base_xdata_clone(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_EQ(total_of(copy), XDATA_HEADER_SIZE);
    EXPECT_EQ(avl_count(copy), 0);
    // Four mark bytes, then total as four bytes with the most significant first: 8, the header
    // alone.
    EXPECT_EQ(bytes_of(copy), (Bytes{0x10, 0x20, 0x30, 0x40, 0, 0, 0, 8}));
    _base_xdata_destroy(&copy);
    _base_xdata_destroy(&source);
}

TEST(XdataClone, clone_has_the_same_shape_total_and_bytes_at_every_level) {
    xdata *source = make_rich(3);
    xdata *copy = base_xdata_clone(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(total_of(copy), total_of(source));
    EXPECT_EQ(avl_count(copy), avl_count(source));
    EXPECT_EQ(bytes_of(copy), bytes_of(source));
    // Walks both records down through the nested record at key 10 until the source has none left.
    // A copy that ends sooner fails the null check, and a deeper one would differ in the bytes
    // compared above.
    for (xdata *s = source, *c = copy; s != nullptr;
         s = base_xdata_get_subxdata(s, 10), c = base_xdata_get_subxdata(c, 10)) {
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, s);
        // param points to the record's header, so each level of the copy must have a header of its
        // own. With a shared one, a change of total in one record would show in the other.
        EXPECT_NE(c->param, s->param);
        expect_same_shape(s->root.link[0], c->root.link[0]);
    }
    _base_xdata_destroy(&copy);
    _base_xdata_destroy(&source);
}

TEST(XdataClone, clone_and_source_change_independently) {
    xdata *source = make_rich(2);
    const Bytes before = bytes_of(source);
    xdata *copy = base_xdata_clone(source);
    ASSERT_NE(copy, nullptr);

    // Replaces a string, removes key 7 and removes the nested record, all in the copy. Storage
    // shared with the source would show up as changed source bytes.
    EXPECT_EQ(base_xdata_insert_str(copy, 5, "a different string"), BASE_OK);
    EXPECT_EQ(base_xdata_delete(copy, 7), BASE_OK);
    EXPECT_EQ(base_xdata_delete(copy, 10), BASE_OK);
    EXPECT_EQ(bytes_of(source), before);

    // The copy's bytes outlive the source's.
    xdata *again = base_xdata_clone(source);
    // The source must go before again is read; in the other order a block shared by the two would
    // pass unnoticed.
    _base_xdata_destroy(&source);
    EXPECT_EQ(bytes_of(again), before);
    char *text = nullptr;
    EXPECT_EQ(base_xdata_get_str(copy, 5, &text), BASE_OK);
    EXPECT_STREQ(text, "a different string");
    base_free(&text);
    _base_xdata_destroy(&again);
    _base_xdata_destroy(&copy);
}

TEST(XdataClone, clone_of_a_borrowed_nested_record_is_an_ordinary_record) {
    xdata *source = make_rich(3);
    xdata *borrowed = base_xdata_get_subxdata(source, 10);
    ASSERT_NE(borrowed, nullptr);
    xdata *copy = base_xdata_clone(borrowed);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(bytes_of(copy), bytes_of(borrowed));
    // Insertion succeeds because the clone does not take over the read-only state of the borrowed
    // record it was made from.
    EXPECT_EQ(base_xdata_insert_int8(copy, 1, 9), BASE_OK);
    EXPECT_EQ(base_xdata_delete(copy, 2), BASE_OK);

    // Its own nested record is held inside it, so read-only once borrowed.
    xdata *inner = base_xdata_get_subxdata(copy, 10);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(base_xdata_insert_int8(inner, 1, 9), BASE_EINVAL);
    // Destroying a borrowed record leaves the caller's pointer set, since the record belongs to
    // copy and is released with it. For an owned record, as with copy below, the pointer becomes
    // null.
    _base_xdata_destroy(&inner);
    EXPECT_NE(inner, nullptr);

    _base_xdata_destroy(&copy);
    EXPECT_EQ(copy, nullptr);
    _base_xdata_destroy(&source);
}

// Items only a decoded string can hold: strings without a zero byte within
// their length, items of length 0, width codes wider than the length needs.
TEST(XdataClone, decoded_items_clone_to_the_same_bytes) {
    // Each entry is key, type byte, then the length and data if the kind has them. The clone must
    // keep the stored length width: the 32-bit case takes 1 + 1 + 4 + 2 = 8 bytes, total 16, while
    // a clone that picked the shortest width would give 5 bytes and total 13.
    const std::vector<Bytes> cases = {
        {1, 0x15, 3, 'a', 'b', 'c'},      // string without its zero byte
        {1, 0x15, 0},                     // string of length 0
        {1, 0x16, 0},                     // buffer of length 0
        {1, 0x45, 0, 0, 0, 2, 'z', 0},    // 32-bit length field for 2 bytes
        {0, 0x01, 5, 2, 0x26, 0, 1, 0xEE}, // key 0 and a 16-bit length field
    };
    for (const Bytes &items : cases) {
        const Bytes flat = encoded(items);
        xdata *source = base_xdata_recover_len(flat.data(), flat.size());
        ASSERT_NE(source, nullptr);
        // Taken with the source already built, so the later comparison measures the clone's blocks
        // alone.
        const int32_t live = mem_live_count();
        xdata *copy = base_xdata_clone(source);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(bytes_of(copy), flat);
        EXPECT_EQ(total_of(copy), total_of(source));
        _base_xdata_destroy(&copy);
        EXPECT_EQ(mem_live_count(), live);
        _base_xdata_destroy(&source);
    }
}

TEST(XdataClone, string_copy_stays_terminated_behind_its_length) {
    const Bytes flat = encoded({3, 0x15, 3, 'a', 'b', 'c'});
    xdata *source = base_xdata_recover_len(flat.data(), flat.size());
    ASSERT_NE(source, nullptr);
    xdata *copy = base_xdata_clone(source);
    ASSERT_NE(copy, nullptr);
    uint32_t length = 0;
    const char *bytes = static_cast<const char *>(base_xdata_get_bufferp(copy, 3, &length));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(length, 3u);
    // Index 3 lies past the reported length but inside the block, which has one extra byte for the
    // terminator. The string comparison below relies on it.
    EXPECT_EQ(bytes[3], '\0');
    EXPECT_STREQ(bytes, "abc");
    _base_xdata_destroy(&copy);
    _base_xdata_destroy(&source);
}

TEST(XdataClone, invalid_source_gives_null_and_allocates_nothing) {
    xdata *record = base_xdata_create();
    const int32_t live = mem_live_count();
    EXPECT_EQ(base_xdata_clone(nullptr), nullptr);
    // Kept in a local because param is cleared further down and has to be restored from it.
    xdata_header *header = xdata_header_of(record);
    // The mark bytes 10 20 30 40 in reverse order, so a check that ignored byte order would let
    // this through.
    header->magic = 0x40302010u;
    EXPECT_EQ(base_xdata_clone(record), nullptr);
    // Restored before the next case, so that the null param is the only thing wrong with the
    // record there.
    header->magic = XDATA_MAGIC;
    record->param = nullptr;
    EXPECT_EQ(base_xdata_clone(record), nullptr);
    record->param = header;
    EXPECT_EQ(mem_live_count(), live);
    _base_xdata_destroy(&record);
}

TEST(XdataClone, every_failed_allocation_gives_null_and_leaks_nothing) {
    xdata *source = make_rich(3);
    const Bytes want = bytes_of(source);

    // Counts the allocation requests of one successful clone; that number is the upper bound of
    // the failure loop.
    mem_fault_reset_count();
    xdata *copy = base_xdata_clone(source);
    const long requests = mem_fault_count();
    ASSERT_NE(copy, nullptr);
    _base_xdata_destroy(&copy);
    // Guards the loop below: with a count near zero it would pass while testing next to nothing.
    ASSERT_GT(requests, 30);

    // Requests are numbered from 1. Failing each in turn stops the clone at a different depth, and
    // whatever it had built by then must be released again.
    for (long i = 1; i <= requests; ++i) {
        const int32_t live = mem_live_count();
        mem_fault_fail_nth(i);
        copy = base_xdata_clone(source);
        // Zero disarms the fault; left armed, it could hit a later allocation.
        mem_fault_fail_nth(0);
        EXPECT_EQ(copy, nullptr) << "request " << i;
        // If a clone comes back in spite of the fault, it is freed so that the count below reports
        // leaks only.
        if (copy != nullptr) _base_xdata_destroy(&copy);
        EXPECT_EQ(mem_live_count(), live) << "request " << i;
    }
    EXPECT_EQ(bytes_of(source), want);
    copy = base_xdata_clone(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(bytes_of(copy), want);
    _base_xdata_destroy(&copy);
    _base_xdata_destroy(&source);
}

TEST(XdataDelete, removal_lowers_total_by_the_item_size_and_frees_what_it_owns) {
    xdata *child = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int32(child, 1, 5), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int32(child, 2, 6), BASE_OK);
    // Header 8 plus two int32 items of 6 bytes each. As a nested item the child adds key and type,
    // which gives the 22 in the table.
    ASSERT_EQ(total_of(child), 20);
    const std::vector<uint8_t> b300(300, 1);

    struct Case {
        const char *what;
        // One signature for all kinds; each lambda uses just the arguments it needs. Without
        // captures they convert to plain function pointers.
        int (*insert)(xdata *, xdata *, const uint8_t *);
        // Serialized size of the item: key, type, length field if there is one, data. "abc" takes
        // 2 + 1 + 4 = 7 with its zero byte; 300 bytes need a 16-bit length, so 2 + 2 + 300 = 304.
        int32_t size;
    };
    const Case cases[] = {
        {"int8", [](xdata *r, xdata *, const uint8_t *) { return base_xdata_insert_int8(r, 9, 1); }, 3},
        {"int16", [](xdata *r, xdata *, const uint8_t *) { return base_xdata_insert_int16(r, 9, 1); }, 4},
        {"int32", [](xdata *r, xdata *, const uint8_t *) { return base_xdata_insert_int32(r, 9, 1); }, 6},
        {"time", [](xdata *r, xdata *, const uint8_t *) { return base_xdata_insert_time(r, 9, 1); }, 6},
        {"str", [](xdata *r, xdata *, const uint8_t *) { return base_xdata_insert_str(r, 9, "abc"); }, 7},
        {"buffer", [](xdata *r, xdata *, const uint8_t *b) { return base_xdata_insert_buffer(r, 9, 300, b); }, 304},
        {"nested", [](xdata *r, xdata *c, const uint8_t *) { return base_xdata_insert_subxdata(r, 9, c); }, 22},
    };
    for (const Case &c : cases) {
        xdata *record = base_xdata_create();
        // This item stays throughout, so after each removal total must be 8 + 3 = 11.
        ASSERT_EQ(base_xdata_insert_int8(record, 1, 1), BASE_OK);
        const int32_t live = mem_live_count();
        ASSERT_EQ(c.insert(record, child, b300.data()), BASE_OK) << c.what;
        const int32_t before = total_of(record);
        EXPECT_EQ(base_xdata_delete(record, 9), BASE_OK) << c.what;
        EXPECT_EQ(before - total_of(record), c.size) << c.what;
        EXPECT_EQ(total_of(record), 11) << c.what;
        EXPECT_EQ(base_xdata_gettype(record, 9), BASE_ENOTFOUND) << c.what;
        // The baseline includes the child's own blocks. An equal count in the nested case
        // therefore means that removal released a separate copy and left the child for the destroy
        // after the loop.
        EXPECT_EQ(mem_live_count(), live) << c.what;
        _base_xdata_destroy(&record);
    }
    _base_xdata_destroy(&child);
}

TEST(XdataDelete, absent_key_gives_enotfound_and_changes_nothing) {
    xdata *record = make_rich(1);
    const Bytes before = bytes_of(record);
    // Key 0 counts as absent here, not as invalid: unlike the getters, deletion accepts it,
    // because decoded records can hold it.
    for (int key : {0, 10, 12, 254}) {
        EXPECT_EQ(base_xdata_delete(record, static_cast<uint8_t>(key)), BASE_ENOTFOUND) << key;
    }
    EXPECT_EQ(bytes_of(record), before);
    xdata *empty = base_xdata_create();
    EXPECT_EQ(base_xdata_delete(empty, 1), BASE_ENOTFOUND);
    _base_xdata_destroy(&empty);
    _base_xdata_destroy(&record);
}

TEST(XdataDelete, key_0_of_a_decoded_record_is_removed) {
    const Bytes flat = encoded({0, 0x01, 7, 1, 0x01, 8});
    xdata *record = base_xdata_recover_len(flat.data(), flat.size());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(base_xdata_delete(record, 0), BASE_OK);
    EXPECT_EQ(bytes_of(record), encoded({1, 0x01, 8}));
    EXPECT_EQ(base_xdata_delete(record, 0), BASE_ENOTFOUND);
    _base_xdata_destroy(&record);
}

TEST(XdataDelete, bad_or_borrowed_record_gives_einval_and_changes_nothing) {
    xdata *record = make_rich(2);
    const Bytes before = bytes_of(record);
    EXPECT_EQ(base_xdata_delete(nullptr, 1), BASE_EINVAL);
    xdata_header *header = xdata_header_of(record);
    header->magic = 0;
    EXPECT_EQ(base_xdata_delete(record, 1), BASE_EINVAL);
    // The mark must be valid again before the nested record can be fetched through a getter.
    header->magic = XDATA_MAGIC;
    xdata *borrowed = base_xdata_get_subxdata(record, 10);
    EXPECT_EQ(base_xdata_delete(borrowed, 1), BASE_EINVAL);
    EXPECT_EQ(base_xdata_gettype(borrowed, 1), XDATA_INT8);
    EXPECT_EQ(bytes_of(record), before);
    // The borrowed record is not destroyed separately; it goes with its holder.
    _base_xdata_destroy(&record);
}

} // namespace
