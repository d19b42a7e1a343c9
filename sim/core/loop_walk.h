#pragma once
// The symbolic walk of one iteration of a short loop, from its head through the backward branch
// `branch` that closes it: every register and SRAM word the path touches becomes invariant or
// affine in the iteration number, each conditional branch a linear condition in it. The walk
// holds the semantics of the instruction kinds a waiting loop uses, beside the execute loop's;
// kinds it does not know end it.
#include "core/loop_plan.h"
#include "core/op.h"

namespace sim::core {

class LoopHost;

// Fills `plan` (and the tables plan.moving points to) from the core's state at the loop head
// (the slot it executes next). False: the path is not one that can be skipped (the plan is
// then incomplete).
bool walk_loop(LoopPlan& plan, LoopHost& host, Op* branch);

// Cycles of one instruction of a walked path, as the execute loop charges them (the operation
// list's costs); `taken` for branches, `access` the extra cycles of its data access (flash wait
// states, minus the I/O port's saving).
unsigned path_cycles(const Op& op, bool taken, int access);

}  // namespace sim::core
