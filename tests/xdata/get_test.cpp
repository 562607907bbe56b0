// The getters: key and handle validation, widening and refusal per getter,
// copy-out ownership, borrowed pointers, the type query, allocation
// failure, and items only decoded input holds (key 0, no zero byte, length 0).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu.h"
#include "xdata/record.h"

namespace {

int32_t total_of(const xdata *r) { return xdata_header_of(r)->total; }

// Returns the item inside the tree, not a copy, so writing through it changes the record. Only the
// key of the probe is set, so the lookup must depend on nothing else. The result is null when the
// key is absent.
xdata_item *item_at(xdata *r, int key) {
    xdata_item probe{};
    probe.key = static_cast<uint8_t>(key);
    return static_cast<xdata_item *>(avl_find(r, &probe));
}

// Stores an item the way the reader of serialized input does: str/buffer
// data in a block of length + 1 whose last byte is zero.
void store_decoded(xdata *r, uint8_t key, uint8_t type, const void *bytes, uint32_t length) {
    auto *item = static_cast<xdata_item *>(base_malloc(sizeof(xdata_item)));
    ASSERT_NE(item, nullptr);
    std::memset(item, 0, sizeof *item);
    item->key = key;
    item->type = type;
    item->length = length;
    // Only a str or buffer owns a data block; the record releases no other.
    const uint8_t kind = type & XDATA_TYPE_MASK;
    if (kind == XDATA_STR || kind == XDATA_BUFFER) {
        // The extra byte holds the terminator and also gives an item of length 0 a real block, so
        // its data pointer is not null.
        item->data = static_cast<uint8_t *>(base_malloc(static_cast<int32_t>(length) + 1));
        ASSERT_NE(item->data, nullptr);
        // Callers pass null together with length 0, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (length > 0) std::memcpy(item->data, bytes, length);
        item->data[length] = 0;
    }
    // The key must not be in the record yet, because total is raised below whether or not the tree
    // took this item.
    ASSERT_NE(avl_probe(r, item), nullptr);
    // Done by hand since the item bypasses the insert functions, which otherwise keep total in
    // step.
    xdata_header_of(r)->total += xdata_item_size(item);
}

// Every kind under its own key; key 8 stays absent.
enum : int { kInt8 = 1, kInt16, kInt32, kTime, kStr, kBuffer, kSub, kMissing };

// Gives each test a fresh record with one item per kind plus one at key 255, and the total and
// live block count to compare against. A test that changes the record has to restore its size or
// update total before it ends, or TearDown reports it.
struct XdataGet : ::testing::Test {
    void SetUp() override {
        record = base_xdata_create();
        ASSERT_NE(record, nullptr);
        // The integers have their top bit set, which makes zero extension and sign extension give
        // different results.
        ASSERT_EQ(base_xdata_insert_int8(record, kInt8, 0x80), BASE_OK);
        ASSERT_EQ(base_xdata_insert_int16(record, kInt16, 0xFFFF), BASE_OK);
        ASSERT_EQ(base_xdata_insert_int32(record, kInt32, -2), BASE_OK);
        ASSERT_EQ(base_xdata_insert_time(record, kTime, -1), BASE_OK);
        ASSERT_EQ(base_xdata_insert_str(record, kStr, "abc"), BASE_OK);
        // 300 bytes do not fit a one-byte length, so this item uses a wider length field.
        std::string bytes(300, '\x5a');
        ASSERT_EQ(base_xdata_insert_buffer(record, kBuffer, 300, bytes.data()), BASE_OK);
        child = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_int8(child, 1, 9), BASE_OK);
        // The nested item is built by hand so that the record holds this very child, and a test
        // can compare the lent pointer with it.
        auto *item = static_cast<xdata_item *>(base_malloc(sizeof(xdata_item)));
        std::memset(item, 0, sizeof *item);
        item->key = kSub;
        item->type = XDATA_SUBXDATA;
        item->child = child;
        // Marks the child as held by another record. From here on the record owns it, so TearDown
        // destroys only the record.
        xdata_header_of(child)->nested = 1;
        ASSERT_NE(avl_probe(record, item), nullptr);
        xdata_header_of(record)->total += xdata_item_size(item);
        // The highest valid key. It is also what -1 becomes when cut to a byte, so a getter that
        // truncates its key would find this item.
        ASSERT_EQ(base_xdata_insert_int8(record, 255, 0x55), BASE_OK);
        total = total_of(record);
        live = mem_live_count();
    }
    void TearDown() override {
        // A failed ASSERT can end a test while a fault is still armed; this clears it before
        // anything else runs.
        mem_fault_fail_nth(0);
        EXPECT_EQ(total_of(record), total) << "getters never change the record";
        _base_xdata_destroy(&record);
    }
    xdata *record = nullptr;
    // Owned by record once SetUp has linked it in; tests must not destroy it.
    xdata *child = nullptr;
    int32_t total = 0;
    int32_t live = 0;
};

