// Allocation-failure sweep over the allocator's fault switch.
//
// A scenario is a callable taking a `sweep_run &`. It builds what it needs,
// wraps the section under test in run.arm() ... run.disarm(), then checks
// the outcome against run.refused(). fault_sweep runs it once with nothing
// refused to count the section's requests, then once per request with just
// that request refused. After every run the allocator's live-block count
// must be back where it was before the scenario began, so a scenario
// releases everything it made; in the sanitizer build LeakSanitizer checks
// the same at exit.
#ifndef MOKADU_TESTS_SUPPORT_SWEEP_H
#define MOKADU_TESTS_SUPPORT_SWEEP_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "memory/allocator.h"
#include "memory/platform.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"

class sweep_run {
  public:
    explicit sweep_run(long refuse) : refuse_(refuse) {}

    // The request refused in this run (1-based within the armed section), or
    // 0 for the counting run.
    long refused() const { return refuse_; }

    void arm() {
        if (refuse_ == 0)
            mem_fault_reset_count();
        else
            mem_fault_fail_nth(refuse_);
        armed_ = true;
    }
    // Ends the armed section; returns the requests it made.
    long disarm() {
        if (armed_) requests_ = mem_fault_count();
        armed_ = false;
        mem_fault_fail_nth(0);
        return requests_;
    }
    long requests() const { return requests_; }

    // Runs op inside the armed section. Returns 0 when the refused request
    // did not fall within it, else its place among op's requests (1-based),
    // so that a scenario of several steps knows which step had to fail, and
    // at which of its allocations.
    template <class Op> long step(Op &&op) {
        const long before = mem_fault_count();
        op();
        return refuse_ > before && refuse_ <= mem_fault_count() ? refuse_ - before : 0;
    }

  private:
    long refuse_;
    long requests_ = 0;
    bool armed_ = false;
};

// Runs scenario once to count, then once per request refused. Returns the
// number of requests swept.
template <class Scenario> long fault_sweep(Scenario &&scenario) {
    void *warm = base_malloc(1); // the allocator's start-up is not the scenario's
    base_free(&warm);

    const int32_t live = mem_live_count();
    long count = 0;
    {
        sweep_run counting(0);
        scenario(counting);
        counting.disarm();
        count = counting.requests();
    }
    EXPECT_EQ(mem_live_count(), live) << "counting run leaked";
    EXPECT_GT(count, 0) << "the armed section made no request";

    for (long nth = 1; nth <= count; ++nth) {
        SCOPED_TRACE(testing::Message() << "request " << nth << " of " << count << " refused");
        sweep_run run(nth);
        scenario(run);
        run.disarm();
        EXPECT_GE(run.requests(), nth) << "the refused request was never made";
        EXPECT_EQ(mem_live_count(), live) << "blocks leaked";
        if (testing::Test::HasFatalFailure()) break;
    }
    std::printf("[  sweep   ] %s: %ld requests, each refused in turn\n",
                testing::UnitTest::GetInstance()->current_test_info()->name(), count);
    return count;
}

// Requests the fault switch counts for one pooled base_malloc block (the
// block and its registry node).
inline long sweep_requests_per_block() {
    void *warm = base_malloc(16);
    base_free(&warm);
    mem_fault_reset_count();
    void *p = base_malloc(16);
    const long n = mem_fault_count();
    mem_fault_fail_nth(0);
    base_free(&p);
    return n;
}

// The serialized form of a record (taken with the switch disarmed), the
// exact picture of its items, values and total; empty for an invalid one.
inline std::vector<uint8_t> sweep_bytes(xdata *record) {
    uint32_t length = 0;
    void *flat = base_xdata_serialize(record, &length);
    if (flat == nullptr) return {};
    const auto *p = static_cast<const uint8_t *>(flat);
    std::vector<uint8_t> out(p, p + length);
    _base_xdata_destroy_flat(&flat);
    return out;
}

#endif
