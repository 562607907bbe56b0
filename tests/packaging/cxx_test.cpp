// The C++ owners: round trips, every error reaching the caller in both
// forms, allocation failures at every step, and no block left behind.
#include <mokadu.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "support/sweep.h"

namespace {

// Every test ends with the allocator holding exactly the blocks it held
// before the test.
class Cxx : public ::testing::Test {
protected:
    void SetUp() override { live_ = mem_live_count(); }
    void TearDown() override {
        // Lifts any refusal still in force when a test ends early, so that the next test does not
        // start with failing allocations.
        mem_fault_fail_nth(0);
        EXPECT_EQ(mem_live_count(), live_);
    }
    int32_t live_ = 0;
};

// Counts live instances, to show that the owners destroy what they hold.
struct counted {
    // Raised by each constructor and lowered by the destructor. It is a plain int, so counted
    // belongs only in single-threaded tests.
    static inline int live = 0;
    int v;
    explicit counted(int x) : v(x) { ++live; }
    counted(const counted &o) : v(o.v) { ++live; }
    // The moved-from object still counts as live until its own destructor runs, so a move raises
    // the count for a moment.
    counted(counted &&o) noexcept : v(o.v) { ++live; }
    ~counted() { --live; }
    // Two items with the same v are duplicates to a tree, whatever object they are.
    bool operator<(const counted &o) const { return v < o.v; }
};

// Turns the throwing form into a plain code: the value carried by a mokadu::error, or BASE_OK when
// f returns normally. Any other exception passes through to the caller.
int code_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const mokadu::error &e) {
        return e.code().value();
    }
    return BASE_OK;
}

// Gives a record's serialized form as a vector, so that two records, or one record before and
// after a call, can be compared by value.
std::vector<std::uint8_t> bytes_of(const mokadu::record &r) { return r.serialize().to_vector(); }

TEST_F(Cxx, record_round_trip_keeps_every_kind) {
    mokadu::record inner;
    inner.set_int32(1, 42);
    mokadu::record r;
    r.set_int8(1, 0xAB);
    r.set_int16(2, 0xBEEF);
    r.set_int32(3, -123456);
    r.set_time(4, 1700000000);
    // The view covers five characters of a longer literal with no NUL after them, so reading back
    // "hello" shows that the view's length is honoured.
    r.set_str(5, std::string_view("hello, world").substr(0, 5));
    // The leading zero byte would cut the data short if it were handled as a C string.
    const std::vector<std::uint8_t> blob{0, 1, 2, 255};
    r.set_buffer(6, blob);
    r.set_record(7, inner);

    mokadu::buffer flat = r.serialize();
    // Fatal on failure, because the next line reads through the buffer's pointer.
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat.data()[0], 0x10);
    mokadu::record back = mokadu::record::recover(flat);

    EXPECT_EQ(back.get_int8(1), 0xAB);
    EXPECT_EQ(back.get_int16(2), 0xBEEF);
    EXPECT_EQ(back.get_int16(1), 0xAB); // int8 widens, as in C
    EXPECT_EQ(back.at_int32(3), -123456);
    EXPECT_EQ(back.at_time(4), 1700000000);
    EXPECT_EQ(back.at_str(5), "hello");
    EXPECT_EQ(back.at_buffer(6), blob);
    std::optional<mokadu::byte_view> own = back.view_buffer(6);
    ASSERT_TRUE(own);
    EXPECT_EQ(std::vector<std::uint8_t>(own->begin(), own->end()), blob);
    EXPECT_EQ(back.type(7), XDATA_SUBXDATA);
    EXPECT_EQ(back.at_record(7).at_int32(1), 42);
    // Equal bytes after recover, and again after clone, cover every item at once, the nested
    // record included.
    EXPECT_EQ(bytes_of(back), flat.to_vector());
    EXPECT_EQ(bytes_of(back.clone()), flat.to_vector());
}

TEST_F(Cxx, replacing_and_patching_follow_the_c_record) {
    mokadu::record a, b;
    a.set_int32(1, 1);
    a.set_int32(1, 2); // same kind: replaced in place
    b.set_str(2, "b");
    // Key 2 exists only in b, so patch must add it to a and leave a's key 1 alone.
    a.patch(b);
    EXPECT_EQ(a.at_int32(1), 2);
    EXPECT_EQ(a.at_str(2), "b");
    a.erase(2);
    EXPECT_FALSE(a.get_str(2));
}

