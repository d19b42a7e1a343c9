/*
 * Times one compute-bound firmware image on the simulator's own core, on Unicorn and on QEMU, and
 * returns median wall times and whether the results agree. Each round runs the core first, because
 * its result is the reference for that round's Unicorn value and QEMU text. A core failure ends
 * the measurement with an error, while a failing emulator is dropped with a note and its samples
 * are discarded. Core and Unicorn times cover execution alone, but a QEMU time covers a whole
 * process, so a run of an empty workload is subtracted from it.
 */
#include "workload_mips.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/bus.h"
#include "base/elf_image.h"
#include "base/scheduler.h"
#include "core/cpu.h"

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
    if (!image.load_into(bus, &error)) return false;
    // The core must not run instructions decoded before the image was written, and a Cortex-M
    // reset takes its stack pointer and start address from the vector table, so both calls follow
    // the load.
    cpu.invalidate_decoded();
    cpu.reset();
    cpu.add_breakpoint(done);
    const auto t0 = Clock::now();
    // The limit is an hour of simulated time, not wall time; a workload that never reaches `done`
    // ends here with another stop reason and is reported below.
    const sim::StopReason why = cpu.run_until(3600 * sim::kPicosPerSecond);
    wall = seconds_since(t0);
    if (why != sim::StopReason::Breakpoint) {
        error = std::string("workload stopped: ") + sim::to_string(why) + "\n" +
                cpu.fault_report().format();
        return false;
    }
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
    // The model has to be set before the first memory call, since Unicorn initialises its engine
    // there and refuses a change afterwards.
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, 0, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, sim::kSramBase, sim::kSramSize, UC_PROT_ALL);
    for (const auto& seg : image.segments()) {
        uc_mem_write(uc, seg.load_address, seg.data.data(), seg.data.size());
    }
    // Plain Thumb mode has no M-class reset sequence, so it is done by hand: the first flash word
    // is the initial stack pointer, the second the reset vector.
    std::uint32_t sp = 0, entry = 0;
    uc_mem_read(uc, sim::kFlashBase, &sp, 4);
    uc_mem_read(uc, sim::kFlashBase + 4, &entry, 4);
    // Bit 24 of xPSR is the Thumb state bit.
    std::uint32_t xpsr = 1u << 24;
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    const auto t0 = Clock::now();
    // Bit 0 of the start address selects Thumb. The two zeros mean no timeout and no instruction
    // limit, so this returns only at `done` or on an error; the core has already reached `done`
    // with the same image.
    const uc_err err = uc_emu_start(uc, entry | 1u, done, 0, 0);
    wall = seconds_since(t0);
    // The result has to be fetched before uc_close frees the emulated memory.
    uc_mem_read(uc, result_addr, &result, 4);
    uc_close(uc);
    if (err != UC_ERR_OK) {
        error = std::string("Unicorn stopped: ") + uc_strerror(err);
        return false;
    }
    return true;
}

// qemu-system-arm on PATH, or empty.
std::string find_qemu() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/qemu-system-arm";
        // Empty entries are skipped. With "/x::/y" the pairs (start, end) are (0, 2), (3, 3) and
        // (4, 7), the last end clamped to the string's size; start then becomes 8 and the loop
        // stops.
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// One QEMU run of `elf` to its semihosting exit: the wall time from spawn to exit and what it
// printed (the result in hex).
bool run_qemu(const std::string& qemu, const std::string& elf, bool icount, double& wall,
              std::string& printed, std::string& error) {
    // The semihosting console on stdout (a pipe), nothing else attached.
    std::vector<std::string> args = {qemu,
                                     "-M",
                                     "microbit",
                                     "-display",
                                     "none",
                                     "-monitor",
                                     "none",
                                     "-serial",
                                     "none",
                                     "-chardev",
                                     "stdio,id=semihosting",
                                     "-semihosting-config",
                                     "enable=on,target=native,chardev=semihosting"};
    if (icount) {
        // shift=0 counts one nanosecond of virtual time per instruction; align=off and sleep=off
        // keep pacing against the host clock out of the wall time.
        args.insert(args.end(), {"-icount", "shift=0,align=off,sleep=off"});
    }
    args.insert(args.end(), {"-kernel", elf});
    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) {
        error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child only: its stdout becomes the pipe and its stdin /dev/null,
    // while stderr stays the parent's and so never appears in `printed`.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int spawned = posix_spawn(&pid, qemu.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        error = "cannot start " + qemu;
        return false;
    }
    printed.clear();
    char buf[256];
    // The pipe is drained before waitpid: a child blocked on a full pipe could not exit, and both
    // sides would wait forever.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    wall = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "qemu-system-arm failed on " + elf + ": " + printed;
        return false;
    }
    return true;
}