// Runs each getter once on (record, key) and reports its code; pointer
// getters report 0 for a pointer and -1 for null. Results go to `out`.
struct results {
    // The start values differ from what the fixture's items hold, so a destination that was
    // written to can be told from an untouched one.
    uint8_t u8 = 0xEE;
    uint16_t u16 = 0xEEEE;
    int32_t i32 = 0x0EEEEEEE;
    time_t t = 0x0EEEEEEE;
    uint32_t len = 0xEEEE;
    // Separate from len so that the lengths from get_buffer and get_bufferp do not share a
    // destination.
    uint32_t plen = 0xEEEE;
    bool operator==(const results &o) const {
        return u8 == o.u8 && u16 == o.u16 && i32 == o.i32 && t == o.t && len == o.len &&
               plen == o.plen;
    }
};
struct getter {
    const char *name;
    int (*call)(xdata *, int, results *);
};
// The tests compare this -1 directly with BASE_EINVAL, so the two values must stay equal.
int pointer_code(const void *p) { return p != nullptr ? 0 : -1; }
int call_str(xdata *r, int k, results *) {
    // Must start as null: the getter releases whatever allocator block the pointer already refers
    // to.
    char *s = nullptr;
    int rc = base_xdata_get_str(r, k, &s);
    // Freed at once, so a call through the table leaves the live count unchanged.
    base_free(&s);
    return rc;
}
int call_buffer(xdata *r, int k, results *o) {
    uint8_t *b = nullptr;
    int rc = base_xdata_get_buffer(r, k, &o->len, &b);
    base_free(&b);
    return rc;
}
// Adapters that give the getters one signature, so the tests can loop over them. The names are
// lookup keys for the table of expected codes.
const getter k_getters[] = {
    {"int8", [](xdata *r, int k, results *o) { return base_xdata_get_int8(r, k, &o->u8); }},
    {"int16", [](xdata *r, int k, results *o) { return base_xdata_get_int16(r, k, &o->u16); }},
    {"int32", [](xdata *r, int k, results *o) { return base_xdata_get_int32(r, k, &o->i32); }},
    {"time", [](xdata *r, int k, results *o) { return base_xdata_get_time(r, k, &o->t); }},
    {"str", call_str},
    {"buffer", call_buffer},
    {"bufferp",
     [](xdata *r, int k, results *o) { return pointer_code(base_xdata_get_bufferp(r, k, &o->plen)); }},
    {"subxdata", [](xdata *r, int k, results *) { return pointer_code(base_xdata_get_subxdata(r, k)); }},
    {"gettype", [](xdata *r, int k, results *) { return base_xdata_gettype(r, k); }},
};

