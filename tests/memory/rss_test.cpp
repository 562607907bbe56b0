// What the allocator's memory costs a program, measured on the resident set
// of a process of its own (this program run again, for one test alone),
// since whatever earlier tests left in the allocator would serve the
// allocations measured here.
//
// Memory freed on one thread, in one size class, must serve the next
// allocations of another class, and of another thread:
//   1. A tree of a million items is built and destroyed on a thread of its
//      own; its growth of the resident set is the tree's size.
//   2. A million 256-byte blocks, allocated and written on the main thread,
//      then stand at most 1.15 times their bytes above the start (they and
//      their registry nodes take 1.125): nothing of the tree stays beside
//      them.
//   3. Those freed as well, the same tree built on another new thread
//      stands at most a tenth above the first one's figure.
// And memory a program no longer uses goes back to the system: a tree of a
// million items built and emptied item by item leaves the resident set
// within 4 MiB of where it started (the spans kept for reuse, the kinds'
// last spans and the caches), and building it again still works.
// A thread maps at most one span beyond the memory it uses: threads that
// each hold a block of every class, and 40 KiB of one, grow the address
// space by no more than that per thread and a span per kind that they share.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mokadu/avl.h"
#include "mokadu/memory.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RSS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define RSS_SANITIZED 1
#endif
#endif

namespace {

constexpr intptr_t kItems = 1000000;
constexpr int kBlocks = 1000000;
constexpr int32_t kBlockBytes = 256;

double mapped_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    return double(pages) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

int compare_words(const void *a, const void *b, void *) {
    const auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return (x > y) - (x < y);
}

// Builds the tree on a thread of its own and destroys it there; returns how
// far the resident set stood above `from` with the tree built.
double tree_on_new_thread(double from) {
    double grown = 0;
    std::thread([&] {
        avl_tree *t = avl_create(compare_words, nullptr);
        ASSERT_NE(t, nullptr);
        for (intptr_t i = 0; i < kItems; ++i) { // scrambled: a step prime to the count
            void *item = reinterpret_cast<void *>((i * 7919) % kItems + 1);
            ASSERT_NE(avl_probe(t, item), nullptr);
        }
        ASSERT_EQ(avl_count(t), kItems);
        grown = resident_mb() - from;
        avl_destroy(t, nullptr);
    }).join();
    return grown;
}

// Memory freed on one thread serves other classes and other threads, or
// has gone back to the system: what one structure freed never stays
// resident beside the next. Each figure is counted from the start.
void measure_reuse() {
    std::vector<void *> blocks(kBlocks, nullptr); // its own pages before the first reading
    const double start = resident_mb();
    const double tree = tree_on_new_thread(start);
    const double after_tree = resident_mb() - start;
    for (void *&p : blocks) {
        p = base_malloc(kBlockBytes);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, kBlockBytes);
    }
    const double with_blocks = resident_mb() - start;
    for (void *&p : blocks) ASSERT_EQ(base_free(&p), BASE_OK);
    const double after_blocks = resident_mb() - start;
    const double second_tree = tree_on_new_thread(start);
    const double own = double(kBlocks) * kBlockBytes / 1e6;
    // Each 256-byte block has a 32-byte registry node of its own: 1.125
    // times the blocks' bytes is what they cost.
    std::printf("figures: tree of %ld items +%.1f MB (%.1f MB after it was freed); %d live blocks "
                "of %d bytes (%.1f MB) +%.1f MB (limit %.1f; %.1f MB after they were freed); "
                "the tree again on a new thread +%.1f MB (limit %.1f)\n",
                long(kItems), tree, after_tree, kBlocks, kBlockBytes, own, with_blocks, 1.15 * own,
                after_blocks, second_tree, 1.1 * tree);
    EXPECT_LE(with_blocks, 1.15 * own) << "the freed tree's memory stayed beside the blocks";
    EXPECT_LE(second_tree, 1.1 * tree) << "the freed blocks' memory stayed beside a new thread's tree";
}

// A tree emptied item by item gives its memory back; built again, it works.
void measure_given_back() {
    const double start = resident_mb();
    avl_tree *t = avl_create(compare_words, nullptr);
    ASSERT_NE(t, nullptr);
    double full = 0, emptied = 0;
    for (int round = 0; round < 2; ++round) {
        for (intptr_t i = 0; i < kItems; ++i)
            ASSERT_NE(avl_probe(t, reinterpret_cast<void *>((i * 7919) % kItems + 1)), nullptr);
        ASSERT_EQ(avl_count(t), kItems);
        full = resident_mb() - start;
        for (intptr_t i = 0; i < kItems; ++i) { // in key order, then in the order of insertion
            void *item = reinterpret_cast<void *>(round == 0 ? i + 1 : (i * 7919) % kItems + 1);
            ASSERT_EQ(avl_delete(t, item), item);
        }
        ASSERT_EQ(avl_count(t), 0);
        emptied = resident_mb() - start;
        std::printf("figures: round %d: tree of %ld items +%.1f MB, emptied +%.1f MB (limit %.1f)\n",
                    round + 1, long(kItems), full, emptied, 4 * 1.048576);
        EXPECT_LE(emptied, 4 * 1.048576) << "an emptied tree's memory stayed resident";
    }
    avl_destroy(t, nullptr);
}

