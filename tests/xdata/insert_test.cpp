// The six insertions: key and handle validation, stored values, type bytes
// and sizes over the width borders, the total through insertion and
// replacement, refusal of another kind, allocation failure on every path,
// and concurrent writers and readers on one record.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu.h"
#include "xdata/record.h"

namespace {

// The stored running total, read as it stands. summed_total works the same figure out from the
// items, and the tests compare the two to catch drift.
int32_t total_of(const xdata *r) { return xdata_header_of(r)->total; }

// Finds an item through the tree itself, bypassing the getters, so tests can see the raw type byte
// and value bits. Only the probe's key is filled in, as that is what the lookup goes by. The
// result points into the record, so tests look an item up again after each insertion instead of
// keeping an old pointer.
const xdata_item *item_at(xdata *r, int key) {
    xdata_item probe{};
    probe.key = static_cast<uint8_t>(key);
    return static_cast<const xdata_item *>(avl_find(r, &probe));
}

// Everything observable about a record's items, for "left exactly as it was".
struct item_view {
    // Holds the full type byte, width bits included, so a changed length code also counts as a
    // difference. Depending on the kind, either value or bytes is filled and the other keeps its
    // default, which lets one comparison serve all kinds.
    uint8_t key, type;
    uint32_t value;
    std::string bytes;
    bool operator==(const item_view &o) const {
        return key == o.key && type == o.type && value == o.value && bytes == o.bytes;
    }
};
struct record_view {
    int32_t total;
    std::vector<item_view> items;
    bool operator==(const record_view &o) const { return total == o.total && items == o.items; }
};

// Walk callback that copies one item into the vector behind param. The contents are copied, not
// referenced, so a view taken before a call can still be compared after the call has replaced
// items.
void collect(void *data, void *param) {
    const auto *it = static_cast<const xdata_item *>(data);
    item_view v{it->key, it->type, 0, {}};
    // The kind is the type byte without its width bits: 0x25 is a string with a 16-bit length, and
    // must take the same branch as 0x15. A nested record falls through both branches, so only its
    // key and type are captured.
    int kind = it->type & XDATA_TYPE_MASK;
    if (kind == XDATA_STR || kind == XDATA_BUFFER)
        v.bytes.assign(reinterpret_cast<const char *>(it->data), it->length);
    else if (kind != XDATA_SUBXDATA)
        v.value = it->value;
    static_cast<std::vector<item_view> *>(param)->push_back(v);
}

// Snapshot of the header total plus the items in walk order. Two snapshots are equal only if the
// total, the number of items and each item's fields agree.
record_view view_of(xdata *r) {
    record_view v{total_of(r), {}};
    avl_walk_ex(r, collect, &v.items);
    return v;
}

// Walk callback for summed_total; param must point to an int64_t, since the cast cannot check it.
void add_size(void *data, void *param) {
    *static_cast<int64_t *>(param) += xdata_item_size(static_cast<const xdata_item *>(data));
}

// Recomputes the serialized size from nothing but the items: a record holding one int8 gives 8 + 3
// = 11. The 64-bit sum leaves room above the 32-bit stored total.
int64_t summed_total(const xdata *r) {
    int64_t sum = XDATA_HEADER_SIZE;
    avl_walk_ex(r, add_size, &sum);
    return sum;
}

// Allocator requests one base_malloc makes (its block and its registry node).
long requests_per_malloc() {
    // The counter is cleared just before the allocation and read before the free, so the result
    // covers the allocation alone. The failure test multiplies by this number instead of assuming
    // how many requests a block costs.
    mem_fault_reset_count();
    void *p = base_malloc(8);
    long n = mem_fault_count();
    base_free(&p);
    return n;
}

// Three bytes, matching the length of 3 that the buffer entry of k_insertions passes.
const uint8_t k_bytes[] = {1, 2, 3};

// One representative call per insertion, with the kind it stores.
struct insertion {
    const char *name;
    int kind;
    std::function<int(xdata *, int)> call;
};
// The order matters: the allocation failure test picks entries by index, 0 to 5. Each call stores
// a fixed value, so tests that need to see a replacement must first put a different value under
// the key.
const insertion k_insertions[] = {
    {"int8", XDATA_INT8, [](xdata *r, int k) { return base_xdata_insert_int8(r, k, 1); }},
    {"int16", XDATA_INT16, [](xdata *r, int k) { return base_xdata_insert_int16(r, k, 2); }},
    {"int32", XDATA_INT32, [](xdata *r, int k) { return base_xdata_insert_int32(r, k, 3); }},
    {"time", XDATA_TIME, [](xdata *r, int k) { return base_xdata_insert_time(r, k, 4); }},
    {"str", XDATA_STR, [](xdata *r, int k) { return base_xdata_insert_str(r, k, "five"); }},
    {"buffer", XDATA_BUFFER,
     [](xdata *r, int k) { return base_xdata_insert_buffer(r, k, 3, k_bytes); }},
};

struct XdataInsert : ::testing::Test {
    void SetUp() override {
        record = base_xdata_create();
        ASSERT_NE(record, nullptr);
        live = mem_live_count();
    }
    void TearDown() override {
        // Disarms any fault still pending when a test returns early through a failed ASSERT;
        // otherwise an allocation in a later test would fail.
        mem_fault_fail_nth(0);
        _base_xdata_destroy(&record);
    }
    xdata *record = nullptr;
    int32_t live = 0;
};

// The bad keys are chosen so that cutting them to a byte before the check would be noticed: 257
// would turn into the valid key 1, and -1 and INT_MAX into 255. A refused key must leave both the
// total and the number of live blocks unchanged.
TEST_F(XdataInsert, every_insertion_takes_keys_1_to_255_as_a_full_int) {
    const struct {
        int key;
        int code;
    } keys[] = {{0, BASE_EINVAL},   {-1, BASE_EINVAL},     {256, BASE_EINVAL}, {257, BASE_EINVAL},
                {INT_MIN, BASE_EINVAL}, {INT_MAX, BASE_EINVAL}, {1, BASE_OK},  {255, BASE_OK}};
    for (const auto &ins : k_insertions) {
        for (const auto &k : keys) {
            xdata *r = base_xdata_create();
            int32_t before = mem_live_count();
            EXPECT_EQ(ins.call(r, k.key), k.code) << ins.name << " key " << k.key;
            if (k.code != BASE_OK) {
                EXPECT_EQ(total_of(r), XDATA_HEADER_SIZE);
                EXPECT_EQ(mem_live_count(), before) << ins.name << " key " << k.key;
            } else {
                EXPECT_EQ(base_xdata_gettype(r, k.key), ins.kind);
            }
            _base_xdata_destroy(&r);
        }
    }
}

// Tries each insertion on four bad handles: null, a plain tree with no record header, a record
// with a damaged magic, and a record marked as nested. Each must give BASE_EINVAL without
// allocating.
TEST_F(XdataInsert, every_insertion_refuses_invalid_and_borrowed_nested_records) {
    avl_tree *headerless = avl_create(xdata_compare, nullptr);
    xdata *wrong_magic = base_xdata_create();
    xdata_header_of(wrong_magic)->magic = ~XDATA_MAGIC;
    xdata *nested = base_xdata_create();
    xdata_header_of(nested)->nested = 1;
    // Taken after all the handles exist, so the later comparison sees only what the refused calls
    // allocate.
    int32_t before = mem_live_count();
    for (const auto &ins : k_insertions) {
        // The cast gives the null entry the same pointer type as the others, which the braced list
        // needs for its element type to be deduced.
        for (xdata *r : {static_cast<xdata *>(nullptr), headerless, wrong_magic, nested})
            EXPECT_EQ(ins.call(r, 1), BASE_EINVAL) << ins.name;
    }
    EXPECT_EQ(mem_live_count(), before);
    EXPECT_EQ(avl_count(wrong_magic), 0);
    EXPECT_EQ(avl_count(nested), 0);
    EXPECT_EQ(total_of(nested), XDATA_HEADER_SIZE);
    // The headers are put back as they were created before the records are destroyed. The
    // headerless tree has no such header and is released with avl_destroy instead.
    xdata_header_of(wrong_magic)->magic = XDATA_MAGIC;
    xdata_header_of(nested)->nested = 0;
    _base_xdata_destroy(&wrong_magic);
    _base_xdata_destroy(&nested);
    avl_destroy(headerless, nullptr);
}

// The narrow values are cut by the casts at the call: 300 - 256 = 44 and 70000 - 65536 = 4464.
// Only the low 8 or 16 bits of those two are checked, while int32 and time must match in all 32
// bits. Scalars carry no width code in their type byte.
TEST_F(XdataInsert, scalars_store_their_value_bits) {
    int wide8 = 300, wide16 = 70000;
    ASSERT_EQ(base_xdata_insert_int8(record, 1, static_cast<uint8_t>(wide8)), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int16(record, 2, static_cast<uint16_t>(wide16)), BASE_OK);
    ASSERT_EQ(base_xdata_insert_int32(record, 3, INT32_MIN), BASE_OK);
    ASSERT_EQ(base_xdata_insert_time(record, 4, -1), BASE_OK);
    EXPECT_EQ(item_at(record, 1)->value & 0xFF, 44u);
    EXPECT_EQ(item_at(record, 2)->value & 0xFFFF, 4464u);
    EXPECT_EQ(item_at(record, 3)->value, 0x80000000u);
    EXPECT_EQ(item_at(record, 4)->value, 0xFFFFFFFFu);
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(item_at(record, k)->type & XDATA_WIDTH_MASK, 0) << k;
}

TEST_F(XdataInsert, time_outside_signed_32_bits_is_refused) {
    const struct {
        int64_t seconds;
        int code;
    } cases[] = {{0, BASE_OK},
                 {INT32_MAX, BASE_OK},
                 {INT32_MIN, BASE_OK},
                 {int64_t{INT32_MAX} + 1, BASE_EINVAL},
                 {int64_t{INT32_MIN} - 1, BASE_EINVAL},
                 {INT64_MAX, BASE_EINVAL}};
    static_assert(sizeof(time_t) == 8, "the refused cases need a 64-bit time_t");
    for (const auto &c : cases) {
        // Resets key 9 to the value 1 before each case, so a refused time can be told from a
        // stored one: after a refusal the item must still read 1. The total stays at 14 either
        // way, because an accepted time replaces an item of the same size.
        ASSERT_EQ(base_xdata_insert_time(record, 9, 1), BASE_OK);
        EXPECT_EQ(base_xdata_insert_time(record, 9, static_cast<time_t>(c.seconds)), c.code)
            << c.seconds;
        uint32_t expected = c.code == BASE_OK ? static_cast<uint32_t>(c.seconds) : 1u;
        EXPECT_EQ(item_at(record, 9)->value, expected) << c.seconds;
        EXPECT_EQ(total_of(record), 8 + 6);
    }
}

// Each kind is inserted with 10 and then replaced with 20. The first call must add the item's size
// and the second nothing, so the total runs 8, 11, 15, 21, 27. Adding the size again on
// replacement would give 14 after the first kind.
TEST_F(XdataInsert, total_grows_by_the_item_size_and_fixed_size_replacement_keeps_it) {
    const struct {
        int key;
        int32_t size;
        std::function<int(xdata *, int, int)> call; // record, key, variant
    } kinds[] = {
        {1, 3, [](xdata *r, int k, int v) { return base_xdata_insert_int8(r, k, uint8_t(v)); }},
        {2, 4, [](xdata *r, int k, int v) { return base_xdata_insert_int16(r, k, uint16_t(v)); }},
        {3, 6, [](xdata *r, int k, int v) { return base_xdata_insert_int32(r, k, v); }},
        {4, 6, [](xdata *r, int k, int v) { return base_xdata_insert_time(r, k, v); }},
    };
    int32_t expected = XDATA_HEADER_SIZE;
    for (const auto &k : kinds) {
        ASSERT_EQ(k.call(record, k.key, 10), BASE_OK);
        expected += k.size;
        EXPECT_EQ(total_of(record), expected) << k.key;
        ASSERT_EQ(k.call(record, k.key, 20), BASE_OK);
        EXPECT_EQ(total_of(record), expected) << k.key;
        EXPECT_EQ(item_at(record, k.key)->value, 20u) << k.key;
    }
    EXPECT_EQ(avl_count(record), 4);
    EXPECT_EQ(summed_total(record), total_of(record));
}

TEST_F(XdataInsert, str_and_buffer_type_byte_and_size_follow_the_length_across_replacements) {
    // Lengths count a string's NUL. Up the borders and back down on one key,
    // so every replacement moves the width code both ways.
    const struct {
        // The size is the length plus the bytes in front of the data: 3 for LEN8, 4 for LEN16, and
        // 6 for both LEN24 and LEN32. So 255 gives 258, 256 gives 260, and 16777215 and 16777216
        // both add 6 although their width codes differ.
        uint32_t length;
        uint8_t width;
        int32_t size;
    } steps[] = {
        {1, XDATA_LEN8, 4},
        {255, XDATA_LEN8, 258},
        {256, XDATA_LEN16, 260},
        {65535, XDATA_LEN16, 65539},
        {65536, XDATA_LEN24, 65542},
        {16777215, XDATA_LEN24, 16777221},
        {16777216, XDATA_LEN32, 16777222},
        {65536, XDATA_LEN24, 65542},
        {255, XDATA_LEN8, 258},
        {1, XDATA_LEN8, 4},
    };
    // A neighbour that is never touched again; its 3 bytes must still be in the total at the end.
    ASSERT_EQ(base_xdata_insert_int8(record, 1, 1), BASE_OK);
    for (int kind : {XDATA_STR, XDATA_BUFFER}) {
        // Using the kind as the key gives the string and the buffer separate items. Sharing one
        // key would make the buffer a refused change of kind.
        const int key = kind;
        for (const auto &s : steps) {
            // The fill letter depends on the length, so bytes left over from the previous step are
            // likely to show in the memcmp below.
            std::string text(s.length, static_cast<char>('a' + s.length % 26));
            int rc;
            if (kind == XDATA_STR) {
                // The last character becomes the terminator, so the string has length - 1
                // characters and its stored length, which counts the NUL, equals s.length. For
                // length 1 this passes an empty string.
                text.back() = '\0';
                rc = base_xdata_insert_str(record, key, text.c_str());
            } else {
                rc = base_xdata_insert_buffer(record, key, static_cast<int>(s.length), text.data());
            }
            ASSERT_EQ(rc, BASE_OK) << kind << " length " << s.length;
            const xdata_item *it = item_at(record, key);
            EXPECT_EQ(it->type, kind | s.width) << kind << " length " << s.length;
            EXPECT_EQ(it->length, s.length);
            EXPECT_EQ(xdata_item_size(it), s.size);
            EXPECT_EQ(std::memcmp(it->data, text.data(), s.length), 0);
            EXPECT_EQ(summed_total(record), total_of(record)) << kind << " length " << s.length;
        }
    }
    // Header, the int8 neighbour, then the string and the buffer, each back at length 1 and size
    // 4.
    EXPECT_EQ(total_of(record), 8 + 3 + 4 + 4);
}

// Ten characters and the NUL make 11 bytes, plus 3 in front: 14. Three hundred characters make 301
// bytes, plus 4 in front because the length now needs 16 bits: 305, a growth of 291. The low digit
// of 0x15 and 0x25 is the string kind, and the high digit is the width code that moves.
TEST_F(XdataInsert, replacing_a_short_string_with_a_300_character_one_adds_291) {
    ASSERT_EQ(base_xdata_insert_str(record, 5, "0123456789"), BASE_OK);
    EXPECT_EQ(total_of(record), 8 + 14);
    EXPECT_EQ(item_at(record, 5)->type, 0x15);
    ASSERT_EQ(base_xdata_insert_str(record, 5, std::string(300, 'x').c_str()), BASE_OK);
    EXPECT_EQ(total_of(record), 8 + 14 + 291);
    EXPECT_EQ(item_at(record, 5)->type, 0x25);
    EXPECT_EQ(item_at(record, 5)->length, 301u);
    ASSERT_EQ(base_xdata_insert_str(record, 6, ""), BASE_OK);
    EXPECT_EQ(item_at(record, 6)->length, 1u);
    EXPECT_EQ(item_at(record, 6)->type, 0x15);
    EXPECT_EQ(total_of(record), 8 + 305 + 4);
}

// Runs every pairing of held and offered kind on a fresh record. Only the matching pairs may
// succeed; for the rest the view and the live blocks must be the same as before, so a copy made
// ahead of the refusal has to be released.
TEST_F(XdataInsert, another_kind_under_the_key_is_refused_and_left_alone) {
    for (const auto &held : k_insertions) {
        for (const auto &offered : k_insertions) {
            xdata *r = base_xdata_create();
            ASSERT_EQ(held.call(r, 7), BASE_OK);
            // A distinct value of the same kind, so a replacement shows.
            if (held.kind == XDATA_STR) {
                ASSERT_EQ(base_xdata_insert_str(r, 7, "held"), BASE_OK);
            }
            record_view before = view_of(r);
            int32_t blocks = mem_live_count();
            int expected = held.kind == offered.kind ? BASE_OK : BASE_EINVAL;
            EXPECT_EQ(offered.call(r, 7), expected) << held.name << " <- " << offered.name;
            if (expected != BASE_OK) {
                EXPECT_TRUE(view_of(r) == before) << held.name << " <- " << offered.name;
                EXPECT_EQ(mem_live_count(), blocks) << held.name << " <- " << offered.name;
            }
            EXPECT_EQ(summed_total(r), total_of(r));
            _base_xdata_destroy(&r);
        }
    }
}

// Null is tried both on a key that holds a string and on an empty one, so a refusal must neither
// drop the old item nor add a new one.
TEST_F(XdataInsert, str_and_buffer_refuse_missing_bytes_and_lengths_below_1) {
    ASSERT_EQ(base_xdata_insert_str(record, 1, "keep"), BASE_OK);
    record_view before = view_of(record);
    int32_t blocks = mem_live_count();
    EXPECT_EQ(base_xdata_insert_str(record, 1, nullptr), BASE_EINVAL);
    EXPECT_EQ(base_xdata_insert_str(record, 2, nullptr), BASE_EINVAL);
    for (int length : {0, -1, INT_MIN})
        EXPECT_EQ(base_xdata_insert_buffer(record, 3, length, k_bytes), BASE_EINVAL) << length;
    EXPECT_EQ(base_xdata_insert_buffer(record, 3, 3, nullptr), BASE_EINVAL);
    EXPECT_TRUE(view_of(record) == before);
    EXPECT_EQ(mem_live_count(), blocks);
}

TEST_F(XdataInsert, allocation_failure_on_each_path_gives_its_code_and_changes_nothing) {
    // Codes by failing allocation, in the order each insertion makes them:
    // string or buffer copy, then the item in one block with its tree node.
    const struct {
        // An index into k_insertions. The codes list has one entry per block the insertion
        // allocates, so its length also says how many blocks are expected. Replacing expects as
        // many as a first insertion: the existing item is not reused.
        int ins;
        bool replace;
        std::vector<int> codes;
    } cases[] = {
        {0, false, {BASE_EINVAL}}, {0, true, {BASE_EINVAL}},
        {1, false, {BASE_EINVAL}}, {1, true, {BASE_EINVAL}},
        {2, false, {BASE_EINVAL}}, {2, true, {BASE_EINVAL}},
        {3, false, {BASE_EINVAL}}, {3, true, {BASE_EINVAL}},
        {4, false, {BASE_ENOMEM, BASE_EINVAL}}, {4, true, {BASE_ENOMEM, BASE_EINVAL}},
        {5, false, {BASE_ENOMEM, BASE_ENOMEM}}, {5, true, {BASE_ENOMEM, BASE_ENOMEM}},
    };
    const long per = requests_per_malloc();
    ASSERT_GE(per, 1);
    for (const auto &c : cases) {
        const insertion &ins = k_insertions[c.ins];
        xdata *r = base_xdata_create();
        // Two unrelated items, so the unchanged view also covers the rest of the record and not
        // just key 50.
        ASSERT_EQ(base_xdata_insert_str(r, 100, "bystander"), BASE_OK);
        ASSERT_EQ(base_xdata_insert_int32(r, 101, -7), BASE_OK);
        if (c.replace) {
            ASSERT_EQ(ins.call(r, 50), BASE_OK);
            if (ins.kind == XDATA_STR) {
                ASSERT_EQ(base_xdata_insert_str(r, 50, "old"), BASE_OK);
            }
            if (ins.kind == XDATA_BUFFER) {
                ASSERT_EQ(base_xdata_insert_buffer(r, 50, 1, "o"), BASE_OK);
            }
        }
        // A scalar replacement must show too: hold a value the call does not store.
        if (c.replace && ins.kind <= XDATA_TIME) const_cast<xdata_item *>(item_at(r, 50))->value = 0;
        // Taken after the old value is in place. For scalars that value was written straight into
        // the item as 0, which leaves the total correct because the size is fixed.
        record_view before = view_of(r);
        int32_t blocks = mem_live_count();
        const long stages = static_cast<long>(c.codes.size());
        // Fails each allocator request in turn. With two requests per block, requests 1 and 2
        // belong to the first code and 3 and 4 to the second, which is what (n - 1) / per selects.
        for (long n = 1; n <= stages * per; ++n) {
            mem_fault_fail_nth(n);
            int rc = ins.call(r, 50);
            // Disarmed before the checks, since building a view allocates too.
            mem_fault_fail_nth(0);
            EXPECT_EQ(rc, c.codes[(n - 1) / per]) << ins.name << " replace " << c.replace << " request " << n;
            EXPECT_TRUE(view_of(r) == before) << ins.name << " replace " << c.replace << " request " << n;
            EXPECT_EQ(mem_live_count(), blocks) << ins.name << " replace " << c.replace << " request " << n;
        }
        // Arms the request just after the last expected one. Success shows that the insertion
        // makes no more requests than the table lists, so the loop above covered them all.
        mem_fault_fail_nth(stages * per + 1);
        EXPECT_EQ(ins.call(r, 50), BASE_OK) << ins.name << ": no further allocation is made";
        mem_fault_fail_nth(0);
        EXPECT_FALSE(view_of(r) == before) << ins.name;
        EXPECT_EQ(summed_total(r), total_of(r));
        _base_xdata_destroy(&r);
    }
}

TEST_F(XdataInsert, a_total_beyond_the_record_limit_is_refused) {
    // Stands in for 2 GiB of strings and buffers already stored.
    ASSERT_EQ(base_xdata_insert_str(record, 1, "ab"), BASE_OK);
    // Only the header is changed, leaving room for exactly 3 more bytes. The limit is therefore
    // tested against the stored total, without allocating the data.
    xdata_header_of(record)->total = XDATA_MAX_TOTAL - 3;
    int32_t blocks = mem_live_count();
    EXPECT_EQ(base_xdata_insert_int16(record, 2, 1), BASE_EINVAL);  // size 4
    EXPECT_EQ(base_xdata_insert_buffer(record, 3, 1, "x"), BASE_ENOMEM); // size 4
    EXPECT_EQ(base_xdata_insert_str(record, 4, ""), BASE_ENOMEM);   // size 4
    // From 3 stored bytes to 7, so the size goes from 6 to 10. A replacement is judged by its
    // growth of 4, which is one more than the room left.
    EXPECT_EQ(base_xdata_insert_str(record, 1, "abcdef"), BASE_ENOMEM); // grows by 4
    EXPECT_EQ(mem_live_count(), blocks);
    EXPECT_EQ(avl_count(record), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(item_at(record, 1)->data), "ab");
    EXPECT_EQ(base_xdata_insert_int8(record, 5, 1), BASE_OK); // size 3 still fits
    EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL);
    // Replacing "ab" with "a" takes the size from 6 to 5, so it must be accepted even though the
    // record is exactly full.
    EXPECT_EQ(base_xdata_insert_str(record, 1, "a"), BASE_OK); // shrinking fits
    EXPECT_EQ(total_of(record), XDATA_MAX_TOTAL - 1);
    xdata_header_of(record)->total = 8 + 5 + 3; // back to the items' own sum
}