TEST_F(XdataGet, every_getter_takes_keys_1_to_255_as_a_full_int) {
    for (const auto &g : k_getters) {
        // Several of these would reach a real item if the key were cut to a byte: 257 becomes 1,
        // and -1 and INT_MAX become 255. The range check must therefore see the full int.
        for (int key : {0, -1, 256, 257, INT_MIN, INT_MAX}) {
            results out;
            EXPECT_EQ(g.call(record, key, &out), BASE_EINVAL) << g.name << " key " << key;
            results untouched;
            EXPECT_TRUE(out == untouched) << g.name << " key " << key;
        }
    }
    uint8_t v = 0;
    EXPECT_EQ(base_xdata_get_int8(record, 1, &v), BASE_OK);
    EXPECT_EQ(v, 0x80);
    EXPECT_EQ(base_xdata_get_int8(record, 255, &v), BASE_OK);
    EXPECT_EQ(v, 0x55);
    EXPECT_EQ(base_xdata_gettype(record, 255), XDATA_INT8);
    EXPECT_EQ(mem_live_count(), live);
}

TEST_F(XdataGet, invalid_handles_and_null_destinations_are_refused_untouched) {
    // A bare tree with the right comparison but no header, so there is no mark to check.
    avl_tree *headerless = avl_create(xdata_compare, nullptr);
    xdata *wrong_magic = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_int8(wrong_magic, 1, 1), BASE_OK);
    xdata_header_of(wrong_magic)->magic = XDATA_MAGIC + 1;
    // Counted after both bad handles exist, so the refused calls must neither allocate nor free.
    int32_t blocks = mem_live_count();
    for (const auto &g : k_getters) {
        for (xdata *r : {static_cast<xdata *>(nullptr), headerless, wrong_magic}) {
            results out;
            EXPECT_EQ(g.call(r, 1, &out), BASE_EINVAL) << g.name;
        }
    }
    // Each call uses a key of the matching kind, which leaves the null destination as the only
    // reason to refuse.
    EXPECT_EQ(base_xdata_get_int8(record, kInt8, nullptr), BASE_EINVAL);
    EXPECT_EQ(base_xdata_get_int16(record, kInt16, nullptr), BASE_EINVAL);
    EXPECT_EQ(base_xdata_get_int32(record, kInt32, nullptr), BASE_EINVAL);
    EXPECT_EQ(base_xdata_get_time(record, kTime, nullptr), BASE_EINVAL);
    EXPECT_EQ(base_xdata_get_str(record, kStr, nullptr), BASE_EINVAL);
    uint32_t len = 77;
    uint8_t *bytes = nullptr;
    EXPECT_EQ(base_xdata_get_buffer(record, kStr, nullptr, &bytes), BASE_EINVAL);
    EXPECT_EQ(base_xdata_get_buffer(record, kStr, &len, nullptr), BASE_EINVAL);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(base_xdata_get_bufferp(record, kStr, nullptr), nullptr);
    EXPECT_EQ(mem_live_count(), blocks);
    // Put back so that destroy sees a valid record. The headerless tree is no record at all and
    // goes through avl_destroy.
    xdata_header_of(wrong_magic)->magic = XDATA_MAGIC;
    _base_xdata_destroy(&wrong_magic);
    avl_destroy(headerless, nullptr);
}

