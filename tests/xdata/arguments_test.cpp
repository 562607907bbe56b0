// Every record function that takes a handle, a key, a second record or a
// destination, over one table: null handles, handles of the wrong kind, keys
// out of range, null destinations. Each call must give its documented code
// before taking any lock (the test holds every record's locks while it
// runs), leave every record as it was, write no destination and leak
// nothing.
#include <gtest/gtest.h>


#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/sweep.h"
#include "xdata/record.h"

namespace {

using bytes = std::vector<uint8_t>;

// What a call may write to: each starts with a value no call can produce.
// The two pointers name live blocks of the test's, so a call that wrongly
// released them would show in the live count.
struct dests {
    // Filler bytes of 0xEE stand in every plain field, so a getter that stores even one value
    // before refusing changes the copy it was given. Record key 1 holds 7, for instance, and a
    // get_int8 that went through would leave 7 here.
    uint8_t u8 = 0xEE;
    uint16_t u16 = 0xEEEE;
    int32_t i32 = 0x0EEEEEEE;
    time_t t = 0x0EEEEEEE;
    uint32_t len = 0xEEEEEEEE;
    // Null only until SetUp points this and buf at 8-byte blocks. The bait works through the live
    // count and base_test_mem, so both must be in place before the count is taken.
    char *str = nullptr;
    uint8_t *buf = nullptr;
    // One slot for each possible key, 1 to 255. The lambda is needed because an aggregate
    // initialiser would set only the slots it lists and zero the rest.
    std::array<uint8_t, 255> keys = [] {
        std::array<uint8_t, 255> a{};
        a.fill(0xEE);
        return a;
    }();
};

// Compares field by field, since padding between the fields has no fixed value and would make a
// memcmp unreliable. The two pointers are compared as addresses; whether their blocks are still
// live is checked in TearDown.
bool same(const dests &a, const dests &b) {
    return a.u8 == b.u8 && a.u16 == b.u16 && a.i32 == b.i32 && a.t == b.t && a.len == b.len &&
           a.str == b.str && a.buf == b.buf && a.keys == b.keys;
}

// Pointer results as codes: 0 for a pointer, -1 for null.
int code_of(const void *p) { return p != nullptr ? 0 : -1; }

// A second, valid record that calls taking two records are given beside a
// bad one; and the record whose handle is under test when it is valid.
xdata *g_other = nullptr;
// Serves both as the value SetUp stores under key 3 and as valid data for insert calls, so that
// the refusal in such a row can come only from the handle, key or length.
const uint8_t k_bytes[4] = {1, 2, 3, 4};

// One row per function and argument position. A function that takes two records has a row for each
// position, with g_other filling the one not under test.
struct entry {
    const char *name;
    bool writer; // refuses a borrowed nested record
    bool keyed;  // takes a key as an int, range 1..255
    // BASE_EINVAL where the function returns a code, -1 where it returns a pointer that code_of
    // has turned into a number.
    int refused; // the documented result for a bad handle or key
    // A plain function pointer, so the lambdas in the table can capture nothing. That is why the
    // second record is a global and not a member of the fixture.
    int (*call)(xdata *record, int key, dests &d);
};

// The flags decide which tests use a row, so a new row must set them with care. The source of a
// patch and the child of an insert are only read, hence writer is false although the call itself
// changes g_other. Delete takes a key, but its row fixes it at 1 and is left out of the key test.
const entry k_entries[] = {
    {"insert_int8", true, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_insert_int8(r, k, 1); }},
    {"insert_int16", true, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_insert_int16(r, k, 1); }},
    {"insert_int32", true, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_insert_int32(r, k, 1); }},
    {"insert_time", true, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_insert_time(r, k, 1); }},
    {"insert_str", true, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_insert_str(r, k, "text"); }},
    {"insert_buffer", true, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_insert_buffer(r, k, 4, k_bytes); }},
    {"insert_subxdata", true, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_insert_subxdata(r, k, g_other); }},
    {"get_int8", false, true, BASE_EINVAL,
     [](xdata *r, int k, dests &d) { return base_xdata_get_int8(r, k, &d.u8); }},
    {"get_int16", false, true, BASE_EINVAL,
     [](xdata *r, int k, dests &d) { return base_xdata_get_int16(r, k, &d.u16); }},
    {"get_int32", false, true, BASE_EINVAL,
     [](xdata *r, int k, dests &d) { return base_xdata_get_int32(r, k, &d.i32); }},
    {"get_time", false, true, BASE_EINVAL,
     [](xdata *r, int k, dests &d) { return base_xdata_get_time(r, k, &d.t); }},
    {"get_str", false, true, BASE_EINVAL,
     [](xdata *r, int k, dests &d) { return base_xdata_get_str(r, k, &d.str); }},
    {"get_buffer", false, true, BASE_EINVAL,
     [](xdata *r, int k, dests &d) { return base_xdata_get_buffer(r, k, &d.len, &d.buf); }},
    {"get_bufferp", false, true, -1,
     [](xdata *r, int k, dests &d) { return code_of(base_xdata_get_bufferp(r, k, &d.len)); }},
    {"get_subxdata", false, true, -1,
     [](xdata *r, int k, dests &) { return code_of(base_xdata_get_subxdata(r, k)); }},
    {"gettype", false, true, BASE_EINVAL,
     [](xdata *r, int k, dests &) { return base_xdata_gettype(r, k); }},
    {"serialize", false, false, -1,
     [](xdata *r, int, dests &d) {
         // The result is turned into a code before the release. A call that wrongly succeeds then
         // fails on its code alone and does not also upset the live count for later rows.
         void *flat = base_xdata_serialize(r, &d.len);
         const int rc = code_of(flat);
         _base_xdata_destroy_flat(&flat);
         return rc;
     }},
    {"clone", false, false, -1,
     [](xdata *r, int, dests &) {
         // As with serialize: on refusal c is null and the destroy call has nothing to do,
         // otherwise the copy is released here.
         xdata *c = base_xdata_clone(r);
         const int rc = code_of(c);
         _base_xdata_destroy(&c);
         return rc;
     }},
    {"delete", true, false, BASE_EINVAL, [](xdata *r, int, dests &) { return base_xdata_delete(r, 1); }},
    {"count", false, false, BASE_EINVAL, [](xdata *r, int, dests &) { return base_xdata_count(r); }},
    {"length", false, false, BASE_EINVAL, [](xdata *r, int, dests &d) { return base_xdata_length(r, &d.len); }},
    {"keys", false, false, BASE_EINVAL, [](xdata *r, int, dests &d) { return base_xdata_keys(r, d.keys.data()); }},
    {"patch destination", true, false, BASE_EINVAL,
     [](xdata *r, int, dests &) { return base_xdata_patch(r, g_other); }},
    {"patch source", false, false, BASE_EINVAL,
     [](xdata *r, int, dests &) { return base_xdata_patch(g_other, r); }},
    {"insert_subxdata child", false, false, BASE_EINVAL,
     [](xdata *r, int, dests &) { return base_xdata_insert_subxdata(g_other, 1, r); }},
};

