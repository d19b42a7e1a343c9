#pragma once
// Idle skipping: when the core spins in a loop that only waits (for a flag an event will set, or
// for a counted delay to run out), time jumps ahead by whole iterations with exactly the state
// plain execution would reach. See idle_skipper.cpp for the analysis.
#include <cstdint>

#include "core/op.h"

namespace sim {
class Cpu;
}

namespace sim::core {

class IdleSkipper {
public:
    explicit IdleSkipper(Cpu& cpu) : cpu_(cpu) {}

    // Called by a taken short backward branch `branch` whose countdown ran out, with the core
    // at the branch target (the loop head) and its state stored in the Cpu.
    void at_loop_head(Op* branch);

    std::uint64_t skips() const { return skips_; }

private:
    Cpu& cpu_;
    std::uint64_t skips_ = 0;
};

}  // namespace sim::core
