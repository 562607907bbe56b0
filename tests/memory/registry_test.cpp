// The address registry driven directly, on a registry of the test's own.
// These tests run single-threaded, which stands in for holding mem_lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "memory/platform.h"
#include "memory/registry.h"
#include "mokadu/base.h"
#include "support.h"

namespace {

// The numbers serve only as keys: no test reads or writes through the pointers made here, so
// values as small as 1 will do.
void *addr(std::uintptr_t n) { return reinterpret_cast<void *>(n); }

// An empty registry of its own, emptied and given back to the platform at
// the end so that every node returns to the recycling stack.
class Registry : public FaultTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(mem_node_store_start());
        reg = mem_registry_create();
        ASSERT_NE(reg, nullptr);
    }
    void TearDown() override {
        FaultTest::TearDown();
        int32_t klass;
        // Deletes whatever record stands at the top until none is left, so a test need not clean
        // up its own keys. A delete that fails ends the teardown at once through ASSERT_EQ;
        // without that the loop would meet the same top node forever.
        while (reg->root.link(0) != nullptr)
            ASSERT_EQ(mem_registry_delete(reg, reg->root.link(0)->address(), &klass), BASE_OK);
        mem_platform_give(reg);
    }
    // Walks down by address: the comparison gives 0 or 1, so link(0) leads to lower addresses and
    // link(1) to higher ones. Null when the address is not recorded.
    mem_node *node_of(const void *address) const {
        mem_node *n = reg->root.link(0);
        while (n != nullptr && n->address() != address) n = n->link(address > n->address());
        return n;
    }
    // root is a header and not a record: the tree hangs from its link(0), which is null while the
    // registry is empty.
    mem_registry *reg = nullptr;
};

TEST_F(Registry, first_address_becomes_root_and_repeat_is_refused) {
    EXPECT_EQ(mem_registry_insert(reg, addr(0x1000), 3), BASE_OK);
    ASSERT_NE(reg->root.link(0), nullptr);
    EXPECT_EQ(reg->root.link(0)->address(), addr(0x1000));
    EXPECT_EQ(reg->root.link(0)->balance(), 0);
    EXPECT_EQ(reg->count, 1);
    // The repeat carries another class, 5, so that the removal below can tell which of the two was
    // kept.
    EXPECT_EQ(mem_registry_insert(reg, addr(0x1000), 5), BASE_EEXIST);
    EXPECT_EQ(reg->count, 1);
    int32_t klass = -7;
    EXPECT_EQ(mem_registry_delete(reg, addr(0x1000), &klass), BASE_OK);
    EXPECT_EQ(klass, 3); // the first class recorded, not the refused one
}

TEST_F(Registry, removal_reports_recorded_class_once) {
    const int32_t classes[] = {0, 9, MEM_UNPOOLED};
    for (std::uintptr_t i = 0; i < 3; ++i)
        ASSERT_EQ(mem_registry_insert(reg, addr(0x100 * (i + 1)), classes[i]), BASE_OK);
    for (std::uintptr_t i = 0; i < 3; ++i) {
        int32_t klass = 42;
        EXPECT_EQ(mem_registry_delete(reg, addr(0x100 * (i + 1)), &klass), BASE_OK);
        EXPECT_EQ(klass, classes[i]);
        // Set back to 42 so that the second removal shows it leaves klass alone when it finds
        // nothing.
        klass = 42;
        EXPECT_EQ(mem_registry_delete(reg, addr(0x100 * (i + 1)), &klass), BASE_ENOTFOUND);
        EXPECT_EQ(klass, 42);
    }
    EXPECT_EQ(reg->count, 0);
}

TEST_F(Registry, empty_registry_finds_and_removes_nothing) {
    int32_t klass = 42;
    EXPECT_EQ(mem_registry_delete(reg, addr(0x10), &klass), BASE_ENOTFOUND);
    EXPECT_EQ(klass, 42);
    EXPECT_EQ(mem_registry_find(reg, addr(0x10)), BASE_ENOTFOUND);
    EXPECT_EQ(mem_registry_find(reg, nullptr), BASE_ENOTFOUND);
}

