// boardsim: the board simulator's command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host/run_command.h"
#include "host/standard_descriptors.h"

#if __has_include("boardsim_version.h")
#include "boardsim_version.h"
#endif
#ifndef BOARDSIM_VERSION
// Both names are defined under the one test for BOARDSIM_VERSION, so a version header that defines
// it must define BOARDSIM_COMMIT too.
#define BOARDSIM_VERSION "unknown"
#define BOARDSIM_COMMIT "unknown"
#endif

#ifndef FIRMWARE_DIR
#define FIRMWARE_DIR "firmware"
#endif
#ifndef BOARDSIM_IMAGE_SUBDIR
#define BOARDSIM_IMAGE_SUBDIR "share/boardsim/firmware"
#endif

namespace {

constexpr const char* kUsage = R"(usage: boardsim <command> [arguments]

Commands:
  run <program> [options]   run a firmware image on its simulated bench
                            (boardsim run --help lists the options and bench settings)
  --version                 the version and the commit it was built from
)";

// Where a program name's image is looked up: beside an installed boardsim
// (PREFIX/bin/boardsim finds PREFIX/share/boardsim/firmware), else the build's own images.
std::string default_images() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Two parents up from /opt/bin/boardsim is /opt, which gives /opt/share/boardsim/firmware.
        const std::filesystem::path installed =
            exe.parent_path().parent_path() / BOARDSIM_IMAGE_SUBDIR;
        // The error_code overload does not throw, so a missing directory simply falls through to
        // the build's images.
        if (std::filesystem::is_directory(installed, ec)) return installed.string();
    }
    return FIRMWARE_DIR;
}

}  // namespace

int main(int argc, char** argv) {
    // POSIX gives a newly opened file the lowest free descriptor, so if standard output were
    // closed at start, a later file could become descriptor 1 and receive printed text. This call
    // therefore comes before everything else.
    sim::host::hold_closed_standard_descriptors();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        // Help that was asked for is normal output; a bare "boardsim" is a usage error, so its
        // text goes to stderr.
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? sim::host::kExitUsage : sim::host::kExitOk;
    }
    if (args[0] == "--version" || args[0] == "version") {
        std::printf("boardsim %s (commit %s)\n", BOARDSIM_VERSION, BOARDSIM_COMMIT);
        return sim::host::kExitOk;
    }
    if (args[0] == "run") {
        return sim::host::run_command({args.begin() + 1, args.end()}, default_images());
    }
    std::fprintf(stderr, "boardsim: unknown command '%s'\n%s", args[0].c_str(), kUsage);
    return sim::host::kExitUsage;
}
