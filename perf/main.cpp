// bench: the figures of the firmware and of the simulator, as two tables.
//
//   bench [--firmware-only | --simulator-only] [--repeats N] [--images DIR] [--commit TEXT]
//   benchmark --scenario PROGRAM [--repeats N] [--no-idle-skipping] [--no-translate]
//                                                                     (one scenario alone)
//
// Firmware (simulated quantities, the same on every run): flash and RAM per image, the deepest
// stack over the profile scenarios and over a worst case built on purpose, cycles per
// invocation of the main interrupt handlers, and wavelab's highest input frequency without
// lost edges against the limit its handler's cycles imply.
// Simulator (wall-clock quantities, machine-dependent): MIPS of the core, of Unicorn and of
// QEMU (plain and with -icount, when qemu-system-arm is installed) on the compute-bound
// workload, and the real-time factor of every standard scenario with idle skipping on and off,
// each against its target. tools/bench builds what is needed and runs this.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/elf_image.h"
#include "handler_cycles.h"
#include "image_size.h"
#include "lost_edge_sweep.h"
#include "real_time.h"
#include "scenario.h"
#include "stack_depth.h"
#include "workload_mips.h"

namespace {

using namespace perf;

// By default both tables are printed. Each -only flag switches the other table off, so giving both
// flags leaves just the machine line and the commit.
struct Options {
    bool firmware = true;
    bool simulator = true;
    // Runs of each scenario with idle skipping on; the workload raises a smaller number to five.
    int repeats = 3;
    std::string commit;
    std::string only;              // one scenario alone, with idle skipping on (for a profiler)
    bool only_skipping = true;     // --no-idle-skipping: that scenario without it
    bool only_translation = true;  // --no-translate: that scenario interpreted throughout
};

// A label for the printed table only; it does not configure the scenario, so a change of the
// scenario has to be repeated here. A name not listed gets the last text.
const char* scenario_text(std::string_view program) {
    if (program == "quadrive") return "STARTM, SETSPD 500: ramp, hold 10 s";
    if (program == "wavelab") return "10 kHz input, GETF every 100 ms";
    if (program == "ohmtrack") return "4.7 kohm, reporting";
    return "'a', reporting";
}

std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    while (std::getline(cpuinfo, line)) {
        // rfind with position 0 matches only at the start of the line. The text after the colon
        // and one space is the model; if no line matches, or the file cannot be opened, the
        // default stays.
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    // hardware_concurrency may return 0 when the number is not known, and that 0 is printed as it
    // is.
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " threads";
}

// Does not return, so callers go on to use their results without a further check. What was already
// printed to stdout is still flushed by exit.
void fail(const std::string& what, const std::string& error) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), error.c_str());
    std::exit(1);
}

// Every cycle figure depends on the instruction cache in front of the flash, whose size and
// policy are not published: the firmware's figures are measured with the assumed cache and
// with the two bounds (an ideal cache, none at all), and printed with the range between them.
struct ProgramFigures {
    std::string program;
    ImageSize size;
    HandlerRun run;
    std::uint32_t worst = 0;  // the worst case built (0: none for this program)
};
// The two bodies and one_interrupt come from the check at the highest passing frequency, where the
// handler is closest to its limit while the results are still right.
struct DutyFigures {
    double duty = 0;
    EdgeSweep sweep;
    std::uint64_t period_edge_body = 0, pulse_end_body = 0;
    bool one_interrupt = false;  // both edges of a period taken by one interrupt
    ImpliedLimit limit;
};
struct PhaseFigures {
    double hz = 0;
    int high = 0, low = 0;  // the shortest phases measured right, in counts of 64 MHz
};
// The entries have no key for lookup: firmware_table pairs those of three caches by index, so each
// vector must be filled in the same order whatever the cache.
struct FirmwareFigures {
    std::vector<ProgramFigures> programs;
    std::vector<DutyFigures> duties;  // wavelab's meter
    std::vector<PhaseFigures> phases;
};