// Valid handles with valid destinations but a null one: each function's
// refusal of its missing destination or data.
struct null_arg {
    const char *name;
    int refused;
    // Takes no key: each row names its own. Inserts use key 9, which SetUp leaves free, so one
    // that was wrongly accepted would show in the record's bytes.
    int (*call)(xdata *record, dests &d);
};

// Rows that pass a null for one destination still pass a real one for the other, as get_buffer
// does, so a partial write is caught too. The last row expects 0 because fprint returns a count of
// characters, not a code.
const null_arg k_null_args[] = {
    {"get_int8 value", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_get_int8(r, 1, nullptr); }},
    {"get_int16 value", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_get_int16(r, 1, nullptr); }},
    {"get_int32 value", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_get_int32(r, 1, nullptr); }},
    {"get_time value", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_get_time(r, 4, nullptr); }},
    {"get_str string", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_get_str(r, 2, nullptr); }},
    {"get_buffer length", BASE_EINVAL,
     [](xdata *r, dests &d) { return base_xdata_get_buffer(r, 3, nullptr, &d.buf); }},
    {"get_buffer bytes", BASE_EINVAL,
     [](xdata *r, dests &d) { return base_xdata_get_buffer(r, 3, &d.len, nullptr); }},
    {"get_bufferp length", -1, [](xdata *r, dests &) { return code_of(base_xdata_get_bufferp(r, 3, nullptr)); }},
    {"serialize length", -1, [](xdata *r, dests &) { return code_of(base_xdata_serialize(r, nullptr)); }},
    {"length total", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_length(r, nullptr); }},
    {"keys keys", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_keys(r, nullptr); }},
    {"insert_str string", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_insert_str(r, 9, nullptr); }},
    {"insert_buffer bytes", BASE_EINVAL,
     [](xdata *r, dests &) { return base_xdata_insert_buffer(r, 9, 4, nullptr); }},
    {"insert_buffer length 0", BASE_EINVAL,
     [](xdata *r, dests &) { return base_xdata_insert_buffer(r, 9, 0, k_bytes); }},
    {"insert_buffer length -1", BASE_EINVAL,
     [](xdata *r, dests &) { return base_xdata_insert_buffer(r, 9, -1, k_bytes); }},
    {"insert_buffer length INT_MIN", BASE_EINVAL,
     [](xdata *r, dests &) { return base_xdata_insert_buffer(r, 9, INT_MIN, k_bytes); }},
    {"insert_subxdata null child", BASE_EINVAL,
     [](xdata *r, dests &) { return base_xdata_insert_subxdata(r, 9, nullptr); }},
    {"insert_subxdata itself", BASE_EINVAL,
     [](xdata *r, dests &) { return base_xdata_insert_subxdata(r, 9, r); }},
    {"patch null source", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_patch(r, nullptr); }},
    {"patch itself", BASE_EINVAL, [](xdata *r, dests &) { return base_xdata_patch(r, r); }},
    {"fprint null stream", 0, [](xdata *r, dests &) { return base_xdata_fprint(nullptr, r); }},
};