// Each case runs in the error_code form and in the throwing form on a fresh
// record, and must give the C function's code both ways, leaving the
// record's bytes as they were.
TEST_F(Cxx, every_error_reaches_the_caller_as_code_and_as_exception) {
    using R = mokadu::record;
    // quiet makes the call with an error_code and loud makes the matching call that throws, which
    // for a getter is the at_ member. One expected code serves both.
    struct Case {
        const char *name;
        int code;
        std::function<void(R &, std::error_code &)> quiet;
        std::function<void(R &)> loud;
    };
    // The keys refer to the record built in the loop below: 1 holds an int32, 2 a string and 9
    // nothing. The codes are not uniform across kinds: a missing int32 gives BASE_ENOTFOUND but a
    // missing string BASE_EINVAL, and a buffer read from an int32 gives BASE_ENOTFOUND.
    const Case cases[] = {
        {"int8 over an int32", BASE_EINVAL, [](R &r, auto &ec) { r.set_int8(1, 1, ec); },
         [](R &r) { r.set_int8(1, 1); }},
        {"key 0", BASE_EINVAL, [](R &r, auto &ec) { r.set_int32(0, 1, ec); }, [](R &r) { r.set_int32(0, 1); }},
        {"key 256", BASE_EINVAL, [](R &r, auto &ec) { r.set_int16(256, 1, ec); },
         [](R &r) { r.set_int16(256, 1); }},
        {"embedded NUL", BASE_EINVAL, [](R &r, auto &ec) { r.set_str(9, std::string_view("a\0b", 3), ec); },
         [](R &r) { r.set_str(9, std::string_view("a\0b", 3)); }},
        {"empty buffer", BASE_EINVAL, [](R &r, auto &ec) { r.set_buffer(9, mokadu::byte_view(), ec); },
         [](R &r) { r.set_buffer(9, mokadu::byte_view()); }},
        {"record into itself", BASE_EINVAL, [](R &r, auto &ec) { r.set_record(9, r, ec); },
         [](R &r) { r.set_record(9, r); }},
        {"time out of range", BASE_EINVAL,
         [](R &r, auto &ec) { r.set_time(9, static_cast<std::time_t>(INT32_MAX) + 1, ec); },
         [](R &r) { r.set_time(9, static_cast<std::time_t>(INT32_MAX) + 1); }},
        {"int32 missing", BASE_ENOTFOUND, [](R &r, auto &ec) { (void)r.get_int32(9, ec); },
         [](R &r) { (void)r.at_int32(9); }},
        {"int32 of a string", BASE_EINVAL, [](R &r, auto &ec) { (void)r.get_int32(2, ec); },
         [](R &r) { (void)r.at_int32(2); }},
        {"time of an int32", BASE_EINVAL, [](R &r, auto &ec) { (void)r.get_time(1, ec); },
         [](R &r) { (void)r.at_time(1); }},
        {"str missing", BASE_EINVAL, [](R &r, auto &ec) { (void)r.get_str(9, ec); }, [](R &r) { (void)r.at_str(9); }},
        {"buffer of an int32", BASE_ENOTFOUND, [](R &r, auto &ec) { (void)r.get_buffer(1, ec); },
         [](R &r) { (void)r.at_buffer(1); }},
        {"record missing", BASE_ENOTFOUND, [](R &r, auto &ec) { (void)r.get_record(9, ec); },
         [](R &r) { (void)r.at_record(9); }},
        {"record key 0", BASE_EINVAL, [](R &r, auto &ec) { (void)r.get_record(0, ec); },
         [](R &r) { (void)r.at_record(0); }},
        {"erase missing", BASE_ENOTFOUND, [](R &r, auto &ec) { r.erase(9, ec); }, [](R &r) { r.erase(9); }},
        {"erase key 300", BASE_EINVAL, [](R &r, auto &ec) { r.erase(300, ec); }, [](R &r) { r.erase(300); }},
        {"erase key -1", BASE_EINVAL, [](R &r, auto &ec) { r.erase(-1, ec); }, [](R &r) { r.erase(-1); }},
        {"patch from itself", BASE_EINVAL, [](R &r, auto &ec) { r.patch(r, ec); }, [](R &r) { r.patch(r); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool throwing : {false, true}) {
            R r;
            r.set_int32(1, 7);
            r.set_str(2, "s");
            const std::vector<std::uint8_t> before = bytes_of(r);
            if (throwing) {
                // code_of gives BASE_OK when nothing is thrown, and no case expects BASE_OK, so a
                // call that quietly succeeds fails here.
                EXPECT_EQ(code_of([&] { c.loud(r); }), c.code);
            } else {
                std::error_code ec = make_error_code(std::errc::io_error); // must be overwritten
                c.quiet(r, ec);
                EXPECT_EQ(ec.value(), c.code);
                // Categories are compared by address, as std::error_category itself does. A
                // matching number alone could belong to another category.
                EXPECT_EQ(&ec.category(), &mokadu::category());
            }
            EXPECT_EQ(bytes_of(r), before);
        }
    }
}

TEST_F(Cxx, quiet_getters_give_empty_optionals_and_success_clears_the_code) {
    mokadu::record r;
    r.set_int32(1, 5);
    // Without an error_code the reason is lost: a missing key, an item of another kind and key 0
    // all give the same empty optional.
    EXPECT_FALSE(r.get_int32(2));
    EXPECT_FALSE(r.get_str(1));
    EXPECT_FALSE(r.view_buffer(1));
    EXPECT_FALSE(r.type(0));
    // Starts out as an error, so the check after the successful get proves that the code was
    // cleared and not merely left alone.
    std::error_code ec = make_error_code(mokadu::errc::no_memory);
    EXPECT_EQ(r.get_int32(1, ec), 5);
    EXPECT_FALSE(ec);
    (void)r.type(2, ec);
    EXPECT_EQ(ec, mokadu::errc::not_found);
}

TEST_F(Cxx, malformed_bytes_are_refused_by_recover) {
    mokadu::record good;
    good.set_str(1, "abc");
    const std::vector<std::uint8_t> flat = bytes_of(good);
    const std::vector<std::uint8_t> bad_magic{0x10, 0x20, 0x30, 0x41, 0, 0, 0, 8};
    // Every byte that remains is valid, so only the missing end can cause the refusal.
    const std::vector<std::uint8_t> truncated(flat.begin(), flat.end() - 1);
    const std::vector<std::uint8_t> too_short(flat.begin(), flat.begin() + 7);
    for (const auto *bytes : {&bad_magic, &truncated, &too_short}) {
        std::error_code ec;
        mokadu::record r = mokadu::record::recover(*bytes, ec);
        // The quiet form returns an empty owner on failure, which tests false, and leaves the
        // reason in ec.
        EXPECT_FALSE(r);
        EXPECT_EQ(ec, mokadu::errc::invalid_argument);
        EXPECT_EQ(code_of([&] { (void)mokadu::record::recover(*bytes); }), BASE_EINVAL);
    }
}

TEST_F(Cxx, empty_owner_reports_invalid_handle_everywhere) {
    mokadu::record moved;
    // moved is used on purpose after this: an owner without a handle must answer every call below
    // with a code or an empty result.
    mokadu::record r(std::move(moved));
    EXPECT_TRUE(r);
    EXPECT_FALSE(moved);
    std::error_code ec;
    moved.set_int32(1, 1, ec);
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    (void)moved.get_int32(1, ec);
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    (void)moved.view_buffer(1, ec);
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    // serialize and clone return owners themselves, so failure shows as an empty buffer or record
    // beside the code.
    EXPECT_FALSE(moved.serialize(ec));
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    EXPECT_FALSE(moved.clone(ec));
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    EXPECT_EQ(code_of([&] { (void)moved.serialize(); }), BASE_EINVAL);

    mokadu::tree<int> t;
    mokadu::tree<int> t2(std::move(t));
    EXPECT_FALSE(t.insert(1, ec));
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    EXPECT_FALSE(t.erase(1));
    // With no tree behind it begin equals end, so a loop over an empty owner runs zero times.
    EXPECT_EQ(t.begin(), t.end());

    mokadu::queue<int> q;
    mokadu::queue<int> q2(std::move(q));
    q.push(1, ec);
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    EXPECT_FALSE(q.pop());
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(Cxx, owners_release_on_reset_assignment_and_release) {
    // A baseline of the test's own, taken before any owner exists, lets the count be checked
    // halfway and not only in TearDown.
    const int32_t start = mem_live_count();
    mokadu::record a;
    a.set_str(1, "text");
    mokadu::record b;
    b = std::move(a); // b's old record released
    b.reset();
    // The count would be higher if the assignment had dropped b's first record without freeing it,
    // or if reset had kept the one taken from a.
    EXPECT_EQ(mem_live_count(), start);

    mokadu::record c;
    // From here c no longer frees the record, and the raw pointer is its only holder until adopt
    // gives it to d. Without that adopt the block would stay live and fail TearDown.
    xdata *raw = c.release();
    EXPECT_FALSE(c);
    mokadu::record d = mokadu::record::adopt(raw);
    mokadu::buffer flat = d.serialize();
    void *bytes = flat.release();
    EXPECT_FALSE(flat);
    // The released block must still be accepted by base_test_mem, so release may give up the
    // pointer but not free the block.
    EXPECT_EQ(base_test_mem(bytes), BASE_OK);
    // The caller has to supply the length, because release handed back only the pointer.
    mokadu::buffer again = mokadu::buffer::adopt(bytes, 8);
    mokadu::buffer moved = std::move(again);
    EXPECT_EQ(moved.size(), 8u);
    // The move clears the source's size along with its pointer, so again does not describe bytes
    // it no longer owns.
    EXPECT_EQ(again.size(), 0u);
}

// Refuses each allocator request of the operation in turn: every refusal
// must surface as one of the expected codes, and once the scratch record is
// reset no block may be left behind.
struct failure_case {
    const char *name;
    // The codes accepted when a request was refused. There is more than one where the code may
    // depend on which request it was.
    std::vector<int> codes;
    // Runs the operation and returns its code, BASE_OK on success. The setter and patch cases
    // write to scratch, and the others ignore it.
    std::function<int(mokadu::record &scratch)> op;
};

void every_failure_point(const failure_case &c) {
    SCOPED_TRACE(c.name);
    fault_sweep([&](sweep_run &run) {
        mokadu::record scratch;
        // scratch is built before this, so its own allocations are not refused and the sweep
        // covers only the operation.
        run.arm();
        const int code = c.op(scratch);
        run.disarm();
        // Done after disarm but inside the run, so that whatever a partly finished operation
        // stored is gone before the run ends.
        scratch.reset();
        // With nothing refused the operation must succeed. Otherwise its code must be in the list,
        // and since no list holds BASE_OK, an operation that hides a refusal fails too.
        if (run.refused() == 0)
            EXPECT_EQ(code, BASE_OK);
        else
            EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << "gave " << code;
    });
}

TEST_F(Cxx, allocation_failures_reach_the_caller_and_leak_nothing) {
    using R = mokadu::record;
    // src and flat are built before any sweep starts and the cases only read them, so each run
    // meets the same input.
    R src;
    src.set_int32(1, 1);
    src.set_str(2, "two");
    R child;
    child.set_int8(1, 1);
    src.set_record(3, child);
    const std::vector<std::uint8_t> flat = bytes_of(src);

    const failure_case cases[] = {
        {"create", {BASE_ENOMEM}, [](R &) {
             // This case uses the constructor that reports through ec, and the next one lets the
             // constructor throw.
             std::error_code ec;
             R r(ec);
             return ec.value();
         }},
        {"create throwing", {BASE_ENOMEM}, [](R &) { return code_of([] { R r; }); }},
        {"serialize", {BASE_ENOMEM}, [&](R &) { return code_of([&] { (void)src.serialize(); }); }},
        {"clone", {BASE_ENOMEM}, [&](R &) { return code_of([&] { (void)src.clone(); }); }},
        {"recover", {BASE_EINVAL}, [&](R &) { return code_of([&] { (void)R::recover(flat); }); }},
        // The C integer insertions report a refused item as BASE_EINVAL.
        {"set_int32", {BASE_EINVAL}, [](R &r) { return code_of([&] { r.set_int32(1, 5); }); }},
        {"set_str", {BASE_ENOMEM, BASE_EINVAL}, [](R &r) { return code_of([&] { r.set_str(1, "a string"); }); }},
        {"set_buffer", {BASE_ENOMEM}, [](R &r) { return code_of([&] { r.set_buffer(1, std::string("bytes")); }); }},
        {"set_record", {BASE_ENOMEM, BASE_EINVAL}, [&](R &r) { return code_of([&] { r.set_record(1, src); }); }},
        {"patch", {BASE_ENOMEM, BASE_EINVAL}, [&](R &r) { return code_of([&] { r.patch(src); }); }},
        {"get_str", {BASE_ENOMEM}, [&](R &) { return code_of([&] { (void)src.at_str(2); }); }},
        {"get_buffer", {BASE_ENOMEM}, [&](R &) { return code_of([&] { (void)src.at_buffer(2); }); }},
        {"tree", {BASE_ENOMEM}, [](R &) {
             return code_of([] {
                 // The container lives inside the lambda, so when an insert throws, its destructor
                 // runs before code_of returns and thus before run.disarm().
                 mokadu::tree<counted> t;
                 // A second insert lets a refusal also strike while the tree already holds an
                 // item, which must then be destroyed as well.
                 t.insert(counted(2));
                 t.insert(counted(1));
             });
         }},
        {"queue", {BASE_ENOMEM}, [](R &) {
             return code_of([] {
                 mokadu::queue<counted> q;
                 q.push(counted(1));
                 q.push(counted(2));
             });
         }},
        {"stack", {BASE_ENOMEM}, [](R &) {
             return code_of([] {
                 mokadu::stack<counted> s;
                 s.push(counted(1));
             });
         }},
    };
    for (const failure_case &c : cases) every_failure_point(c);
    // Temporaries, stored items and items whose insertion failed must all have been destroyed,
    // over every run of the container cases.
    EXPECT_EQ(counted::live, 0);
}

TEST_F(Cxx, failed_tree_insert_leaves_the_tree_as_it_was) {
    mokadu::tree<int> t;
    t.insert(1);
    // Stays in force across calls: the inserts of 2 and 3 are both refused, until
    // mem_fault_fail_nth(0) lifts it.
    mem_fault_fail_from(1);
    std::error_code ec;
    EXPECT_FALSE(t.insert(2, ec));
    EXPECT_EQ(ec, mokadu::errc::no_memory);
    EXPECT_EQ(code_of([&] { t.insert(3); }), BASE_ENOMEM);
    EXPECT_FALSE(t.insert(1, ec)); // already stored: no allocation needed
    // ec still held no_memory from the insert of 2. A duplicate must clear it, because false
    // without an error is how the caller learns that the item was already stored.
    EXPECT_FALSE(ec);
    mem_fault_fail_nth(0);
    EXPECT_EQ(t.size(), 1u);
    // Gives true only if 2 is new to the tree, so the refused insert left no trace of it.
    EXPECT_TRUE(t.insert(2));
}

// A comparator object with state: case-insensitive order, counting calls.
struct caseless {
    // A pointer, so that copies of the comparator all add to the test's one counter, which has to
    // outlive the trees.
    int *calls;
    bool operator()(const std::string &a, const std::string &b) const {
        ++*calls;
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            // tolower is undefined for negative values other than EOF, and a plain char may be
            // negative, hence the casts.
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

TEST_F(Cxx, tree_orders_by_the_comparator_object_and_keeps_it_across_moves) {
    int calls = 0;
    mokadu::tree<std::string, caseless> first(caseless{&calls});
    // "APPLE" equals "Apple" in this order and is turned away, so five inserts leave four items
    // and the first spelling stays.
    for (const char *s : {"pear", "Apple", "fig", "APPLE", "banana"}) first.insert(s);
    mokadu::tree<std::string, caseless> t(std::move(first));
    // Shows that the comparator moved along with the items: under plain string order "FIG" would
    // be new and go in.
    EXPECT_FALSE(t.insert("FIG"));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(t.size(), 4u);
    std::vector<std::string> in_order(t.begin(), t.end());
    EXPECT_EQ(in_order, (std::vector<std::string>{"Apple", "banana", "fig", "pear"}));
    ASSERT_NE(t.find("PEAR"), nullptr);
    EXPECT_EQ(*t.find("PEAR"), "pear"); // the stored item
    // Erasing also matches through the comparator, so "apple" removes the stored "Apple" and the
    // second call finds nothing.
    EXPECT_TRUE(t.erase("apple"));
    EXPECT_FALSE(t.erase("apple"));
    EXPECT_FALSE(t.contains("Apple"));
    std::string joined;
    t.for_each([&](const std::string &s) { joined += s + ","; });
    EXPECT_EQ(joined, "banana,fig,pear,");
}

TEST_F(Cxx, exception_from_for_each_is_rethrown_after_the_lock_is_released) {
    mokadu::tree<int> t;
    for (int i = 0; i < 10; ++i) t.insert(i);
    int seen = 0;
    EXPECT_THROW(t.for_each([&](int v) {
        // Counted before the throw, so the items 0, 1, 2 and 3 make 4. A higher count would mean
        // that the walk went on after the exception.
        ++seen;
        if (v == 3) throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(seen, 4);
    EXPECT_TRUE(t.insert(10)); // the lock is free again
}

TEST_F(Cxx, containers_destroy_the_items_they_still_hold) {
    {
        mokadu::tree<counted> t;
        mokadu::queue<counted> q;
        mokadu::stack<counted> s;
        for (int i = 0; i < 5; ++i) {
            t.insert(counted(i));
            q.push(counted(i));
            s.push(counted(i));
        }
        EXPECT_FALSE(t.insert(counted(1)));
        // Three containers hold five items each. The refused duplicate was a temporary and died
        // with its statement, so it does not count.
        EXPECT_EQ(counted::live, 15);
        EXPECT_EQ(q.pop()->v, 0); // oldest first
        EXPECT_EQ(s.pop()->v, 4); // newest first
        // Each pop handed its item to a temporary optional that is gone by now, which leaves 15 -
        // 2 = 13.
        EXPECT_EQ(counted::live, 13);
    }
    // The block's end destroyed the containers with the 13 items they still held: five in the tree
    // and four each in the queue and the stack.
    EXPECT_EQ(counted::live, 0);
}

// Threaded tests carry Concurrency in their suite name, which the
// ThreadSanitizer run selects.
class CxxConcurrency : public Cxx {};

TEST_F(CxxConcurrency, queue_moves_move_only_values_between_threads) {
    constexpr int producers = 4, per_producer = 2000;
    // unique_ptr cannot be copied, so this test compiles only if push and pop move their values.
    mokadu::queue<std::unique_ptr<int>> q;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            // Each producer has its own range of values: p = 1 pushes 2001 to 4000. Together the
            // four cover 1 to 8000 without overlap.
            for (int i = 1; i <= per_producer; ++i) q.push(std::make_unique<int>(p * per_producer + i));
        });
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&] {
            // Consumers stop by the number taken and not at an empty queue, which may only mean
            // that the producers are behind.
            while (taken.load() < producers * per_producer) {
                if (std::optional<std::unique_ptr<int>> v = q.pop()) {
                    sum += **v;
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (std::thread &t : threads) t.join();
    const long n = producers * per_producer;
    // Each value from 1 to 8000 taken once gives 8000 * 8001 / 2 = 32004000.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
    EXPECT_TRUE(q.empty());
}

TEST_F(Cxx, error_codes_compare_with_the_enum_and_the_standard_conditions) {
    // The implicit conversion needs errc to be registered through std::is_error_code_enum and to
    // have a matching make_error_code.
    const std::error_code inval = mokadu::errc::invalid_argument;
    EXPECT_EQ(inval.value(), BASE_EINVAL);
    // std::errc names a condition, so this comparison goes through the category's mapping and not
    // through equal numbers.
    EXPECT_EQ(inval, std::errc::invalid_argument);
    EXPECT_EQ(std::error_code(mokadu::errc::no_memory), std::errc::not_enough_memory);
    EXPECT_STREQ(mokadu::category().name(), "mokadu");
    EXPECT_EQ(std::error_code(mokadu::errc::not_found).message(), "no such key, address or block");
    const mokadu::error e(BASE_ENOMEM, "what");
    EXPECT_EQ(e.code(), mokadu::errc::no_memory);
    EXPECT_NE(std::string(e.what()).find("what"), std::string::npos);
}

} // namespace
