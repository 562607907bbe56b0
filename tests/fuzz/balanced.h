// Every fuzz input must give back every block it took. The pooled blocks
// live in the allocator's own spans, where LeakSanitizer does not look, so
// each target counts the allocator's live blocks around every input instead.
#ifndef MOKADU_TESTS_FUZZ_BALANCED_H
#define MOKADU_TESTS_FUZZ_BALANCED_H

#include <cstdint>
#include <cstdlib>

#include "memory/allocator.h"

namespace fuzz {

// Declared first in a target's body: aborts (a finding) when the input ends
// with more or fewer live blocks than it began with, however it returns.
class balanced_blocks {
  public:
    balanced_blocks() : before_(mem_live_count()) {}
    ~balanced_blocks() {
        if (mem_live_count() != before_) std::abort();
    }
    balanced_blocks(const balanced_blocks &) = delete;
    balanced_blocks &operator=(const balanced_blocks &) = delete;

  private:
    int32_t before_;
};

} // namespace fuzz

#endif
