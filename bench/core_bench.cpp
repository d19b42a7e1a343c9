// bench_core: how fast the simulator's core runs.
//
//   bench_core [--workload <elf>] [--firmware <elf>] [--seconds <simulated s>]
//
// 1. A compute-bound Thumb workload (bench/workload/workload.c: checksums, sorting, fixed-point
//    filtering, formatting) runs from reset to its `done` function on the bare core, then on
//    Unicorn (Cortex-M0, the same image and memories). Both execute the same instructions, so
//    Unicorn's MIPS is the core's instruction count over Unicorn's wall time.
// 2. A firmware image runs on the whole chip for the given simulated time (idle skipping on,
//    as the instruments run): simulated MIPS, simulated cycles per wall second, and how much
//    faster than real time.
// Wall-clock figures vary with the machine; this is a report, not a test.
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cpu.h"
#include "soc/bus.h"
#include "soc/chip.h"
#include "soc/elf_image.h"
#include "soc/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time cannot stretch an interval or make it
// negative.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// run_core sets wall as soon as the run ends, but the other fields only when it ended at the
// breakpoint.
struct CoreRun {
    std::uint64_t instructions = 0;
    std::uint64_t cycles = 0;
    double wall = 0;
    std::uint32_t result = 0;
};

// Builds a new scheduler, bus and core, runs the image from reset to `done`, then reads the result
// word for the comparison with Unicorn. Returns false, with the reason on stderr, if the image
// does not load or anything but the breakpoint ends the run.
bool run_core(const sim::ElfImage& image, std::uint32_t done, std::uint32_t result_addr,
              CoreRun& out) {
    sim::Scheduler scheduler;
    sim::Bus bus;
    sim::Cpu cpu(bus, scheduler);
    std::string error;
    if (!image.load_into(bus, &error)) {
        std::fprintf(stderr, "bench_core: %s\n", error.c_str());
        return false;
    }
    // The image must be in memory before the reset, because a Cortex-M core takes its stack
    // pointer and entry address from the vector table.
    cpu.invalidate_decoded();
    cpu.reset();
    cpu.add_breakpoint(done);
    const auto t0 = Clock::now();
    // One simulated hour is a backstop for an image that never reaches `done`. Loading and reset
    // lie outside the timed span.
    const sim::StopReason why = cpu.run_until(3600 * sim::kPicosPerSecond);
    out.wall = seconds_since(t0);
    if (why != sim::StopReason::Breakpoint) {
        std::fprintf(stderr, "bench_core: workload stopped: %s\n%s", sim::to_string(why),
                     cpu.fault_report().format().c_str());
        return false;
    }
    out.instructions = cpu.instructions();
    out.cycles = cpu.cycles();
    bus.read(result_addr, 4, out.result);
    return true;
}