// One full pass over all images with the given cache. The cache is set outside the individual
// runs, so it must be chosen before the first one, and every measurement below then uses it.
FirmwareFigures measure_firmware(sim::core::FlashCache cache) {
    set_flash_cache(cache);
    FirmwareFigures f;
    for (std::string_view p : programs()) {
        const std::string image = image_path(p);
        std::string error;
        auto elf = sim::ElfImage::read(image, &error);
        if (!elf) fail(image, error);
        ProgramFigures pf;
        pf.program = std::string(p);
        if (!image_size(elf->symbols(), pf.size, error)) fail(image, error);
        // The target is dereferenced unchecked, relying on handler_target having an entry for each
        // name in programs(). A program without an interrupt has one too, with exception 0, and
        // still needs this run for its stack peak.
        if (!measure_handler(*handler_target(p), image, pf.run, error)) fail(std::string(p), error);
        // Without a recipe worst stays 0, which lets the larger of the two peaks fall back to the
        // scenario's.
        if (const WorstCaseRecipe* recipe = worst_case_recipe(p)) {
            WorstCase w;
            if (!measure_worst_case(*recipe, image, w, error)) fail(std::string(p), error);
            pf.worst = w.peak;
        }
        f.programs.push_back(std::move(pf));
    }
    std::string error;
    const std::string wavelab = image_path("wavelab");
    for (double duty : {0.01, 0.25, 0.5, 0.99}) {
        DutyFigures d;
        d.duty = duty;
        // At 1 % the filter's limit is 64 MHz x 0.01 / 8 = 80 kHz, so the extreme duties start
        // lower, at 10 kHz, and climb in finer steps of 5 kHz. All duties are then bisected to 100
        // Hz.
        const bool extreme = duty < 0.05 || duty > 0.95;  // the filter binds near 80 kHz
        if (!sweep(wavelab, duty, extreme ? 10'000 : 50'000, extreme ? 5'000 : 10'000, 100, d.sweep,
                   error))
            fail("wavelab sweep", error);
        // Looked up by frequency because the last check run need not be the best one: a bisection
        // can end on a failure.
        const EdgeCheck* top = d.sweep.at(d.sweep.highest_passing);
        if (top == nullptr) fail("wavelab sweep", "no check at its highest frequency");
        d.period_edge_body = top->period_edge_body;
        d.pulse_end_body = top->pulse_end_body;
        // With an interrupt for each edge, 100 edges give about 100 captures; with one for each
        // period, about 50. The 2 added allows one more interrupt at the window's ends: 51 x 2 =
        // 102 still qualifies.
        d.one_interrupt = top->captures * 2 <= top->edges + 2;
        d.limit = implied_limit(top->period_edge_body, top->pulse_end_body, duty);
        f.duties.push_back(d);
    }
    // These reach check_frequency without the sweep's rounding, so they are already chosen odd and
    // not multiples of 5; a replacement should be as well.
    for (double hz : {101.0, 1001.0, 20001.0}) {
        PhaseFigures ph;
        ph.hz = hz;
        // The search starts from 64 counts, 1 us, which has to pass at each frequency. If the high
        // phase fails, the low one is not run, so error still describes the failure.
        if (!shortest_phase(wavelab, hz, true, 64, ph.high, error) ||
            !shortest_phase(wavelab, hz, false, 64, ph.low, error))
            fail("wavelab shortest phase", error);
        f.phases.push_back(ph);
    }
    // Back to the assumed cache, so that later runs, such as the simulator table's, do not inherit
    // a bound.
    set_flash_cache(sim::core::FlashCache::Model);
    return f;
}