// Takes a copy, so sorting leaves the caller's samples in order. {4, 1, 2, 3} sorts to 1, 2, 3, 4
// and gives 0.5 * (2 + 3) = 2.5; no samples give 0, which the figures read as "did not run".
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

bool measure_workload(const std::string& elf, const QemuWorkload& qemu_workload, int repeats,
                      WorkloadFigures& out, std::string& error) {
    auto image = sim::ElfImage::read(elf, &error);
    if (!image) return false;
    const auto done = image->symbols().find("done");
    const auto result = image->symbols().find("result");
    if (!done || !result) {
        error = elf + " has no `done` or `result` symbol";
        return false;
    }
    // Cleared only after the image and its symbols are found, so an earlier failure leaves the
    // caller's figures alone.
    out = WorkloadFigures{};
    const std::string qemu = find_qemu();
    bool use_qemu = !qemu.empty();
    if (!use_qemu) {
        out.qemu_note = "qemu-system-arm not installed (Debian's qemu-system-arm)";
    } else if (!std::filesystem::exists(qemu_workload.full_elf) ||
               !std::filesystem::exists(qemu_workload.empty_elf)) {
        use_qemu = false;
        out.qemu_note = "the workload for QEMU's map was not built";
    }
    bool use_unicorn = true;
    std::vector<double> core, unicorn, plain, counted;
    std::uint32_t core_result = 0, uc_result = 0;
    char expected[16];
    out.qemu_same_result = use_qemu;
    out.same_result = true;
    for (int i = 0; i < std::max(repeats, 1); ++i) {
        double wall = 0;
        if (!run_core(*image, done->address, result->address, out, core_result, wall, error)) {
            return false;
        }
        core.push_back(wall);
        // The whole QEMU output must equal this text: a result of 0x2A becomes "0000002a" and a
        // newline, nine characters and the terminator in a buffer of 16.
        std::snprintf(expected, sizeof expected, "%08x\n", core_result);
        if (use_unicorn) {
            // A separate string, so that a Unicorn failure becomes a note and does not set the
            // caller's `error`.
            std::string uc_error;
            if (run_unicorn(*image, done->address, result->address, uc_result, wall, uc_error)) {
                unicorn.push_back(wall);
                out.same_result = out.same_result && uc_result == core_result;
            } else {
                use_unicorn = false;
                out.unicorn_note = uc_error;
                unicorn.clear();
            }
        }
        // Both QEMU modes run in every round, each with its own empty run, since start-up may cost
        // differently under -icount.
        for (bool icount : {false, true}) {
            if (!use_qemu) break;
            double empty = 0, full = 0;
            std::string printed, empty_printed, q_error;
            if (!run_qemu(qemu, qemu_workload.empty_elf, icount, empty, empty_printed, q_error) ||
                !run_qemu(qemu, qemu_workload.full_elf, icount, full, printed, q_error)) {
                use_qemu = false;
                out.qemu_note = q_error;
                // Samples of earlier rounds go too, so both medians become 0 and match the note.
                plain.clear();
                counted.clear();
                break;
            }
            out.qemu_same_result = out.qemu_same_result && printed == expected;
            (icount ? counted : plain).push_back(std::max(full - empty, 1e-6));
        }
    }
    out.core_seconds = median(core);
    out.unicorn_seconds = median(unicorn);
    out.qemu_seconds = median(plain);
    out.qemu_icount_seconds = median(counted);
    // QEMU may have agreed in earlier rounds and failed in a later one; agreement is claimed only
    // if it lasted to the end.
    if (!use_qemu) out.qemu_same_result = false;
    return true;
}

}  // namespace perf