TEST_F(XdataGet, each_getter_accepts_its_kinds_and_refuses_the_others_with_its_code) {
    // Short names keep the table readable. The refusal code depends on the getter: get_str answers
    // EINVAL even for a missing key, while get_buffer answers ENOTFOUND even for a wrong kind.
    const int E = BASE_EINVAL, N = BASE_ENOTFOUND;
    // Columns: int8, int16, int32, time, str, buffer, subxdata, missing.
    const struct {
        const char *name;
        // Indexed by key - 1, so the columns must follow the order of the key enum: kInt8 = 1 is
        // column 0, kMissing = 8 is column 7.
        int codes[8];
    } table[] = {
        {"int8", {0, E, E, E, E, E, E, N}},
        {"int16", {0, 0, E, E, E, E, E, N}},
        {"int32", {0, 0, 0, E, E, E, E, N}},
        {"time", {E, E, E, 0, E, E, E, N}},
        {"str", {E, E, E, E, 0, E, E, E}},
        {"buffer", {N, N, N, N, 0, 0, N, N}},
        {"bufferp", {-1, -1, -1, -1, 0, 0, -1, -1}},
        {"subxdata", {-1, -1, -1, -1, -1, -1, 0, -1}},
        {"gettype", {1, 2, 3, 4, 5, 6, 7, N}},
    };
    for (const auto &row : table) {
        const getter *g = nullptr;
        // Matched by name, so the rows need not be in the order of k_getters; a name without a
        // match fails the assertion below.
        for (const auto &candidate : k_getters)
            if (std::strcmp(candidate.name, row.name) == 0) g = &candidate;
        ASSERT_NE(g, nullptr);
        for (int key = kInt8; key <= kMissing; ++key) {
            results out;
            int rc = g->call(record, key, &out);
            EXPECT_EQ(rc, row.codes[key - 1]) << row.name << " key " << key;
            // A refused call must leave its destinations alone. The type codes 1 to 7 from gettype
            // are positive and skip this check.
            if (rc < 0) {
                results untouched;
                EXPECT_TRUE(out == untouched) << row.name << " key " << key;
            }
        }
    }
    EXPECT_EQ(mem_live_count(), live);
}

TEST_F(XdataGet, narrow_integers_widen_by_zero_extension_and_time_sign_extends) {
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    time_t t = 0;
    EXPECT_EQ(base_xdata_get_int8(record, kInt8, &u8), BASE_OK);
    EXPECT_EQ(u8, 0x80);
    // 0x80 must come out as 128; sign extension to 16 bits would give 0xFF80, which is 65408.
    EXPECT_EQ(base_xdata_get_int16(record, kInt8, &u16), BASE_OK);
    EXPECT_EQ(u16, 128);
    EXPECT_EQ(base_xdata_get_int32(record, kInt8, &i32), BASE_OK);
    EXPECT_EQ(i32, 128);
    EXPECT_EQ(base_xdata_get_int16(record, kInt16, &u16), BASE_OK);
    EXPECT_EQ(u16, 0xFFFF);
    EXPECT_EQ(base_xdata_get_int32(record, kInt16, &i32), BASE_OK);
    EXPECT_EQ(i32, 65535);
    EXPECT_EQ(base_xdata_get_int32(record, kInt32, &i32), BASE_OK);
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(base_xdata_get_time(record, kTime, &t), BASE_OK);
    EXPECT_EQ(t, static_cast<time_t>(-1));

    // Only the low bits of a narrow item's slot count (the reader may leave
    // other bits; insertion does not).
    item_at(record, kInt8)->value = 0xABCD0080u;
    EXPECT_EQ(base_xdata_get_int16(record, kInt8, &u16), BASE_OK);
    EXPECT_EQ(u16, 128);
    EXPECT_EQ(base_xdata_get_int32(record, kInt8, &i32), BASE_OK);
    EXPECT_EQ(i32, 128);

    // The ends of the 32-bit range and a time before 1970, which must come back negative where
    // time_t is wider than 32 bits.
    for (int64_t seconds : {int64_t{INT32_MIN}, int64_t{-86400}, int64_t{0}, int64_t{INT32_MAX}}) {
        ASSERT_EQ(base_xdata_insert_time(record, kTime, static_cast<time_t>(seconds)), BASE_OK);
        EXPECT_EQ(base_xdata_get_time(record, kTime, &t), BASE_OK);
        EXPECT_EQ(static_cast<int64_t>(t), seconds);
    }
    // Puts the fixture's value back. Time items have a fixed size, so total has not moved.
    ASSERT_EQ(base_xdata_insert_time(record, kTime, -1), BASE_OK);
}