// Each test passes its calls through without_locks and then expect_unchanged, which compare
// against the state SetUp recorded. TearDown repeats the live count and checks what could not be
// checked during the test.
class XdataArguments : public ::testing::Test {
  protected:
    // The order matters: records first, then their byte images, then the broken magic, then the
    // bait blocks, and the live count last.
    void SetUp() override {
        record = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_int8(record, 1, 7), BASE_OK);
        ASSERT_EQ(base_xdata_insert_str(record, 2, "two"), BASE_OK);
        ASSERT_EQ(base_xdata_insert_buffer(record, 3, 4, k_bytes), BASE_OK);
        ASSERT_EQ(base_xdata_insert_time(record, 4, 1000), BASE_OK);
        // The test's own handle to the child is released once it is inserted; from then on the
        // nested record is reached only through the borrowed handle fetched from key 5.
        xdata *child = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_int32(child, 1, 5), BASE_OK);
        ASSERT_EQ(base_xdata_insert_subxdata(record, 5, child), BASE_OK);
        _base_xdata_destroy(&child);
        nested = base_xdata_get_subxdata(record, 5);
        ASSERT_NE(nested, nullptr);

        g_other = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_int8(g_other, 1, 9), BASE_OK);

        // A record whose header carries another magic, a tree without a
        // header, and a tree whose param is not a record header.
        wrong_magic = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_int8(wrong_magic, 1, 1), BASE_OK);
        headerless = avl_create(xdata_compare, nullptr);
        // The param points at a member of the fixture with room for a whole header, so looking for
        // a magic there stays within live memory until TearDown destroys the tree.
        foreign = avl_create(xdata_compare, &not_a_header);

        // The images are taken while all three magics are still right. The third can be compared
        // again only after TearDown has put its magic back.
        record_bytes = sweep_bytes(record);
        other_bytes = sweep_bytes(g_other);
        wrong_bytes = sweep_bytes(wrong_magic);
        // The complement differs from the right value in every bit, so it can never match it.
        xdata_header_of(wrong_magic)->magic = ~XDATA_MAGIC;

        initial.str = static_cast<char *>(base_malloc(8));
        initial.buf = static_cast<uint8_t *>(base_malloc(8));
        // Taken last so that it includes everything the fixture holds, the two bait blocks among
        // them. Any later difference, up or down, comes from the calls under test.
        live = mem_live_count();
    }
    void TearDown() override {
        // Must come before the first release below, since each of those lowers the count.
        EXPECT_EQ(mem_live_count(), live) << "blocks leaked";
        // A live count alone would miss one block released and another leaked; this asks after the
        // very blocks the destinations named.
        EXPECT_EQ(base_test_mem(initial.str), BASE_OK);
        EXPECT_EQ(base_test_mem(initial.buf), BASE_OK);
        base_free(&initial.str);
        base_free(&initial.buf);
        // Without the right magic the destroy call below would leave the record as it was, and its
        // blocks would leak.
        xdata_header_of(wrong_magic)->magic = XDATA_MAGIC;
        EXPECT_EQ(sweep_bytes(wrong_magic), wrong_bytes);
        EXPECT_EQ(avl_count(headerless), 0);
        EXPECT_EQ(avl_count(foreign), 0);
        _base_xdata_destroy(&wrong_magic);
        // These trees have no valid record header, so _base_xdata_destroy would ignore them; they
        // are released as the plain trees they are.
        avl_destroy(headerless, nullptr);
        avl_destroy(foreign, nullptr);
        _base_xdata_destroy(&g_other);
        // The nested handle gets no release of its own, because it is borrowed from this record.
        _base_xdata_destroy(&record);
    }

    // Runs call while this thread holds the header and tree locks of every
    // real record the table uses; a call that waits for one of them is
    // failed, then let go so that the test can end.
    template <class Call> void without_locks(const std::string &what, Call call) {
        // Ten locks in all: a header lock and a tree lock for each of the four records, then the
        // tree locks of the two bare trees.
        std::vector<base_lock *> held;
        for (xdata *r : {record, nested, g_other, wrong_magic}) {
            held.push_back(&xdata_header_of(r)->lock);
            held.push_back(&r->lock);
        }
        held.push_back(&headerless->lock);
        held.push_back(&foreign->lock);
        for (base_lock *m : held) base_lock_acquire(m);
        std::atomic<bool> done{false};
        // The call needs a thread of its own, so that a lock held by this one makes it wait while
        // this one stays free to notice.
        std::thread t([&] {
            call();
            done = true;
        });
        // The steady clock keeps the limit at ten seconds even if the system time is changed. A
        // call that refuses at once costs about a millisecond of polling.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) ADD_FAILURE() << what << ": waited for a lock before refusing";
        // The locks must go before the join, or a call waiting for one would never end and neither
        // would the test. After the join the caller may read rc and the destinations without
        // further synchronisation.
        for (base_lock *m : held) base_lock_release(m);
        t.join();
    }

    // Call this after without_locks has returned, when the destinations are final. The record with
    // the wrong magic is left to TearDown, as its image needs the right one.
    void expect_unchanged(const std::string &what, const dests &d) {
        EXPECT_TRUE(same(d, initial)) << what << ": a destination was written";
        EXPECT_EQ(mem_live_count(), live) << what << ": blocks leaked or released";
        EXPECT_EQ(sweep_bytes(record), record_bytes) << what;
        EXPECT_EQ(sweep_bytes(g_other), other_bytes) << what;
    }

    xdata *record = nullptr;
    xdata *nested = nullptr; // borrowed from record's key 5: read-only
    xdata *wrong_magic = nullptr;
    avl_tree *headerless = nullptr;
    avl_tree *foreign = nullptr;
    xdata_header not_a_header{};
    bytes record_bytes, other_bytes, wrong_bytes;
    // The pattern from which each call's destinations are copied; the copies share its two block
    // pointers.
    dests initial;
    int32_t live = 0;
};

