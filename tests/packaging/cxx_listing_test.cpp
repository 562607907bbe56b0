// The C++ faces of the error texts, of listing a record and of the waiting
// takes: what each member gives, and the codes of an empty owner.
#include <mokadu.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"

namespace {

using namespace std::chrono_literals;

// Takes the allocator's live block count before the test body and compares it in TearDown, when
// the body's locals are already destroyed, so a block that an owner fails to release fails the
// very test that left it.
class CxxListing : public ::testing::Test {
protected:
    void SetUp() override { live_ = mem_live_count(); }
    void TearDown() override { EXPECT_EQ(mem_live_count(), live_); }
    int32_t live_ = 0;
};

TEST_F(CxxListing, error_text_is_the_library_s_own) {
    for (int code : {BASE_OK, BASE_EINVAL, BASE_ENOTFOUND, BASE_ENOMEM, BASE_EEXIST, 7})
        EXPECT_EQ(mokadu::category().message(code), base_strerror(code)) << code;
    const mokadu::error e(BASE_ENOMEM, "base_xdata_serialize");
    EXPECT_EQ(std::string(e.what()), "base_xdata_serialize: out of memory");
    EXPECT_STREQ(base_version(), MOKADU_VERSION_STRING);
}

TEST_F(CxxListing, record_lists_its_items_in_key_order) {
    mokadu::record inner;
    inner.set_int8(1, 1);
    mokadu::record r;
    // The keys go in as 9, 3, 200, so the ascending lists expected below cannot come from
    // insertion order.
    r.set_str(9, "nine");
    r.set_int32(3, -3);
    r.set_record(200, inner);
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.serialized_size(), r.serialize().size());
    EXPECT_EQ(r.keys(), (std::vector<std::uint8_t>{3, 9, 200}));

    std::vector<int> keys, types;
    for (const mokadu::record_item &it : r.items()) {
        keys.push_back(it.key);
        types.push_back(it.type);
    }
    EXPECT_EQ(keys, (std::vector<int>{3, 9, 200}));
    EXPECT_EQ(types, (std::vector<int>{XDATA_INT32, XDATA_STR, XDATA_SUBXDATA}));

    // A borrowed nested record lists its own items.
    const mokadu::record_view child = r.at_record(200);
    EXPECT_EQ(child.size(), 1u);
    EXPECT_EQ(child.keys(), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(child.serialized_size(), 8u + 3);
}

TEST_F(CxxListing, empty_owner_lists_nothing_and_says_why) {
    mokadu::record moved;
    // The move leaves moved without a record, while keep owns a valid one with no items. Both give
    // size 0, and only the error code tells them apart.
    mokadu::record keep(std::move(moved));
    std::error_code ec;
    EXPECT_EQ(moved.size(ec), 0u);
    EXPECT_EQ(ec, mokadu::errc::invalid_argument);
    EXPECT_EQ(moved.serialized_size(ec), 0u);
    EXPECT_EQ(ec, mokadu::errc::invalid_argument);
    EXPECT_TRUE(moved.keys(ec).empty());
    EXPECT_EQ(ec, mokadu::errc::invalid_argument);
    EXPECT_TRUE(moved.items(ec).empty());
    EXPECT_EQ(ec, mokadu::errc::invalid_argument);
    EXPECT_THROW((void)moved.size(), mokadu::error);
    EXPECT_THROW((void)moved.items(), mokadu::error);
    EXPECT_EQ(keep.size(ec), 0u);
    EXPECT_FALSE(ec);
}

TEST_F(CxxListing, pop_wait_hands_out_present_values_and_times_out_when_empty) {
    mokadu::queue<std::unique_ptr<int>> q;
    mokadu::stack<std::string> s;
    q.push(std::make_unique<int>(1));
    s.push("a");
    s.push("b");
    EXPECT_EQ(**q.pop_wait(0ms), 1);
    EXPECT_EQ(*s.pop_wait(), "b");
    EXPECT_EQ(*s.pop_wait(std::chrono::hours::max()), "a"); // no overflow: no limit
    const auto start = std::chrono::steady_clock::now();
    // Cutting 20.5 ms down to 20 could end the wait before the 21 ms that the next line demands.
    EXPECT_FALSE(q.pop_wait(std::chrono::microseconds(20500))); // rounded up to 21 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, 21ms);
    EXPECT_FALSE(s.pop_wait(-5s)); // negative: no wait
    EXPECT_FALSE(s.pop_wait(std::chrono::duration<double>(0.0)));

    mokadu::queue<int> gone;
    mokadu::queue<int> moved(std::move(gone));
    EXPECT_FALSE(gone.pop_wait()); // an empty owner does not wait
}

class CxxListingConcurrency : public CxxListing {};

TEST_F(CxxListingConcurrency, pop_wait_is_woken_by_a_push_from_another_thread) {
    mokadu::queue<std::unique_ptr<int>> q;
    std::atomic<int> sum{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            for (;;) {
                // The limit keeps a missed wake-up from hanging the test: an expired wait gives an
                // empty optional, the consumer returns, and the checks after the joins can still
                // run.
                std::optional<std::unique_ptr<int>> v = q.pop_wait(1min);
                if (!v || **v == 0) return; // 0: stop
                sum += **v;
            }
        });
    for (int i = 1; i <= 300; ++i) q.push(std::make_unique<int>(i));
    // One zero for each consumer, since a consumer returns on the first zero it takes and cannot
    // use up another's. They go in after the values, so a first-in-first-out queue hands out 1 to
    // 300 before any zero.
    for (int c = 0; c < 3; ++c) q.push(std::make_unique<int>(0));
    for (std::thread &t : consumers) t.join();
    // This is 45150. The zeros are never added, and a single lost value would make the sum
    // smaller.
    EXPECT_EQ(sum.load(), 300 * 301 / 2);
    EXPECT_TRUE(q.empty());
}

} // namespace
