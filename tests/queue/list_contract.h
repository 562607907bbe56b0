// Behaviour the queue and the stack share, written once over a table of
// their operations. Each test program instantiates both suites for its list:
//   INSTANTIATE_TEST_SUITE_P(queue, list_contract, testing::Values(ops));
//   INSTANTIATE_TEST_SUITE_P(queue, ListConcurrency, testing::Values(ops));
#ifndef MOKADU_TESTS_QUEUE_LIST_CONTRACT_H
#define MOKADU_TESTS_QUEUE_LIST_CONTRACT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/base.h"
#include "mokadu/memory.h"
#include "mokadu/queue.h"
#include "support/sweep.h"

// The list's calls with the handle type erased.
struct list_ops {
    const char *name;
    void *(*create)();
    int (*destroy)(void **handle, list_item_func func); // passes null through
    int (*count)(void *list);
    int (*put)(void *list, void *item);
    void *(*take)(void *list);
    bool fifo; // the oldest item leaves first
    void *(*take_wait)(void *list, int timeout_ms);
    int (*waiters)(void *list); // threads waiting in take_wait, read under the list's lock
};

inline std::ostream &operator<<(std::ostream &os, const list_ops &ops) { return os << ops.name; }

// Items are never dereferenced, so small integers serve as distinct items.
inline void *item(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Items in the order the list hands them back after put 1..n.
inline std::vector<void *> leaving_order(const list_ops &ops, uintptr_t n) {
    std::vector<void *> out;
    for (uintptr_t i = 1; i <= n; ++i) out.push_back(item(ops.fifo ? i : n + 1 - i));
    return out;
}

// The items 1..total, each taken exactly once by one of the takers.
inline void expect_each_once(const std::vector<std::vector<uintptr_t>> &received, uintptr_t total) {
    std::vector<int> seen(total + 1, 0);
    for (const auto &r : received)
        for (uintptr_t n : r) {
            ASSERT_TRUE(n >= 1 && n <= total) << n;
            ++seen[n];
        }
    for (uintptr_t n = 1; n <= total; ++n) ASSERT_EQ(seen[n], 1) << "item " << n;
}

// What the destroy callback received, and the live block count at each call.
inline std::vector<void *> g_handed;
inline std::vector<int32_t> g_live_at_call;
inline void record_item(void *it) {
    g_handed.push_back(it);
    g_live_at_call.push_back(mem_live_count());
}

class list_contract : public testing::TestWithParam<list_ops> {
  protected:
    void SetUp() override {
        g_handed.clear();
        g_live_at_call.clear();
        void *warm = base_malloc(1); // start the allocator before baselines
        base_free(&warm);
    }
    void TearDown() override { mem_fault_fail_nth(0); }

    // A list holding 1..n.
    void *filled(uintptr_t n) {
        void *list = ops().create();
        EXPECT_NE(list, nullptr);
        for (uintptr_t i = 1; i <= n; ++i) EXPECT_EQ(ops().put(list, item(i)), BASE_OK);
        return list;
    }
    const list_ops &ops() const { return GetParam(); }

    // Puts 1..n into list, each put one step of the sweep's run: a refused
    // put gives BASE_ENOMEM, any other BASE_OK. after_each(stored) follows
    // every put; returns the items stored.
    template <class AfterEach>
    std::vector<void *> put_each(sweep_run &run, void *list, uintptr_t n, AfterEach after_each) {
        std::vector<void *> stored;
        for (uintptr_t i = 1; i <= n; ++i) {
            int rc = 0;
            if (run.step([&] { rc = ops().put(list, item(i)); }) != 0) {
                EXPECT_EQ(rc, BASE_ENOMEM);
            } else {
                EXPECT_EQ(rc, BASE_OK);
                stored.push_back(item(i));
            }
            after_each(stored);
        }
        return stored;
    }
};

// Create and fill with each allocator request refused in turn: a refused
// cell gives BASE_ENOMEM and leaves the list as it was; nothing leaks.
TEST_P(list_contract, create_and_fill_refused_at_each_request) {
    constexpr uintptr_t n = 16;
    fault_sweep([&](sweep_run &run) {
        run.arm();
        void *list = nullptr;
        if (run.step([&] { list = ops().create(); }) != 0) {
            run.disarm();
            EXPECT_EQ(list, nullptr);
            return;
        }
        ASSERT_NE(list, nullptr);
        std::vector<void *> stored = put_each(run, list, n, [&](const std::vector<void *> &sofar) {
            EXPECT_EQ(ops().count(list), int(sofar.size()));
        });
        run.disarm();
        if (!ops().fifo) std::reverse(stored.begin(), stored.end());
        std::vector<void *> got;
        while (void *it = ops().take(list)) got.push_back(it);
        EXPECT_EQ(got, stored);
        EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
    });
}

TEST_P(list_contract, items_leave_in_list_order_and_count_follows) {
    void *list = filled(3);
    EXPECT_EQ(ops().count(list), 3);
    int left = 3;
    for (void *expected : leaving_order(ops(), 3)) {
        EXPECT_EQ(ops().take(list), expected);
        EXPECT_EQ(ops().count(list), --left);
    }
    EXPECT_EQ(ops().take(list), nullptr);
    EXPECT_EQ(ops().count(list), 0);
    // An emptied list takes items again.
    EXPECT_EQ(ops().put(list, item(9)), BASE_OK);
    EXPECT_EQ(ops().count(list), 1);
    EXPECT_EQ(ops().take(list), item(9));
    EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
}

TEST_P(list_contract, null_arguments_give_documented_codes_and_change_nothing) {
    void *list = filled(1);
    int32_t live = mem_live_count();
    EXPECT_EQ(ops().put(list, nullptr), BASE_EINVAL);
    EXPECT_EQ(ops().put(nullptr, item(2)), BASE_EINVAL);
    EXPECT_EQ(ops().put(nullptr, nullptr), BASE_EINVAL);
    EXPECT_EQ(ops().count(nullptr), BASE_ENOTFOUND);
    EXPECT_EQ(ops().take(nullptr), nullptr);
    EXPECT_EQ(ops().destroy(nullptr, record_item), BASE_OK);
    void *none = nullptr;
    EXPECT_EQ(ops().destroy(&none, record_item), BASE_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(g_handed.empty());
    EXPECT_EQ(mem_live_count(), live);
    EXPECT_EQ(ops().count(list), 1);
    EXPECT_EQ(ops().take(list), item(1));
    EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
}

// A cell costs two allocator requests: the block, then its registry node.
TEST_P(list_contract, refused_cell_gives_enomem_and_leaves_list_unchanged) {
    for (long refused : {1L, 2L}) {
        SCOPED_TRACE(refused);
        void *list = filled(2);
        int32_t live = mem_live_count();
        mem_fault_fail_nth(refused);
        EXPECT_EQ(ops().put(list, item(3)), BASE_ENOMEM);
        mem_fault_fail_nth(0);
        EXPECT_EQ(mem_live_count(), live);
        EXPECT_EQ(ops().count(list), 2);
        for (void *expected : leaving_order(ops(), 2)) EXPECT_EQ(ops().take(list), expected);
        EXPECT_EQ(ops().take(list), nullptr);
        EXPECT_EQ(ops().put(list, item(4)), BASE_OK);
        EXPECT_EQ(ops().take(list), item(4));
        EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
    }
}

TEST_P(list_contract, refused_handle_gives_null_and_leaks_nothing) {
    for (long refused : {1L, 2L}) {
        SCOPED_TRACE(refused);
        int32_t live = mem_live_count();
        mem_fault_fail_nth(refused);
        EXPECT_EQ(ops().create(), nullptr);
        mem_fault_fail_nth(0);
        EXPECT_EQ(mem_live_count(), live);
    }
}

// Waiting takes hand out what is there at once, in list order, and on an
// empty list give null after the timeout (at once for 0 or a null list).
TEST_P(list_contract, waiting_take_returns_present_items_and_times_out_when_empty) {
    void *list = filled(3);
    const int timeouts[] = {0, 50, -1};
    size_t i = 0;
    for (void *expected : leaving_order(ops(), 3)) EXPECT_EQ(ops().take_wait(list, timeouts[i++]), expected);
    EXPECT_EQ(ops().count(list), 0);
    EXPECT_EQ(ops().take_wait(list, 0), nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ops().take_wait(list, 40), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(ops().waiters(list), 0);
    for (int timeout : {-1, 0, 40}) EXPECT_EQ(ops().take_wait(nullptr, timeout), nullptr) << timeout;
    // The list works on as before.
    EXPECT_EQ(ops().put(list, item(5)), BASE_OK);
    EXPECT_EQ(ops().take_wait(list, 0), item(5));
    EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
}

struct destroy_case {
    uintptr_t items;
    list_item_func func;
};

TEST_P(list_contract, destroy_hands_each_item_once_in_order_and_releases_everything) {
    const destroy_case cases[] = {{3, record_item}, {0, record_item}, {3, nullptr}, {0, nullptr}};
    for (const destroy_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " items, callback " << (c.func != nullptr));
        g_handed.clear();
        g_live_at_call.clear();
        int32_t live = mem_live_count();
        void *list = filled(c.items);
        int32_t full = mem_live_count();
        EXPECT_EQ(ops().destroy(&list, c.func), BASE_OK);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(mem_live_count(), live);
        std::vector<void *> expected;
        std::vector<int32_t> live_at_call; // each item is handed over before its cell goes
        if (c.func != nullptr) {
            expected = leaving_order(ops(), c.items);
            for (int32_t i = 0; i < int32_t(c.items); ++i) live_at_call.push_back(full - i);
        }
        EXPECT_EQ(g_handed, expected);
        EXPECT_EQ(g_live_at_call, live_at_call);
    }
}

// Producers put distinct items while consumers take and an observer reads
// the count; every item must arrive exactly once. For a FIFO list each
// consumer must also see each producer's items in the order they were put.
// Consumers stop at the first empty take after every producer has finished,
// so a lost item fails the test instead of hanging it.
// Its own suite, with Concurrency in the name, which the ThreadSanitizer
// run selects; each list instantiates it beside list_contract.
class ListConcurrency : public list_contract {};

TEST_P(ListConcurrency, concurrent_producers_and_consumers_move_every_item_once) {
    constexpr int producers = 4, consumers = 4;
    constexpr uintptr_t per_producer = 50000, total = producers * per_producer;
    int32_t live = mem_live_count();
    void *list = ops().create();
    ASSERT_NE(list, nullptr);

    std::atomic<uintptr_t> taken{0};
    std::atomic<int> producing{producers};
    std::atomic<int> failed_puts{0}, bad_counts{0}, out_of_order{0};
    std::atomic<bool> done{false};
    std::vector<std::vector<uintptr_t>> received(consumers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= per_producer; ++i)
                if (ops().put(list, item(p * per_producer + i)) != BASE_OK) ++failed_puts;
            --producing;
        });
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            std::vector<uintptr_t> last(producers, 0);
            for (;;) {
                bool finished = producing.load() == 0; // read before the take
                void *it = ops().take(list);
                if (it == nullptr) {
                    if (finished) break;
                    std::this_thread::yield();
                    continue;
                }
                ++taken;
                uintptr_t n = reinterpret_cast<uintptr_t>(it);
                received[c].push_back(n);
                uintptr_t from = (n - 1) / per_producer;
                if (from < producers) {
                    if (ops().fifo && n <= last[from]) ++out_of_order;
                    last[from] = n;
                }
            }
        });
    std::thread observer([&] {
        while (!done.load()) {
            int n = ops().count(list);
            if (n < 0 || uintptr_t(n) > total) ++bad_counts;
        }
    });
    for (std::thread &t : threads) t.join();
    done = true;
    observer.join();

    EXPECT_EQ(failed_puts.load(), 0);
    EXPECT_EQ(bad_counts.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(taken.load(), total);
    expect_each_once(received, total);
    EXPECT_EQ(ops().count(list), 0);
    EXPECT_EQ(ops().take(list), nullptr);
    EXPECT_EQ(mem_live_count(), live + 1); // the handle alone
    EXPECT_EQ(ops().destroy(&list, record_item), BASE_OK);
    EXPECT_TRUE(g_handed.empty());
    EXPECT_EQ(mem_live_count(), live);
}

