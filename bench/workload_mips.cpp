/*
 * Times a compute-bound image on the simulator's bare core and on Unicorn, and keeps the best wall
 * time of several runs for each. The symbols `done` and `result` are looked up once; every run
 * then builds a new machine, starts from the vector table, stops at `done` and reads the result
 * word. Instruction and cycle counts come from the core alone, so Unicorn's rate depends on both
 * doing the same work, which the final comparison of results checks. The core runs come first, and
 * a failure there ends the measurement.
 */
#include "workload_mips.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>

#include "core/cpu.h"
#include "soc/bus.h"
#include "soc/elf_image.h"
#include "soc/scheduler.h"

namespace perf {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// On the bare core (no chip: nothing but flash, SRAM and the core's own blocks), from reset to
// a breakpoint on `done`.
bool run_core(const sim::ElfImage& image, std::uint32_t done, std::uint32_t result_addr,
              WorkloadFigures& out, std::uint32_t& result, double& wall, std::string& error) {
    sim::Scheduler scheduler;
    sim::Bus bus;
    sim::Cpu cpu(bus, scheduler);
    if (!image.load_into(bus, &error))
        return false;
    // Reset comes after loading because the stack pointer and the entry address are taken from the
    // image's vector table.
    cpu.invalidate_decoded();
    cpu.reset();
    cpu.add_breakpoint(done);
    const auto t0 = Clock::now();
    const sim::StopReason why = cpu.run_until(3600 * sim::kPicosPerSecond);
    wall = seconds_since(t0);
    if (why != sim::StopReason::Breakpoint) {
        error = std::string("workload stopped: ") + sim::to_string(why) + "\n" +
                cpu.fault_report().format();
        return false;
    }
    // Each repeat overwrites the counts; the work is the same every time, so only the wall time
    // needs a minimum.
    out.instructions = cpu.instructions();
    out.cycles = cpu.cycles();
    bus.read(result_addr, 4, result);
    return true;
}

// Unicorn's Cortex-M0 model in plain Thumb mode (its M-class mode selects a Cortex-M33), the
// same segments, from the reset vector to `done`.
bool run_unicorn(const sim::ElfImage& image, std::uint32_t done, std::uint32_t result_addr,
                 std::uint32_t& result, double& wall, std::string& error) {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) {
        error = "Unicorn cannot be opened";
        return false;
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, 0, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, sim::kSramBase, sim::kSramSize, UC_PROT_ALL);
    for (const auto& seg : image.segments()) {
        uc_mem_write(uc, seg.load_address, seg.data.data(), seg.data.size());
    }
    // Unicorn is started at an address rather than through a reset, so the two vector words are
    // fetched and applied here.
    std::uint32_t sp = 0, entry = 0;
    uc_mem_read(uc, sim::kFlashBase, &sp, 4);
    uc_mem_read(uc, sim::kFlashBase + 4, &entry, 4);
    std::uint32_t xpsr = 1u << 24;
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    const auto t0 = Clock::now();
    // The set low bit requests Thumb state. With no time or instruction limit, the call ends at
    // `done` or on an error.
    const uc_err err = uc_emu_start(uc, entry | 1u, done, 0, 0);
    wall = seconds_since(t0);
    uc_mem_read(uc, result_addr, &result, 4);
    uc_close(uc);
    if (err != UC_ERR_OK) {
        error = std::string("Unicorn stopped: ") + uc_strerror(err);
        return false;
    }
    return true;
}

}  // namespace

// Returns false if the image, its symbols or a core run fail. If only Unicorn fails, it returns
// true with unicorn_seconds at 0 and the reason in error.
bool measure_workload(const std::string& elf, int repeats, WorkloadFigures& out,
                      std::string& error) {
    auto image = sim::ElfImage::read(elf, &error);
    if (!image)
        return false;
    const auto done = image->symbols().find("done");
    const auto result = image->symbols().find("result");
    if (!done || !result) {
        error = elf + " has no `done` or `result` symbol";
        return false;
    }
    out = WorkloadFigures{};
    // A start value far above any real run lets the first wall time replace it.
    out.core_seconds = 1e30;
    std::uint32_t core_result = 0;
    // A repeat count of zero or less still gives one run, so the start value cannot remain as a
    // result.
    for (int i = 0; i < std::max(repeats, 1); ++i) {
        double wall = 0;
        if (!run_core(*image, done->address, result->address, out, core_result, wall, error)) {
            return false;
        }
        out.core_seconds = std::min(out.core_seconds, wall);
    }
    std::uint32_t uc_result = 0;
    double best = 1e30;
    for (int i = 0; i < std::max(repeats, 1); ++i) {
        double wall = 0;
        std::string uc_error;
        if (!run_unicorn(*image, done->address, result->address, uc_result, wall, uc_error)) {
            error = uc_error;
            out.unicorn_seconds = 0;
            return true;  // the core's figure stands on its own
        }
        best = std::min(best, wall);
    }
    out.unicorn_seconds = best;
    // This compares the words from the last run of each engine.
    out.same_result = uc_result == core_result;
    return true;
}

}  // namespace perf
