// boardsim: the board simulator's command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/run_command.h"
#include "host/standard_descriptors.h"

#ifndef FIRMWARE_DIR
#define FIRMWARE_DIR "firmware"
#endif

namespace {

constexpr const char* kUsage = R"(usage: boardsim <command> [arguments]

Commands:
  run <program> [options]   run a firmware image on its simulated bench
                            (boardsim run --help lists the options and bench settings)
)";

}  // namespace

int main(int argc, char** argv) {
    sim::host::hold_closed_standard_descriptors();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? sim::host::kExitUsage : sim::host::kExitOk;
    }
    if (args[0] == "run") {
        return sim::host::run_command({args.begin() + 1, args.end()}, FIRMWARE_DIR);
    }
    std::fprintf(stderr, "boardsim: unknown command '%s'\n%s", args[0].c_str(), kUsage);
    return sim::host::kExitUsage;
}