TEST_F(Registry, lookup_matches_exact_recorded_addresses_only) {
    ASSERT_EQ(mem_registry_insert(reg, addr(0x2000), 1), BASE_OK);
    ASSERT_EQ(mem_registry_insert(reg, addr(0x3000), 1), BASE_OK);
    EXPECT_EQ(mem_registry_find(reg, addr(0x2000)), BASE_OK);
    // One byte above and one below a recorded address: neither may count as a hit.
    EXPECT_EQ(mem_registry_find(reg, addr(0x2001)), BASE_ENOTFOUND);
    EXPECT_EQ(mem_registry_find(reg, addr(0x1fff)), BASE_ENOTFOUND);
    int32_t klass;
    ASSERT_EQ(mem_registry_delete(reg, addr(0x2000), &klass), BASE_OK);
    EXPECT_EQ(mem_registry_find(reg, addr(0x2000)), BASE_ENOTFOUND);
    EXPECT_EQ(mem_registry_find(reg, addr(0x3000)), BASE_OK);
}

TEST_F(Registry, ascending_addresses_build_perfect_tree_and_successor_replaces_root) {
    // Rising keys force a rotation again and again: 2 is on top after 3 arrives, 4 after 6
    // arrives, and 7 then lifts 6 over 5.
    for (std::uintptr_t a = 1; a <= 7; ++a) ASSERT_EQ(mem_registry_insert(reg, addr(a), 0), BASE_OK);
    const mem_node *root = reg->root.link(0);
    EXPECT_EQ(root->address(), addr(4));
    EXPECT_EQ(root->link(0)->address(), addr(2));
    EXPECT_EQ(root->link(1)->address(), addr(6));
    for (std::uintptr_t a = 1; a <= 7; ++a) EXPECT_EQ(node_of(addr(a))->balance(), 0);
    // Taken before the removal, because the check compares nodes and not addresses: 5, the next
    // address after 4, must move up as the same node, not have its contents copied into the old
    // root.
    mem_node *five = node_of(addr(5));
    int32_t klass;
    ASSERT_EQ(mem_registry_delete(reg, addr(4), &klass), BASE_OK);
    EXPECT_EQ(reg->root.link(0), five);
    EXPECT_EQ(reg->count, 6);
}

TEST_F(Registry, no_node_refuses_insertion_and_changes_nothing) {
    ASSERT_EQ(mem_registry_insert(reg, addr(0x10), 0), BASE_OK);
    mem_node *root = reg->root.link(0);
    mem_fault_fail_nth(1);
    // Had it gone in, 0x20 would hang from link(1) of 0x10 and tip its balance away from 0, hence
    // the checks on count, links and balance.
    EXPECT_NE(mem_registry_insert(reg, addr(0x20), 0), BASE_OK);
    EXPECT_EQ(reg->count, 1);
    EXPECT_EQ(reg->root.link(0), root);
    EXPECT_EQ(root->link(0), nullptr);
    EXPECT_EQ(root->link(1), nullptr);
    EXPECT_EQ(root->balance(), 0);
    EXPECT_EQ(mem_registry_find(reg, addr(0x20)), BASE_ENOTFOUND);
    EXPECT_EQ(mem_registry_insert(reg, addr(0x20), 0), BASE_OK); // the next node comes
}

TEST(RegistryCreate, refused_record_gives_null) {
    // No fixture here, so the test turns the fault switch off itself; left on, it could reach into
    // later tests.
    mem_fault_fail_nth(1);
    EXPECT_EQ(mem_registry_create(), nullptr);
    mem_fault_fail_nth(0);
}

