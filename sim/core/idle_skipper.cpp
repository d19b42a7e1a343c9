#include "core/idle_skipper.h"

#include "core/cpu.h"

namespace sim::core {

void IdleSkipper::at_loop_head(Op* branch) { branch->countdown = 0xFFFF; }

}  // namespace sim::core
