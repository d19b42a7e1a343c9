#pragma once
// Instructions per second of the core on a compute-bound Thumb workload built from C
// (workload/workload.c: checksums, sorting, fixed-point filtering, formatting over SRAM
// buffers), and of Unicorn's Cortex-M0 on the same image and memories in the same run.
#include <cstdint>
#include <string>

namespace perf {

struct WorkloadFigures {
    std::uint64_t instructions = 0;  // from reset to `done`, counted by the core
    std::uint64_t cycles = 0;
    double core_seconds = 0;
    double unicorn_seconds = 0;  // 0: Unicorn did not run
    bool same_result = false;    // both computed the same `result`
    double core_mips() const { return instructions / core_seconds / 1e6; }
    double unicorn_mips() const {
        return unicorn_seconds > 0 ? instructions / unicorn_seconds / 1e6 : 0.0;
    }
};

// Runs the workload image `elf` on each, best of `repeats` runs; false with `error` set.
bool measure_workload(const std::string& elf, int repeats, WorkloadFigures& out,
                      std::string& error);

}  // namespace perf
