#pragma once
// Instructions per second of the core on a compute-bound Thumb workload built from C
// (workload/workload.c: checksums, sorting, fixed-point filtering, formatting over SRAM
// buffers), of Unicorn's Cortex-M0 on the same image and memories, and of QEMU's system
// emulator (-M microbit, a Cortex-M0) on the same workload built for that board's memory map,
// plain and with -icount, in the same run: medians of interleaved repeats.
#include <cstdint>
#include <string>

namespace perf {

// The workload built for QEMU: the full run and a run of no rounds (QEMU's own start-up and
// exit, taken off the full run's time), both ending with a semihosting exit.
struct QemuWorkload {
    std::string full_elf;
    std::string empty_elf;
};

struct WorkloadFigures {
    std::uint64_t instructions = 0;  // from reset to `done`, counted by the core
    std::uint64_t cycles = 0;
    double core_seconds = 0;
    double unicorn_seconds = 0;  // 0: Unicorn did not run (unicorn_note says why)
    std::string unicorn_note;
    bool same_result = false;  // Unicorn computed the core's `result`
    double qemu_seconds = 0;   // 0: QEMU did not run (qemu_note says why)
    double qemu_icount_seconds = 0;
    bool qemu_same_result = false;  // both QEMU runs printed the core's `result`
    std::string qemu_note;
    double core_mips() const { return instructions / core_seconds / 1e6; }
    static double mips(std::uint64_t n, double s) { return s > 0 ? n / s / 1e6 : 0.0; }
    double unicorn_mips() const { return mips(instructions, unicorn_seconds); }
    double qemu_mips() const { return mips(instructions, qemu_seconds); }
    double qemu_icount_mips() const { return mips(instructions, qemu_icount_seconds); }
};

// Runs the workload image `elf` on each, `repeats` interleaved rounds (core, Unicorn, QEMU,
// QEMU -icount), medians; false with `error` set. QEMU is left out, with a note, when
// qemu-system-arm is not installed.
bool measure_workload(const std::string& elf, const QemuWorkload& qemu, int repeats,
                      WorkloadFigures& out, std::string& error);

}  // namespace perf