TEST_F(XdataGet, get_str_hands_out_a_fresh_copy_and_releases_the_previous_one) {
    char *s = nullptr;
    ASSERT_EQ(base_xdata_get_str(record, kStr, &s), BASE_OK);
    EXPECT_STREQ(s, "abc");
    EXPECT_NE(static_cast<void *>(s), item_at(record, kStr)->data);
    char *first = s;
    ASSERT_EQ(base_xdata_get_str(record, kStr, &s), BASE_OK);
    // The allocator may reuse the address just released. If it did, first is the new live block;
    // otherwise it must no longer be known.
    EXPECT_EQ(base_test_mem(first), s == first ? BASE_OK : BASE_ENOTFOUND);
    EXPECT_EQ(mem_live_count(), live + 1); // exactly one block out
    base_free(&s);

    char foreign[] = "caller's own";
    char *mine = foreign; // not an allocator block: left alone, then replaced
    ASSERT_EQ(base_xdata_get_str(record, kStr, &mine), BASE_OK);
    EXPECT_STREQ(foreign, "caller's own");
    EXPECT_STREQ(mine, "abc");
    base_free(&mine);
    EXPECT_EQ(mem_live_count(), live);
}

TEST_F(XdataGet, refused_copy_out_leaves_the_callers_block_alone) {
    char *s = nullptr;
    ASSERT_EQ(base_xdata_get_str(record, kStr, &s), BASE_OK);
    char *held = s;
    // The item is checked before the old block is released, so a missing key or a wrong kind costs
    // the caller nothing.
    EXPECT_EQ(base_xdata_get_str(record, kMissing, &s), BASE_EINVAL);
    EXPECT_EQ(base_xdata_get_str(record, kBuffer, &s), BASE_EINVAL);
    EXPECT_EQ(s, held);
    // The same block seen through another pointer type, not a second one; it is freed once,
    // through s.
    uint8_t *b = reinterpret_cast<uint8_t *>(s);
    uint32_t len = 99;
    EXPECT_EQ(base_xdata_get_buffer(record, kInt32, &len, &b), BASE_ENOTFOUND);
    EXPECT_EQ(base_xdata_get_buffer(record, kMissing, &len, &b), BASE_ENOTFOUND);
    EXPECT_EQ(b, reinterpret_cast<uint8_t *>(held));
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(base_test_mem(held), BASE_OK);
    base_free(&s);
    EXPECT_EQ(mem_live_count(), live);
}

TEST_F(XdataGet, get_buffer_copies_strings_with_their_nul_and_buffers_whole) {
    uint32_t len = 0;
    uint8_t *b = nullptr;
    ASSERT_EQ(base_xdata_get_buffer(record, kStr, &len, &b), BASE_OK);
    EXPECT_EQ(len, 4u);
    // Comparing 4 bytes includes the terminator that the length of 4 counts.
    EXPECT_EQ(std::memcmp(b, "abc", 4), 0);
    ASSERT_EQ(base_xdata_get_buffer(record, kBuffer, &len, &b), BASE_OK); // releases the first
    EXPECT_EQ(len, 300u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), len), std::string(300, '\x5a'));
    EXPECT_EQ(mem_live_count(), live + 1);
    base_free(&b);
}

TEST_F(XdataGet, pointer_getters_lend_the_records_own_storage) {
    uint32_t len = 0;
    const void *p = base_xdata_get_bufferp(record, kBuffer, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 300u);
    EXPECT_EQ(p, item_at(record, kBuffer)->data);
    // Two calls must lend the same address, which rules out a fresh copy per call.
    EXPECT_EQ(base_xdata_get_bufferp(record, kStr, &len), base_xdata_get_bufferp(record, kStr, &len));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(base_xdata_get_subxdata(record, kSub), child);
    uint8_t v = 0;
    EXPECT_EQ(base_xdata_get_int8(base_xdata_get_subxdata(record, kSub), 1, &v), BASE_OK);
    EXPECT_EQ(v, 9);
    // Nothing was allocated, so there is nothing for the caller to free; the pointers depend on
    // the items staying in the record.
    EXPECT_EQ(mem_live_count(), live);
}