// Threads started together (their stacks mapped) that then allocate a
// little each: the address space they add against what they hold.
void measure_reservation() {
    constexpr int kThreads = 32;
    constexpr int32_t kSmall = 64, kSmallCount = 40 * 1024 / kSmall;
    static constexpr int32_t kSizes[] = {8, 16, 32, 64, 128, 256, 512, 1024, 4096, 16384};
    int32_t held = kSmall * kSmallCount;
    for (int32_t size : kSizes) held += size;
    for (int32_t size : kSizes) { // the allocator started, its caches' arrays mapped
        void *p = base_malloc(size);
        ASSERT_EQ(base_free(&p), BASE_OK);
    }
    struct shared_state {
        pthread_barrier_t started, allocated, measured;
        bool all_given = true;
    } st;
    pthread_barrier_init(&st.started, nullptr, kThreads + 1);
    pthread_barrier_init(&st.allocated, nullptr, kThreads + 1);
    pthread_barrier_init(&st.measured, nullptr, kThreads + 1);
    auto body = [](void *arg) -> void * {
        auto *s = static_cast<shared_state *>(arg);
        std::vector<void *> blocks;
        blocks.reserve(kSmallCount + 16); // before the measure: the C library's memory, not ours
        pthread_barrier_wait(&s->started);
        for (int32_t size : kSizes) blocks.push_back(base_malloc(size));
        for (int32_t i = 0; i < kSmallCount; ++i) blocks.push_back(base_malloc(kSmall));
        for (void *p : blocks) s->all_given &= p != nullptr;
        pthread_barrier_wait(&s->allocated);
        pthread_barrier_wait(&s->measured);
        for (void *&p : blocks) base_free(&p);
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    std::vector<pthread_t> threads(kThreads);
    for (pthread_t &t : threads) ASSERT_EQ(pthread_create(&t, &attr, body, &st), 0);
    pthread_barrier_wait(&st.started);
    const double before = mapped_mb();
    pthread_barrier_wait(&st.allocated);
    const double grown = mapped_mb() - before;
    pthread_barrier_wait(&st.measured);
    for (pthread_t t : threads) pthread_join(t, nullptr);
    const double span = 1.048576, per_thread = held / 1e6 + span, shared = 12 * span;
    std::printf("figures: %d threads each holding %.1f KB mapped +%.1f MB (limit %.1f: a span beyond "
                "what each holds, and %.1f shared)\n",
                kThreads, held / 1e3, grown, kThreads * per_thread + shared, shared);
    EXPECT_TRUE(st.all_given);
    EXPECT_LE(grown, kThreads * per_thread + shared) << "threads reserved more than a span ahead";
}

// Runs the test of this name again in a process of its own, with
// MOKADU_RSS_CHILD set, and shows the figures the child printed.
void in_fresh_process(const char *name, void (*measure)()) {
#ifdef RSS_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory and quarantine are not the allocator's";
#endif
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "under valgrind every block is a heap block of its own";
#endif
    if (std::getenv("MOKADU_RSS_CHILD") != nullptr) {
        measure();
        return;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string command = std::string("MOKADU_RSS_CHILD=1 '") + self +
                                "' --gtest_filter=ResidentSetDeathTest." + name + " 2>&1";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, child)) > 0) output.append(chunk, got);
    const int status = pclose(child);
    for (size_t at = output.find("figures:"); at != std::string::npos; at = output.find("figures:", at + 1))
        std::printf("[ measured ] %s", output.substr(at + 9, output.find('\n', at) - at - 8).c_str());
    EXPECT_EQ(status, 0) << "the fresh process failed:\n" << output;
}

TEST(ResidentSetDeathTest, freed_memory_serves_other_classes_and_threads) {
    in_fresh_process("freed_memory_serves_other_classes_and_threads", measure_reuse);
}

TEST(ResidentSetDeathTest, a_thread_maps_at_most_a_span_beyond_what_it_holds) {
    in_fresh_process("a_thread_maps_at_most_a_span_beyond_what_it_holds", measure_reservation);
}

TEST(ResidentSetDeathTest, an_emptied_tree_gives_its_memory_back) {
    in_fresh_process("an_emptied_tree_gives_its_memory_back", measure_given_back);
}

} // namespace
