#pragma once
// Standard input, output or error started closed (`boardsim run ... >&-`): the next file opened
// would take the descriptor, and the firmware's output would land in the trace file. Each
// closed one is held by /dev/null opened the other way round, so using it still fails (EBADF)
// and says so, and no file takes its number.
namespace sim::host {

void hold_closed_standard_descriptors();

}  // namespace sim::host