// Four handles go to all 25 rows and the borrowed one to the 9 writer rows, 109 calls in all. The
// key passed is 1, which is in range, so the handle is the only reason to refuse.
TEST_F(XdataArguments, bad_handles_get_the_documented_result_before_any_lock) {
    struct bad {
        const char *name;
        xdata *handle;
        bool writers_only;
    };
    const bad handles[] = {
        {"null", nullptr, false},
        {"no header", headerless, false},
        {"foreign param", foreign, false},
        {"wrong magic", wrong_magic, false},
        {"borrowed nested", nested, true},
    };
    for (const entry &e : k_entries) {
        for (const bad &h : handles) {
            // A borrowed nested record is valid for reading, so a reader given one has no cause to
            // refuse it.
            if (h.writers_only && !e.writer) continue;
            const std::string what = std::string(e.name) + " on " + h.name;
            dests d = initial;
            int rc = 0;
            without_locks(what, [&] { rc = e.call(h.handle, 1, d); });
            EXPECT_EQ(rc, e.refused) << what;
            expect_unchanged(what, d);
        }
    }
}

// The record is valid here, so only the key can be at fault. With 257 (0x101) cut to a byte,
// get_int8 would find key 1 and write 7 over the 0xEE filler. The values 0 and 256 are the nearest
// ones outside the range.
TEST_F(XdataArguments, keys_outside_1_to_255_are_refused_as_full_ints_before_any_lock) {
    // 257 and 511 would name keys 1 and 255 if the key were cut to a byte.
    const int keys[] = {0, -1, 256, 257, 511, INT_MIN, INT_MAX};
    for (const entry &e : k_entries) {
        if (!e.keyed) continue;
        for (int key : keys) {
            const std::string what = std::string(e.name) + " key " + std::to_string(key);
            dests d = initial;
            int rc = 0;
            without_locks(what, [&] { rc = e.call(record, key, d); });
            EXPECT_EQ(rc, e.refused) << what;
            expect_unchanged(what, d);
        }
    }
}