TEST_F(XdataGet, gettype_reports_the_type_code_without_the_width) {
    // 70000 exceeds 65535 and so needs a wider length field than 300 does. The width sits in the
    // type byte, and gettype must mask it off.
    std::string big(70000, 'b');
    ASSERT_EQ(base_xdata_insert_buffer(record, kBuffer, 70000, big.data()), BASE_OK);
    EXPECT_EQ(base_xdata_gettype(record, kBuffer), XDATA_BUFFER);
    // Also brings total back to the value TearDown expects.
    ASSERT_EQ(base_xdata_insert_buffer(record, kBuffer, 300, std::string(300, '\x5a').data()), BASE_OK);
    EXPECT_EQ(base_xdata_gettype(record, kBuffer), XDATA_BUFFER);
    EXPECT_EQ(base_xdata_gettype(record, kMissing), BASE_ENOTFOUND);
}

TEST_F(XdataGet, failed_copy_gives_enomem_with_the_old_block_gone_and_nothing_leaked) {
    for (int key : {kStr, kBuffer}) {
        char *s = nullptr;
        ASSERT_EQ(base_xdata_get_str(record, kStr, &s), BASE_OK);
        ASSERT_EQ(mem_live_count(), live + 1);
        int rc;
        uint32_t len = 0;
        // Makes the very next allocation fail, which is the one for the new copy.
        mem_fault_fail_nth(1);
        if (key == kStr) {
            rc = base_xdata_get_str(record, key, &s);
        } else {
            // Hands the string block to get_buffer as its previous result, so both getters are
            // tested with an old block to release.
            uint8_t *b = reinterpret_cast<uint8_t *>(s);
            rc = base_xdata_get_buffer(record, key, &len, &b);
            // Copies the outcome back, so the checks below read s for both keys.
            s = reinterpret_cast<char *>(b);
        }
        mem_fault_fail_nth(0);
        EXPECT_EQ(rc, BASE_ENOMEM) << key;
        EXPECT_EQ(s, nullptr) << key;
        if (key == kBuffer) {
            EXPECT_EQ(len, 300u); // set before the allocation
        }
        // Down from live + 1: the old block is released before the new one is requested, so after
        // a failure the caller holds neither.
        EXPECT_EQ(mem_live_count(), live) << key;
    }
}