// "value (ideal, none)": the figure with the assumed cache, then with an ideal cache and with
// none; the value alone when all three agree.
std::string bounded(double value, double ideal, double none, const char* format) {
    // The parameters are doubles so that integer counts can be passed directly; the format must
    // therefore hold exactly one floating-point conversion.
    char text[96];
    char v[32], lo[32], hi[32];
    std::snprintf(v, sizeof v, format, value);
    std::snprintf(lo, sizeof lo, format, ideal);
    std::snprintf(hi, sizeof hi, format, none);
    // Compares the printed texts, so differences too small to show count as agreement: 12.04,
    // 12.01 and 11.98 all print as 12.0 with %.1f, and the brackets are dropped.
    if (std::string(lo) == v && std::string(hi) == v) return v;
    std::snprintf(text, sizeof text, "%s (%s, %s)", v, lo, hi);
    return text;
}

void firmware_table() {
    // All three passes finish before the first line is printed, so a failed measurement leaves no
    // partial table behind.
    const FirmwareFigures model = measure_firmware(sim::core::FlashCache::Model);
    const FirmwareFigures ideal = measure_firmware(sim::core::FlashCache::Ideal);
    const FirmwareFigures none = measure_firmware(sim::core::FlashCache::None);
    std::printf(
        "Firmware, measured in the simulator on the images "
        "(simulated figures: the same on every run)\n"
        "Figures with the assumed 16-line instruction cache; in brackets with an ideal cache and\n"
        "with none at all, the bounds of the unknown (docs/simulator.md): value (ideal, none)\n\n");
    std::printf("%-10s %7s %6s  %-60s %s\n", "image", "flash", "RAM", "stack peak of 1024 B",
                "worst case built");
    std::printf("%-10s %7s %6s  %-17s %-17s %-17s %6s\n", "", "bytes", "bytes", "scenario", "worst",
                "overall", "%");
    for (std::size_t i = 0; i < model.programs.size(); ++i) {
        const ProgramFigures& m = model.programs[i];
        // lo and hi stand for the ideal cache and for none, not for the smaller and larger figure:
        // in the frequency section below, a faster handler can make lo the higher one.
        const ProgramFigures& lo = ideal.programs[i];
        const ProgramFigures& hi = none.programs[i];
        const WorstCaseRecipe* recipe = worst_case_recipe(m.program);
        // The worst case need not be deeper than the scenario, so the larger of the two is taken
        // for each cache on its own.
        auto overall = [](const ProgramFigures& x) { return std::max(x.run.stack_peak, x.worst); };
        const std::string worst_text =
            recipe != nullptr ? bounded(m.worst, lo.worst, hi.worst, "%.0f") : "-";
        // The strings made by bounded live until the end of the whole printf statement, so their
        // c_str pointers are valid here. The percentage uses the assumed cache alone: 512 of 1024
        // bytes print as 50.0 %.
        std::printf("%-10s %7u %6u  %-17s %-17s %-17s %5.1f%%  %s\n", m.program.c_str(),
                    m.size.flash, m.size.ram,
                    bounded(m.run.stack_peak, lo.run.stack_peak, hi.run.stack_peak, "%.0f").c_str(),
                    worst_text.c_str(),
                    bounded(overall(m), overall(lo), overall(hi), "%.0f").c_str(),
                    100.0 * overall(m) / m.size.stack,
                    recipe != nullptr ? std::string(recipe->what).c_str() : "-");
    }
    std::printf(
        "(target: below 75 %% of the stack; an overflow stops the simulator with a report)\n");

    std::printf("\n%-26s %-24s %s\n", "handler, cycles per", "left out",
                "min, median, max (ideal cache, none); count");
    std::printf("%-26s\n", "invocation (entry to return)");
    // Prints one line from three distributions, each figure multiplied by scale. A first line
    // names the handler; the detail lines below it pass an empty name and put their label in the
    // second column.
    auto row = [](const char* name, const char* left_out, const Distribution& m,
                  const Distribution& lo, const Distribution& hi, double scale, const char* f) {
        std::printf("%-26s %-24s %s, %s, %s", name, left_out,
                    bounded(m.min * scale, lo.min * scale, hi.min * scale, f).c_str(),
                    bounded(m.median * scale, lo.median * scale, hi.median * scale, f).c_str(),
                    bounded(m.max * scale, lo.max * scale, hi.max * scale, f).c_str());
        // The count belongs to plain cycle rows, which pass exactly 1.0; it is the one from the
        // assumed cache.
        if (scale == 1.0) std::printf("; %llu", static_cast<unsigned long long>(m.count));
        std::printf("\n");
    };
    // wavelab's two kinds alternate: pulse ends and period edges (the ones that divide).
    auto kinds = [](const HandlerRun& run, Distribution& longer, Distribution& shorter) {
        // Splits by even and odd position, which separates the kinds only while they strictly
        // alternate. These are cycles from entry to return, unlike the bodies the sweep works
        // with.
        std::vector<std::uint64_t> k[2];
        for (std::size_t i = 0; i < run.invocations.size(); ++i)
            k[i % 2].push_back(run.invocations[i]);
        const Distribution a = distribution(k[0]), b = distribution(k[1]);
        // Both lines test the same condition, so even with equal medians the two results are
        // different halves.
        longer = a.median > b.median ? a : b;
        shorter = a.median > b.median ? b : a;
    };
    for (std::size_t i = 0; i < model.programs.size(); ++i) {
        const ProgramFigures& m = model.programs[i];
        const HandlerTarget& target = *handler_target(m.program);
        // Such a program has no handler to time; it appears only in the size and stack table.
        if (target.exception == 0) continue;
        const HandlerRun &lo = ideal.programs[i].run, &hi = none.programs[i].run;
        row((m.program + " " + std::string(target.handler)).c_str(),
            target.excluded.empty() ? "-" : std::string(target.excluded).c_str(), m.run.cycles,
            lo.cycles, hi.cycles, 1.0, "%.0f");
        // A tick at 1 kHz leaves 64 MHz / 1000 = 64000 cycles, so a handler of 3200 cycles prints
        // as 5.0.
        if (m.program == "quadrive") {
            row("", "  % of the 64000-cycle tick", m.run.cycles, lo.cycles, hi.cycles,
                100.0 / 64000, "%.1f");
        }
        if (m.program == "wavelab") {
            Distribution ml, ms, ll, ls, hl, hs;
            kinds(m.run, ml, ms);
            kinds(lo, ll, ls);
            kinds(hi, hl, hs);
            row("", "  period edges", ml, ll, hl, 1.0, "%.0f");
            row("", "  pulse ends", ms, ls, hs, 1.0, "%.0f");
        }
    }

    std::printf(
        "\nwavelab meter, highest input frequency measured right (no edge lost, every result "
        "the wave's\nand fresh), swept on a square wave, against what bounds it (ideal cache, "
        "none):\n");
    for (std::size_t i = 0; i < model.duties.size(); ++i) {
        const DutyFigures &m = model.duties[i], &lo = ideal.duties[i], &hi = none.duties[i];
        // The failing frequency and the number of runs are those of the assumed cache; only the
        // highest passing one is shown with its bounds.
        std::printf("  %2.0f %% high: %s Hz (wrong from %.0f Hz, %d runs)\n", 100 * m.duty,
                    bounded(m.sweep.highest_passing, lo.sweep.highest_passing,
                            hi.sweep.highest_passing, "%.0f")
                        .c_str(),
                    m.sweep.lowest_failing, m.sweep.runs);
        // The filter does not depend on the cache, so one figure is enough. 1 % and 99 % high
        // share the same shorter phase.
        std::printf("    shorter phase, %.0f %%, 8 filter samples long at: %.0f Hz\n",
                    100 * std::min(m.duty, 1 - m.duty), m.limit.filter_hz);
        // The assumed cache decides the layout for all three, so the bounds are printed in the
        // same form whatever their own flags say.
        if (m.one_interrupt) {
            // The shorter phase ends before its first edge's interrupt has read the captures:
            // one interrupt takes both edges of each period.
            auto one = [](const DutyFigures& d) {
                // One entry and return, 15 + 2 + 10 = 27 cycles, is paid for each period instead
                // of two: a body of 373 cycles gives 64 MHz / 400 = 160 kHz. The body is the
                // larger of the two medians.
                return 64e6 / static_cast<double>(d.period_edge_body + 15 + 2 + 10);
            };
            std::printf(
                "    both edges in one interrupt, %s cycles and its entry: %s Hz\n",
                bounded(m.period_edge_body, lo.period_edge_body, hi.period_edge_body, "%.0f")
                    .c_str(),
                bounded(one(m), one(lo), one(hi), "%.0f").c_str());
            continue;
        }
        std::printf(
            "    two captures a period, %s + %s cycles and their entries:\n",
            bounded(m.period_edge_body, lo.period_edge_body, hi.period_edge_body, "%.0f").c_str(),
            bounded(m.pulse_end_body, lo.pulse_end_body, hi.pulse_end_body, "%.0f").c_str());
        // The tail-chained figure comes first because it is the upper end: chaining saves 19
        // cycles on each of the two captures.
        std::printf("      %s Hz (all tail-chained), %s Hz (none)\n",
                    bounded(m.limit.throughput_high_hz, lo.limit.throughput_high_hz,
                            hi.limit.throughput_high_hz, "%.0f")
                        .c_str(),
                    bounded(m.limit.throughput_low_hz, lo.limit.throughput_low_hz,
                            hi.limit.throughput_low_hz, "%.0f")
                        .c_str());
    }
    std::printf(
        "wavelab meter, shortest phase measured right, in counts of 64 MHz (the input "
        "filter passes 8 samples; ideal cache, none):\n");
    for (std::size_t i = 0; i < model.phases.size(); ++i) {
        const PhaseFigures &m = model.phases[i], &lo = ideal.phases[i], &hi = none.phases[i];
        // A count lasts 15.625 ns, so 8 counts print as 125 ns.
        std::printf("  %7.0f Hz: high %s counts (%.0f ns), low %s counts (%.0f ns)\n", m.hz,
                    bounded(m.high, lo.high, hi.high, "%.0f").c_str(), m.high * 1e9 / 64e6,
                    bounded(m.low, lo.low, hi.low, "%.0f").c_str(), m.low * 1e9 / 64e6);
    }
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

// The real-time target of each standard scenario, times real time with idle skipping on.
double real_time_target(std::string_view program) {
    // A program not named here gets the last target, 500.
    if (program == "quadrive") return 100;
    if (program == "wavelab") return 200;
    return 500;
}

void simulator_table(int repeats) {
    // The workload's figures are medians, so it gets at least five runs even when fewer are asked
    // for; the scenarios use the number as given.
    const int workload_repeats = std::max(repeats, 5);
    std::printf(
        "\nSimulator (wall-clock figures: they vary with the machine and its load; the "
        "workload: medians of %d\ninterleaved runs on each engine; the scenarios: the best of "
        "%d runs or of as many as fill 1 s;\nidle skipping off: one run)\n\n",
        workload_repeats, repeats);
    WorkloadFigures w;
    std::string error;
    // The ELF paths are macros, so they have to be defined when this is compiled.
    if (!measure_workload(WORKLOAD_ELF, {QEMU_WORKLOAD_ELF, QEMU_EMPTY_ELF}, workload_repeats, w,
                          error))
        fail("workload", error);
    std::printf("compute-bound workload, %llu instructions (%llu cycles):\n",
                static_cast<unsigned long long>(w.instructions),
                static_cast<unsigned long long>(w.cycles));
    std::printf("  core                 %7.1f MIPS   %7.1f M simulated cycles/s\n", w.core_mips(),
                static_cast<double>(w.cycles) / w.core_seconds / 1e6);
    // Zero seconds mark an engine that was not run, and its note says why. Both sides execute the
    // same workload, so the ratio of times is the speed-up: 2 s against 0.5 s prints 4.00.
    if (w.unicorn_seconds > 0) {
        std::printf("  Unicorn (Cortex-M0)  %7.1f MIPS   core/Unicorn %.2f%s\n", w.unicorn_mips(),
                    w.unicorn_seconds / w.core_seconds, w.same_result ? "" : "   (RESULTS DIFFER)");
    } else {
        std::printf("  Unicorn              not run: %s\n", w.unicorn_note.c_str());
    }
    if (w.qemu_seconds > 0) {
        const char* differ = w.qemu_same_result ? "" : "   (RESULTS DIFFER)";
        std::printf("  QEMU -M microbit     %7.1f MIPS   core/QEMU %.2f%s\n", w.qemu_mips(),
                    w.qemu_seconds / w.core_seconds, differ);
        std::printf("  QEMU -icount         %7.1f MIPS   core/QEMU %.2f%s\n", w.qemu_icount_mips(),
                    w.qemu_icount_seconds / w.core_seconds, differ);
        std::printf(
            "  (QEMU: the workload built for its memory map, its start-up and exit "
            "taken off)\n");
    } else {
        std::printf("  QEMU                 not run: %s\n", w.qemu_note.c_str());
    }
    // A comparison with an engine that was not run prints "not run" instead of a missed target;
    // the 300 MIPS are judged in any case.
    std::printf(
        "  target: at least 300 MIPS: %s; faster than Unicorn: %s; at least QEMU "
        "-icount: %s\n",
        verdict(w.core_mips() >= 300),
        w.unicorn_seconds > 0 ? verdict(w.core_mips() > w.unicorn_mips()) : "not run",
        w.qemu_icount_seconds > 0 ? verdict(w.core_mips() >= w.qemu_icount_mips()) : "not run");

    std::printf("\n%-10s %-38s %9s %12s %9s %9s %12s %8s %6s %12s\n", "scenario", "", "simulated",
                "skip on", "skip on", "skip on", "skip off", "skipped", "same", "target");
    std::printf("%-10s %-38s %9s %12s %9s %9s %12s %8s %6s %12s\n", "", "", "s", "x real time",
                "MIPS", "Mcycles/s", "x real time", "cycles", "trace", "x real time");
    for (std::string_view p : programs()) {
        RealTimeRun on, off;
        const std::string image = image_path(p);
        if (!run_standard_scenario(p, image, true, repeats, on, error, true, 1.0)) {
            fail(std::string(p), error);
        }
        // The run without skipping serves as the reference for the comparison below and for its
        // own speed, so a single one is enough.
        if (!run_standard_scenario(p, image, false, 1, off, error)) fail(std::string(p), error);
        // Skipping idle time may change only the wall time. The events' hash, the cycles and the
        // instructions must all agree, or the speed was bought with a different simulation.
        const bool same = on.trace_hash == off.trace_hash && on.cycles == off.cycles &&
                          on.instructions == off.instructions;
        const double target = real_time_target(p);
        char target_text[24];
        // Speed alone does not meet the target: a factor of 250 against 200 still prints MISSED
        // when the two runs differ.
        std::snprintf(target_text, sizeof target_text, "%.0f %s", target,
                      verdict(on.factor() >= target && same));
        // MIPS and cycles per wall second count what the run simulated, skipped included.
        std::printf("%-10s %-38s %9.2f %12.1f %9.1f %9.1f %12.1f %7.1f%% %6s %12s\n",
                    std::string(p).c_str(), scenario_text(p), on.simulated, on.factor(),
                    static_cast<double>(on.instructions) / on.wall / 1e6,
                    static_cast<double>(on.cycles) / on.wall / 1e6, off.factor(),
                    100.0 * on.skipped / on.cycles, same ? "yes" : "NO", target_text);
    }
    std::printf("(target: times real time with idle skipping on and the same trace)\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        // An option that takes a value matches only if another argument follows, so a trailing
        // --repeats falls through to the usage text and exit status 2.
        const std::string a = argv[i];
        if (a == "--firmware-only") {
            o.simulator = false;
        } else if (a == "--simulator-only") {
            o.firmware = false;
        } else if (a == "--repeats" && i + 1 < argc) {
            o.repeats = std::atoi(argv[++i]);
        } else if (a == "--commit" && i + 1 < argc) {
            o.commit = argv[++i];
        } else if (a == "--scenario" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (a == "--no-idle-skipping") {
            o.only_skipping = false;
        } else if (a == "--no-translate") {
            o.only_translation = false;
        } else if (a == "--images" && i + 1 < argc) {
            // Takes effect at once instead of being kept in Options. The paths are built only
            // after all arguments are read, so its place among them does not matter.
            set_image_dir(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: benchmark [--firmware-only | --simulator-only] [--repeats N] "
                         "[--images DIR] [--commit TEXT] [--scenario PROGRAM [--no-idle-skipping] "
                         "[--no-translate]]\n");
            return 2;
        }
    }
    // Takes precedence over both tables and returns before the machine line, so the -only flags
    // and --commit have no effect here.
    if (!o.only.empty()) {
        // One standard scenario (idle skipping on unless asked), nothing else: what a profiler
        // looks at. The trace hash and the counts let two builds, or runs with and without
        // skipping, be compared by eye.
        RealTimeRun run;
        std::string error;
        if (!run_standard_scenario(o.only, image_path(o.only), o.only_skipping, o.repeats, run,
                                   error, o.only_translation))
            fail(o.only, error);
        // The hash is padded to 16 digits so that two outputs line up for comparison.
        std::printf(
            "%s: %.2f s simulated, %.1f x real time, %llu events (%.0f a simulated "
            "second), %.1f%% of the cycles skipped\n"
            "  trace %016llx, %llu cycles, %llu instructions\n",
            o.only.c_str(), run.simulated, run.factor(),
            static_cast<unsigned long long>(run.events), run.events / run.simulated,
            100.0 * run.skipped / run.cycles, static_cast<unsigned long long>(run.trace_hash),
            static_cast<unsigned long long>(run.cycles),
            static_cast<unsigned long long>(run.instructions));
        // The labels follow the order of run.exits, index 0 to 6; a change to one needs the same
        // change to the other.
        std::printf(
            "translated: %llu blocks, %llu runs; they left to interpret %llu, refused %llu, "
            "to untranslated targets %llu, at loop heads %llu, by branches outside %llu, on "
            "faults %llu, by exception returns %llu\n"
            "flash lines the cache took in: %llu\n",
            static_cast<unsigned long long>(run.blocks),
            static_cast<unsigned long long>(run.block_runs),
            static_cast<unsigned long long>(run.exits[0]),
            static_cast<unsigned long long>(run.exits[1]),
            static_cast<unsigned long long>(run.exits[2]),
            static_cast<unsigned long long>(run.exits[3]),
            static_cast<unsigned long long>(run.exits[4]),
            static_cast<unsigned long long>(run.exits[5]),
            static_cast<unsigned long long>(run.exits[6]),
            static_cast<unsigned long long>(run.line_fills));
        return 0;
    }
    std::printf("machine: %s\n", machine().c_str());
    if (!o.commit.empty()) std::printf("commit:  %s\n", o.commit.c_str());
    std::printf("\n");
    // The firmware's figures come first, and a failure in them ends the program before the
    // simulator is timed.
    if (o.firmware) firmware_table();
    if (o.simulator) simulator_table(o.repeats);
    // Missed targets show only in the tables: the status is 0 whenever the measurements completed,
    // 1 after a failure and 2 for wrong arguments.
    return 0;
}
