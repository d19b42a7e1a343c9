#pragma once
// `boardsim run <program> [options]`: builds the chip, loads the image, puts it on its bench,
// connects the serial line, the trace, the status printer and the debugger as asked, runs, and
// reports at the end. Returns the process exit code (see run_usage()).
#include <string>
#include <vector>

namespace sim::host {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,     // bad command line or bench setting
    kExitResource = 3,  // the image, a file, a socket or a pseudo-terminal could not be used
    kExitFault = 4,     // HardFault, lockup or stack overflow
    kExitStrict = 5,    // strict-mode stop
    // 6 is no longer used: a system reset the firmware requests is carried out.
    kExitRunaway = 7,  // a model ran away: too many events at one simulated instant
};

// `default_images` is where named images are looked up without --images.
int run_command(const std::vector<std::string>& args, const std::string& default_images);

// The help of `boardsim run`: the options, then each bench's settings with their defaults.
std::string run_help();

}  // namespace sim::host