TEST_F(XdataGet, decoded_items_key_0_no_nul_and_length_0_are_handled_safely) {
    store_decoded(record, 0, XDATA_INT8, nullptr, 0);
    store_decoded(record, 20, XDATA_STR | XDATA_LEN8, "abc", 3);       // no zero byte
    store_decoded(record, 21, XDATA_STR | XDATA_LEN8, "a\0bc", 4);     // zero byte inside
    store_decoded(record, 22, XDATA_STR | XDATA_LEN8, nullptr, 0);     // empty
    store_decoded(record, 23, XDATA_BUFFER | XDATA_LEN8, nullptr, 0);  // empty
    // The length of 5 counts the terminator of "long", in a field wide enough for far more.
    store_decoded(record, 24, XDATA_STR | XDATA_LEN32, "long", 5);     // wide field, short
    // The stored items are meant to stay, so both baselines are taken again; otherwise TearDown
    // would report the larger total.
    total = total_of(record);
    live = mem_live_count();

    // Key 0 lies outside every getter's reach.
    uint8_t u8 = 0;
    EXPECT_EQ(base_xdata_get_int8(record, 0, &u8), BASE_EINVAL);
    EXPECT_EQ(base_xdata_gettype(record, 0), BASE_EINVAL);

    char *s = nullptr;
    ASSERT_EQ(base_xdata_get_str(record, 20, &s), BASE_OK);
    EXPECT_STREQ(s, "abc"); // whole, in a block one byte longer than the item
    ASSERT_EQ(base_xdata_get_str(record, 21, &s), BASE_OK);
    // All 4 bytes are stored, but as a C string the copy ends at the inner zero byte.
    EXPECT_STREQ(s, "a");
    ASSERT_EQ(base_xdata_get_str(record, 24, &s), BASE_OK);
    EXPECT_STREQ(s, "long");
    // An empty item yields ENOMEM, yet the previous copy is released first, so s ends up null and
    // the live count returns to its baseline.
    EXPECT_EQ(base_xdata_get_str(record, 22, &s), BASE_ENOMEM);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(mem_live_count(), live);

    uint32_t len = 9;
    uint8_t *b = nullptr;
    ASSERT_EQ(base_xdata_get_buffer(record, 20, &len, &b), BASE_OK);
    // The length is the stored one, 3; no terminator is counted when the item has none.
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::memcmp(b, "abc", 3), 0);
    for (int key : {22, 23}) {
        len = 9;
        EXPECT_EQ(base_xdata_get_buffer(record, key, &len, &b), BASE_ENOMEM) << key;
        EXPECT_EQ(len, 0u) << key;
        EXPECT_EQ(b, nullptr) << key;
        // Reset to a nonzero value so that the 0 written by the next call can be seen.
        len = 9;
        // Lending works where copying fails: the item still has its one-byte block, so the pointer
        // is not null although the length is 0.
        EXPECT_NE(base_xdata_get_bufferp(record, key, &len), nullptr) << key;
        EXPECT_EQ(len, 0u) << key;
    }
    EXPECT_EQ(mem_live_count(), live);
}

// Repeats the checks on a record built by the real decoder instead of store_decoded. The header's
// total of 8 + 3 + 6 + 3 + 3 = 23 must match the size of the array.
TEST(XdataGetDecoded, decoded_string_without_a_zero_byte_comes_out_whole) {
    // key 0: int8 7; key 1: "abc" with no zero byte; key 2: empty string;
    // key 3: empty buffer.
    const uint8_t bytes[] = {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 8 + 3 + 6 + 3 + 3,
                             0, XDATA_INT8, 7,
                             1, XDATA_STR | XDATA_LEN8, 3, 'a', 'b', 'c',
                             2, XDATA_STR | XDATA_LEN8, 0,
                             3, XDATA_BUFFER | XDATA_LEN8, 0};
    // Taken before decoding, so the final comparison covers the whole record as well as the
    // copies.
    int32_t live = mem_live_count();
    xdata *r = base_xdata_recover_len(bytes, sizeof bytes);
    ASSERT_NE(r, nullptr);
    uint8_t v = 0;
    EXPECT_EQ(base_xdata_get_int8(r, 0, &v), BASE_EINVAL);
    EXPECT_EQ(base_xdata_gettype(r, 0), BASE_EINVAL);
    char *s = nullptr;
    ASSERT_EQ(base_xdata_get_str(r, 1, &s), BASE_OK);
    EXPECT_STREQ(s, "abc");
    // Releases the "abc" copy before failing, which is why s needs no base_free afterwards.
    EXPECT_EQ(base_xdata_get_str(r, 2, &s), BASE_ENOMEM);
    EXPECT_EQ(s, nullptr);
    uint32_t len = 9;
    uint8_t *b = nullptr;
    EXPECT_EQ(base_xdata_get_buffer(r, 3, &len, &b), BASE_ENOMEM);
    EXPECT_EQ(len, 0u);
    len = 9;
    EXPECT_NE(base_xdata_get_bufferp(r, 3, &len), nullptr);
    EXPECT_EQ(len, 0u);
    _base_xdata_destroy(&r);
    EXPECT_EQ(mem_live_count(), live);
}

} // namespace