// Record and keys are valid in these rows. The wait limit also catches a function that looks up
// the key under a lock before it checks its pointers.
TEST_F(XdataArguments, null_destinations_and_data_are_refused_before_any_lock) {
    for (const null_arg &a : k_null_args) {
        dests d = initial;
        int rc = 0;
        without_locks(a.name, [&] { rc = a.call(record, d); });
        EXPECT_EQ(rc, a.refused) << a.name;
        expect_unchanged(a.name, d);
    }
}

// For destroy calls, ignoring means that the caller's pointer keeps its value and no block changes
// hands, whatever is wrong with the handle.
TEST_F(XdataArguments, releasing_calls_ignore_what_they_do_not_own) {
    xdata *none = nullptr;
    xdata *handles[] = {wrong_magic, headerless, foreign, nested};
    without_locks("destroy", [&] {
        _base_xdata_destroy(nullptr);
        _base_xdata_destroy(&none);
        for (xdata *h : handles) {
            // Destroy takes the address of the handle and may change it, so it is given a copy;
            // the fixture still needs its own for TearDown.
            xdata *copy = h;
            _base_xdata_destroy(&copy);
            EXPECT_EQ(copy, h) << "an invalid or borrowed handle is left as it was";
        }
    });
    EXPECT_EQ(none, nullptr);
    // The address of a local variable is non-null but belongs to no allocated block. The call must
    // report BASE_OK and leave the pointer alone.
    int local = 0;
    void *not_a_block = &local;
    void *null_flat = nullptr;
    EXPECT_EQ(_base_xdata_destroy_flat(nullptr), BASE_OK);
    EXPECT_EQ(_base_xdata_destroy_flat(&null_flat), BASE_OK);
    EXPECT_EQ(_base_xdata_destroy_flat(&not_a_block), BASE_OK);
    EXPECT_EQ(not_a_block, static_cast<void *>(&local));
    // No call here was given destinations, so the pattern is compared with itself; what counts is
    // the live count and the bytes of the records.
    expect_unchanged("destroy", initial);
}

TEST_F(XdataArguments, readers_refuse_null_bytes_and_short_lengths) {
    // The smallest record there is: the four magic bytes and a big-endian total of 8, which covers
    // just this header.
    const uint8_t empty[8] = {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 8};
    EXPECT_EQ(base_xdata_recover(nullptr), nullptr);
    EXPECT_EQ(base_xdata_recover_len(nullptr, 8), nullptr);
    for (size_t length = 0; length < 8; ++length)
        EXPECT_EQ(base_xdata_recover_len(empty, length), nullptr) << length;
    // The same bytes with their full length are accepted, which shows that the refusals above were
    // due to the length and not to the content.
    xdata *r = base_xdata_recover_len(empty, 8);
    EXPECT_NE(r, nullptr);
    _base_xdata_destroy(&r);
    expect_unchanged("recover", initial);
}

TEST_F(XdataArguments, dumps_of_bad_handles_print_the_invalid_line_without_locking) {
    const std::string line = "\tIt's NOT valid X data\n";
    // The cast gives the list one element type, which a bare nullptr would prevent. The borrowed
    // record is absent because it is valid to print.
    for (xdata *h : {static_cast<xdata *>(nullptr), headerless, foreign, wrong_magic}) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        int rc = 0;
        without_locks("fprint", [&] { rc = base_xdata_fprint(out, h); });
        // Text and size are dependable only once the stream is flushed or closed, so this comes
        // before the comparison. The buffer comes from the C library, hence std::free below and
        // not base_free.
        std::fclose(out);
        EXPECT_EQ(std::string(text, size), line);
        // The result is the number of characters printed, 23 for this line with its tab and
        // newline.
        EXPECT_EQ(rc, int(line.size()));
        std::free(text);
        testing::internal::CaptureStdout();
        without_locks("print", [&] { base_xdata_print(h); });
        // Pushes text still held in the C library's buffer into the capture before it is read.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    }
    expect_unchanged("dump", initial);
}

} // namespace
