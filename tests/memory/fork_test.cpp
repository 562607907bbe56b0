// fork while other threads allocate: the child, whose only thread is the one
// that forked, can allocate and free at once, also the blocks it inherited.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "mokadu/memory.h"

namespace {

// The child's work: frees what it inherited, then allocates and frees blocks
// of every kind (cell, plain and unpooled). 0 when every call did what it
// should, else the number of the step that failed.
int child_work(std::vector<void *> &inherited) {
    for (void *&p : inherited) {
        if (base_test_mem(p) != BASE_OK) return 1;
        if (base_free(&p) != BASE_OK || p != nullptr) return 2;
    }
    std::vector<void *> mine;
    for (int round = 0; round < 4; ++round) {
        for (int32_t size : {8, 24, 64, 256, 4096, 20000}) {
            void *p = base_malloc(size);
            if (p == nullptr) return 3;
            mine.push_back(p);
        }
        for (void *&p : mine) {
            if (base_test_mem(p) != BASE_OK) return 4;
            if (base_free(&p) != BASE_OK) return 5;
        }
        mine.clear();
    }
    return 0;
}

// Waits up to `limit` for the child; its exit status, or -1 when it hung
// (it is then killed).
int wait_for(pid_t child, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ForkConcurrency, a_child_forked_while_threads_allocate_allocates_and_frees) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&stop, t] {
            std::vector<void *> held(64, nullptr);
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                void *&slot = held[(i * 7 + unsigned(t)) % held.size()];
                base_free(&slot);
                slot = base_malloc(int32_t(8 + (i * 37) % (t == 2 ? 20000 : 600)));
            }
            for (void *&p : held) base_free(&p);
        });
    constexpr int kForks = 40;
    int hung = 0, failed = 0;
    for (int f = 0; f < kForks; ++f) {
        std::vector<void *> inherited;
        for (int32_t size : {16, 100, 17000}) inherited.push_back(base_malloc(size));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(child_work(inherited));
        const int status = wait_for(child, std::chrono::seconds(20));
        if (status == -1) ++hung;
        else if (status != 0) ++failed;
        for (void *&p : inherited) base_free(&p);
    }
    stop = true;
    for (std::thread &t : busy) t.join();
    EXPECT_EQ(hung, 0) << "children that never finished";
    EXPECT_EQ(failed, 0) << "children whose allocations failed";
}

} // namespace