bool run_unicorn(const sim::ElfImage& image, std::uint32_t done, std::uint32_t result_addr,
                 double& wall, std::uint32_t& result) {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) return false;
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    // This is separate memory, not an alias of the flash above: the segments go only to their load
    // addresses, so it reads as zero unless one of them loads here.
    uc_mem_map(uc, 0, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, sim::kSramBase, sim::kSramSize, UC_PROT_ALL);
    for (const auto& seg : image.segments()) {
        uc_mem_write(uc, seg.load_address, seg.data.data(), seg.data.size());
    }
    // The reset sequence is done by hand: word 0 of the vector table is the stack pointer
    // (0x20002000 in workload.c), word 1 the address of reset_handler.
    std::uint32_t sp = 0, entry = 0;
    uc_mem_read(uc, sim::kFlashBase, &sp, 4);
    uc_mem_read(uc, sim::kFlashBase + 4, &entry, 4);
    // Bit 24 is the Thumb bit, which must be set because a Cortex-M0 executes Thumb code only.
    std::uint32_t xpsr = 1u << 24;
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    const auto t0 = Clock::now();
    // Bit 0 of the start address selects Thumb state. The two zeros mean no time limit and no
    // instruction limit, so only reaching `done` or an error ends the call.
    const uc_err err = uc_emu_start(uc, entry | 1u, done, 0, 0);
    wall = seconds_since(t0);
    // The result has to be read before uc_close frees the engine's memory. After an error it is
    // read too, but main then ignores it.
    uc_mem_read(uc, result_addr, &result, 4);
    uc_close(uc);
    if (err != UC_ERR_OK) {
        std::fprintf(stderr, "bench_core: Unicorn stopped: %s\n", uc_strerror(err));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string workload = WORKLOAD_ELF;
    std::string firmware = std::string(FIRMWARE_DIR) + "/quadrive.elf";
    double simulated = 2.0;
    // An option is taken only if a value follows it, so a trailing `--seconds` ends in the usage
    // text and exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--workload" && i + 1 < argc) {
            workload = argv[++i];
        } else if (a == "--firmware" && i + 1 < argc) {
            firmware = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            simulated = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_core [--workload <elf>] [--firmware <elf>] [--seconds <s>]\n");
            return 2;
        }
    }

    std::string error;
    auto image = sim::ElfImage::read(workload, &error);
    if (!image) {
        std::fprintf(stderr, "bench_core: %s\n", error.c_str());
        return 1;
    }
    // workload.c stores `result` before it calls `done`, so a stop at that address finds the final
    // value in memory.
    const auto done = image->symbols().find("done");
    const auto result = image->symbols().find("result");
    if (!done || !result) {
        std::fprintf(stderr, "bench_core: %s has no `done` or `result` symbol\n", workload.c_str());
        return 1;
    }
    CoreRun core;
    if (!run_core(*image, done->address, result->address, core)) return 1;
    double uc_wall = 0;
    std::uint32_t uc_result = 0;
    const bool uc_ok = run_unicorn(*image, done->address, result->address, uc_wall, uc_result);

    std::printf("workload %s\n", workload.c_str());
    std::printf("  instructions        %llu (%llu cycles)\n",
                static_cast<unsigned long long>(core.instructions),
                static_cast<unsigned long long>(core.cycles));
    std::printf("  core                %8.1f MIPS  %8.1f M simulated cycles/s  (%.3f s)\n",
                core.instructions / core.wall / 1e6, core.cycles / core.wall / 1e6, core.wall);
    if (uc_ok) {
        // Equal result words support the assumption that both engines executed the same
        // instructions, on which this MIPS figure rests.
        std::printf("  Unicorn             %8.1f MIPS                              (%.3f s)%s\n",
                    core.instructions / uc_wall / 1e6, uc_wall,
                    uc_result == core.result ? "" : "  RESULT DIFFERS");
        // Above 1 the core is the faster: 3 s for Unicorn against 1.5 s for the core prints 2.00.
        std::printf("  core / Unicorn      %8.2f\n", uc_wall / core.wall);
    }

    sim::Chip chip;
    // The workload figures are already printed, so a firmware image that does not load still gives
    // exit code 0.
    if (!chip.load_elf(firmware, &error)) {
        std::fprintf(stderr, "bench_core: %s (firmware part skipped)\n", error.c_str());
        return 0;
    }
    const auto t0 = Clock::now();
    const sim::StopReason why = chip.run_until(sim::from_seconds(simulated));
    const double wall = seconds_since(t0);
    const sim::Cpu& cpu = chip.cpu();
    std::printf("firmware %s, %.2f simulated s (%s)\n", firmware.c_str(), simulated,
                sim::to_string(why));
    // The real-time factor uses the simulated time reached, not the time asked for, so a run that
    // stops early is not overrated: 2 s reached in 0.01 s prints 200x.
    std::printf("  core                %8.1f MIPS  %8.1f M simulated cycles/s  (%.3f s, %.0fx real time)\n",
                cpu.instructions() / wall / 1e6, cpu.cycles() / wall / 1e6, wall,
                sim::to_seconds(chip.now()) / wall);
    std::printf("  idle skipping       %5.1f %% of %llu cycles skipped\n",
                cpu.cycles() ? 100.0 * cpu.cycles_skipped() / cpu.cycles() : 0.0,
                static_cast<unsigned long long>(cpu.cycles()));
    return 0;
}