// Each thread writes its own block of 20 keys, which it can check exactly, and all of them write
// and read ten shared buffers. The totals are compared once the threads have joined.
TEST(XdataInsertConcurrency, eight_threads_writing_and_reading_keep_the_total_exact) {
    int32_t live = mem_live_count();
    xdata *r = base_xdata_create();
    ASSERT_NE(r, nullptr);
    constexpr int kThreads = 8, kRounds = 3000, kOwn = 20, kShared = 10;
    constexpr int kSharedBase = 200; // shared keys 200..209: buffers, own keys 1..160
    std::vector<std::thread> threads;
    // One slot per thread, each written only by its owner and read after the join, so the counters
    // need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> bytes(700);
            uint8_t *copy = nullptr;
            for (int i = 0; i < kRounds; ++i) {
                // Thread 0 uses keys 1 to 20 and thread 7 uses 141 to 160, clear of the shared
                // range. A given key always has the same parity and so always holds the same kind,
                // which matters because a change of kind is refused.
                int own = 1 + t * kOwn + i % kOwn;
                int shared = kSharedBase + (i + t) % kShared;
                int length = 1 + (i * 37 + t * 11) % 600; // crosses the 255/256 border
                // Every byte holds the low 8 bits of the length, so a buffer describes itself: one
                // of length 300 is all 44. A reader can then check any version without knowing
                // which thread wrote it.
                std::fill(bytes.begin(), bytes.begin() + length, static_cast<uint8_t>(length));
                // Own keys: only this thread writes them, so each reads back exactly.
                if (own % 2 == 0) {
                    std::string s(static_cast<size_t>(length % 300), static_cast<char>('a' + t));
                    failures[t] += base_xdata_insert_str(r, own, s.c_str()) != BASE_OK;
                    char *back = nullptr;
                    // The status is tested first, so the string comparison is skipped when the
                    // read failed.
                    failures[t] += base_xdata_get_str(r, own, &back) != BASE_OK || s != back;
                    base_free(&back);
                } else {
                    failures[t] += base_xdata_insert_int32(r, own, i) != BASE_OK;
                    int32_t back = -1;
                    failures[t] += base_xdata_get_int32(r, own, &back) != BASE_OK || back != i;
                }
                failures[t] += base_xdata_insert_buffer(r, shared, length, bytes.data()) != BASE_OK;
                uint32_t got = 0;
                // Except in thread 0, this is not the key the thread has just written, so early on
                // it may not exist yet; BASE_ENOTFOUND is accepted for that reason. The same
                // pointer is passed in every round and freed once after the loop.
                int rc = base_xdata_get_buffer(r, kSharedBase + i % kShared, &got, &copy);
                if (rc == BASE_OK) {
                    // A reader sees one whole version of the item, never a mix.
                    for (uint32_t b = 0; b < got; ++b)
                        if (copy[b] != static_cast<uint8_t>(got)) { ++failures[t]; break; }
                } else if (rc != BASE_ENOTFOUND) {
                    ++failures[t];
                }
            }
            base_free(&copy);
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(summed_total(r), total_of(r));
    // 8 * 20 + 10 = 170. The 3000 rounds visit each thread's 20 keys and all the shared ones many
    // times over, so none may be absent.
    EXPECT_EQ(avl_count(r), kThreads * kOwn + kShared);
    for (int t = 0; t < kThreads; ++t) {
        int32_t v = -1;
        int key = 1 + t * kOwn + (kRounds - 1) % kOwn; // odd keys hold int32
        if (key % 2 == 1) {
            ASSERT_EQ(base_xdata_get_int32(r, key, &v), BASE_OK);
            EXPECT_EQ(v, kRounds - 1);
        }
    }
    _base_xdata_destroy(&r);
    // The baseline was taken before the record was created, so this also catches strings or
    // buffers handed to the threads and not released.
    EXPECT_EQ(mem_live_count(), live);
}

} // namespace