// Waits until n threads are inside take_wait; false after ten seconds.
inline bool waiters_reach(const list_ops &ops, void *list, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ops.waiters(list) != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Takers already asleep, half without limit and half with a limit far
// beyond the test, are woken by puts, one item each, long before any limit.
TEST_P(ListConcurrency, sleeping_takers_are_woken_by_puts_one_item_each) {
    constexpr int takers = 4;
    void *list = ops().create();
    ASSERT_NE(list, nullptr);
    std::vector<void *> got(takers, nullptr);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < takers; ++t)
        threads.emplace_back([&, t] { got[size_t(t)] = ops().take_wait(list, t % 2 == 0 ? -1 : 60000); });
    ASSERT_TRUE(waiters_reach(ops(), list, takers));
    for (uintptr_t i = 1; i <= takers; ++i) EXPECT_EQ(ops().put(list, item(i)), BASE_OK);
    for (std::thread &t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(std::set<void *>(got.begin(), got.end()), (std::set<void *>{item(1), item(2), item(3), item(4)}));
    EXPECT_EQ(ops().waiters(list), 0);
    EXPECT_EQ(ops().count(list), 0);
    EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
}

// Producers that pause now and then beside consumers taking with a short
// timeout: every consumer times out at least once (before the producers
// start), and every item still arrives exactly once, a FIFO list keeping
// each producer's order.
TEST_P(ListConcurrency, producers_and_timed_out_consumers_move_every_item_once) {
    constexpr int producers = 3, consumers = 3;
    constexpr uintptr_t per_producer = 3000, total = producers * per_producer;
    void *list = ops().create();
    ASSERT_NE(list, nullptr);
    std::atomic<int> producing{producers}, timed_out{0}, first_timeouts{0}, out_of_order{0};
    std::vector<std::vector<uintptr_t>> received(consumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            if (ops().take_wait(list, 2) == nullptr) ++first_timeouts; // nothing is put yet
            std::vector<uintptr_t> last(producers, 0);
            for (;;) {
                const bool finished = producing.load() == 0; // read before the take
                void *it = ops().take_wait(list, 1);
                if (it == nullptr) {
                    ++timed_out;
                    if (finished) break;
                    continue;
                }
                const uintptr_t n = reinterpret_cast<uintptr_t>(it);
                received[size_t(c)].push_back(n);
                const uintptr_t from = (n - 1) / per_producer;
                if (from < producers) {
                    if (ops().fifo && n <= last[from]) ++out_of_order;
                    last[from] = n;
                }
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first_timeouts.load() < consumers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= per_producer; ++i) {
                EXPECT_EQ(ops().put(list, item(p * per_producer + i)), BASE_OK);
                if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            --producing;
        });
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(first_timeouts.load(), consumers);
    EXPECT_GE(timed_out.load(), consumers);
    EXPECT_EQ(out_of_order.load(), 0);
    expect_each_once(received, total);
    EXPECT_EQ(ops().waiters(list), 0);
    EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
}

// A taker asleep in take_wait while the list is filled with each allocator
// request refused in turn, until a closing item put after the sweep's
// section: with what is left in the list then, it has received exactly the
// items that were stored (in their order for a FIFO), and nothing leaks.
TEST_P(ListConcurrency, waiting_take_beside_fill_refused_at_each_request) {
    constexpr uintptr_t n = 6;
    void *const last = item(1000);
    fault_sweep([&](sweep_run &run) {
        void *list = ops().create();
        ASSERT_NE(list, nullptr);
        std::vector<void *> got;
        std::thread taker([&] {
            for (;;) {
                void *it = ops().take_wait(list, -1);
                if (it == last) break;
                got.push_back(it);
            }
        });
        EXPECT_TRUE(waiters_reach(ops(), list, 1));
        run.arm();
        std::vector<void *> stored = put_each(run, list, n, [](const std::vector<void *> &) {});
        run.disarm();
        EXPECT_EQ(ops().put(list, last), BASE_OK);
        taker.join();
        // A stack hands the closing item out first of what it holds then.
        while (void *it = ops().take(list)) got.push_back(it);
        if (!ops().fifo) {
            std::sort(got.begin(), got.end());
            std::sort(stored.begin(), stored.end());
        }
        EXPECT_EQ(got, stored);
        EXPECT_EQ(ops().waiters(list), 0);
        EXPECT_EQ(ops().destroy(&list, nullptr), BASE_OK);
    });
}

#endif
