// Sixteen threads share one queue, or one stack, each both putting and
// taking in bursts of random length while reading the count. The list is
// destroyed with items still in it: every item put must come back exactly
// once, from a take or from destroy's callback. The queue keeps each
// producer's items in order for every taker and in what destroy hands over;
// the stack hands its leftovers newest first, so each producer's come out in
// descending order. Both live in this one program since they share the run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/queue.h"
#include "mokadu/stack.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 400;
constexpr int kBurst = 32;
constexpr uintptr_t kPerThread = uintptr_t(kRounds) * kBurst; // upper bound on puts per thread

struct ListOps {
    void *(*create)();
    int (*put)(void *, void *);
    void *(*take)(void *);
    int (*count)(void *);
    int (*destroy)(void *, list_item_func);
    bool fifo;
};

// Item words: producer t's n-th item (n from 0) is t * kPerThread + n + 1.
void *item_of(int producer, uintptr_t n) { return reinterpret_cast<void *>(uintptr_t(producer) * kPerThread + n + 1); }
int producer_of(uintptr_t word) { return int((word - 1) / kPerThread); }

std::vector<uintptr_t> g_leftovers;
void keep_leftover(void *item) { g_leftovers.push_back(reinterpret_cast<uintptr_t>(item)); }

// Items of one producer must rise (fifo) or fall (lifo leftovers) along seq.
long order_breaks(const std::vector<uintptr_t> &seq, bool rising) {
    std::vector<uintptr_t> last(kThreads, 0);
    long breaks = 0;
    for (uintptr_t w : seq) {
        int p = producer_of(w);
        if (p < 0 || p >= kThreads) return -1;
        if (last[p] != 0 && (rising ? w <= last[p] : w >= last[p])) ++breaks;
        last[p] = w;
    }
    return breaks;
}

void run_stress(const ListOps &ops) {
    const int32_t live = mem_live_count();
    void *list = ops.create();
    ASSERT_NE(list, nullptr);

    std::vector<uintptr_t> put_count(kThreads, 0);
    std::vector<std::vector<uintptr_t>> taken(kThreads);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            std::mt19937 rng(unsigned(id) * 31u + 7u);
            uintptr_t next = 0;
            for (int round = 0; round < kRounds; ++round) {
                for (int n = int(rng() % kBurst) + 1; n > 0; --n)
                    if (ops.put(list, item_of(id, next++)) != BASE_OK) ++failures;
                for (int n = int(rng() % kBurst) + 1; n > 0; --n) {
                    void *it = ops.take(list);
                    if (it == nullptr) break; // others took what there was
                    taken[id].push_back(reinterpret_cast<uintptr_t>(it));
                }
                int c = ops.count(list);
                if (c < 0 || uintptr_t(c) > kThreads * kPerThread) ++failures;
            }
            put_count[id] = next;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    uintptr_t total_put = 0, total_taken = 0;
    for (int id = 0; id < kThreads; ++id) {
        total_put += put_count[id];
        total_taken += taken[id].size();
        if (ops.fifo) {
            EXPECT_EQ(order_breaks(taken[id], true), 0) << "taker " << id;
        }
    }
    EXPECT_EQ(uintptr_t(ops.count(list)), total_put - total_taken);

    g_leftovers.clear();
    EXPECT_EQ(ops.destroy(list, keep_leftover), BASE_OK);
    EXPECT_EQ(order_breaks(g_leftovers, ops.fifo), 0);

    // Every item put comes back exactly once.
    std::vector<std::vector<char>> seen(kThreads);
    for (int id = 0; id < kThreads; ++id) seen[id].assign(put_count[id], 0);
    long duplicates = 0, strays = 0;
    auto account = [&](uintptr_t w) {
        int p = producer_of(w);
        uintptr_t n = w - 1 - uintptr_t(p) * kPerThread;
        if (p < 0 || p >= kThreads || n >= put_count[p]) {
            ++strays;
            return;
        }
        if (seen[p][n]++) ++duplicates;
    };
    for (const auto &v : taken)
        for (uintptr_t w : v) account(w);
    for (uintptr_t w : g_leftovers) account(w);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(strays, 0);
    EXPECT_EQ(total_taken + g_leftovers.size(), total_put);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(QueueStress, sixteen_threads_putting_and_taking_lose_no_item_and_keep_order) {
    run_stress({
        [] { return static_cast<void *>(queue_create()); },
        [](void *q, void *it) { return queue_insert(static_cast<queue *>(q), it); },
        [](void *q) { return queue_delete(static_cast<queue *>(q)); },
        [](void *q) { return queue_count(static_cast<queue *>(q)); },
        [](void *q, list_item_func f) {
            auto *h = static_cast<queue *>(q);
            return queue_destroy(&h, f);
        },
        true,
    });
}

TEST(StackStress, sixteen_threads_pushing_and_popping_lose_no_item) {
    run_stress({
        [] { return static_cast<void *>(stack_create()); },
        [](void *s, void *it) { return stack_push(static_cast<stack *>(s), it); },
        [](void *s) { return stack_pop(static_cast<stack *>(s)); },
        [](void *s) { return stack_count(static_cast<stack *>(s)); },
        [](void *s, list_item_func f) {
            auto *h = static_cast<stack *>(s);
            return stack_destroy(&h, f);
        },
        false,
    });
}

} // namespace