TEST_F(Registry, recycling_stack_keeps_1024_and_reuses_last_put_first) {
    // Empty the process-wide stack first; the nodes go back at the end.
    std::vector<mem_node *> spare;
    while (mem_node_spare() > 0) spare.push_back(mem_node_get());

    // One node more than the stack keeps. With the stack emptied above, every insertion must bring
    // a new node, so none is spare afterwards.
    const std::uintptr_t n = MEM_NODE_CACHE + 1;
    for (std::uintptr_t a = 1; a <= n; ++a) ASSERT_EQ(mem_registry_insert(reg, addr(a * 16), 0), BASE_OK);
    EXPECT_EQ(mem_node_spare(), 0);
    mem_node *put_last = nullptr;
    int32_t klass;
    for (std::uintptr_t a = 1; a <= n; ++a) {
        // Noted before the removal takes it out of the tree. This is the last node that still fits
        // on the stack, so it should be the first one handed out again.
        if (a == MEM_NODE_CACHE) put_last = node_of(addr(a * 16));
        ASSERT_EQ(mem_registry_delete(reg, addr(a * 16), &klass), BASE_OK);
        EXPECT_EQ(mem_node_spare(), int(std::min<std::uintptr_t>(a, MEM_NODE_CACHE)));
    }
    EXPECT_EQ(mem_node_spare(), MEM_NODE_CACHE); // the 1025th went to the platform

    ASSERT_EQ(mem_registry_insert(reg, addr(0x99990), 0), BASE_OK);
    EXPECT_EQ(reg->root.link(0), put_last);
    EXPECT_EQ(mem_node_spare(), MEM_NODE_CACHE - 1);

    for (mem_node *node : spare) mem_node_put(node);
}

// With more records than the nearest caches keep, insertion, lookup and removal
// at random addresses keep every record and its class, and the tree stays
// within the AVL height bound.
TEST_F(Registry, large_registry_at_random_addresses_keeps_every_record) {
    const std::uintptr_t n = std::uintptr_t(1 << 18) + 4096;
    std::vector<std::uintptr_t> keys(n);
    // Distinct multiples of 16 starting at 16, so an address 8 past a key is never recorded.
    for (std::uintptr_t i = 0; i < n; ++i) keys[i] = (i + 1) * 16;
    std::mt19937_64 rng(7);
    std::shuffle(keys.begin(), keys.end(), rng);
    // The class follows from the key, so removal can check it without a table: key 160 gives 10 %
    // 7 = 3.
    for (std::uintptr_t k : keys)
        ASSERT_EQ(mem_registry_insert(reg, addr(k), int32_t(k / 16 % 7)), BASE_OK);
    ASSERT_EQ(reg->count, int32_t(n));
    ASSERT_EQ(mem_registry_insert(reg, addr(keys[0]), 0), BASE_EEXIST);

    // Counts the nodes on the longest path down, 0 for an empty tree. The lambda is passed to
    // itself because it cannot name itself inside its own initializer.
    auto height = [](const mem_node *top, auto &self) -> int {
        return top == nullptr ? 0 : 1 + std::max(self(top->link(0), self), self(top->link(1), self));
    };
    // 1.44 * 19 is 27.36, and n is 266240, below 2^19 = 524288.
    EXPECT_LE(height(reg->root.link(0), height), 27); // 1.44 log2(n) for n < 2^19

    // Shuffled again so that the order of removal has nothing to do with the order of insertion.
    std::shuffle(keys.begin(), keys.end(), rng);
    const std::size_t half = keys.size() / 2;
    int32_t klass = -1;
    for (std::size_t i = 0; i < half; ++i) {
        ASSERT_EQ(mem_registry_delete(reg, addr(keys[i]), &klass), BASE_OK);
        ASSERT_EQ(klass, int32_t(keys[i] / 16 % 7));
    }
    // The first key went in the loop above, and the address 8 past it was never there.
    EXPECT_EQ(mem_registry_delete(reg, addr(keys[0]), &klass), BASE_ENOTFOUND);
    EXPECT_EQ(mem_registry_delete(reg, addr(keys[0] + 8), &klass), BASE_ENOTFOUND);
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(mem_registry_find(reg, addr(keys[i])), i < half ? BASE_ENOTFOUND : BASE_OK);
    EXPECT_EQ(reg->count, int32_t(n - half));
}

} // namespace
