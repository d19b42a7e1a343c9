// bench: the figures of the firmware and of the simulator, as two tables.
//
//   bench [--firmware-only | --simulator-only] [--repeats N] [--images DIR] [--commit TEXT]
//
// Firmware (simulated quantities, the same on every run): flash and RAM per image, the deepest
// stack over the profile scenarios and over a worst case built on purpose, cycles per
// invocation of the main interrupt handlers, and wavelab's highest input frequency without
// lost edges against the limit its handler's cycles imply.
// Simulator (wall-clock quantities, machine-dependent): MIPS of the core and of Unicorn on the
// compute-bound workload, and the real-time factor of every standard scenario with idle
// skipping on and off. tools/bench builds what is needed and runs this.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "handler_cycles.h"
#include "image_size.h"
#include "lost_edge_sweep.h"
#include "real_time.h"
#include "scenario.h"
#include "soc/elf_image.h"
#include "stack_depth.h"
#include "workload_mips.h"

namespace {

using namespace perf;

// Both tables are on by default. Each `only` option clears the other table's flag, so giving both
// leaves just the heading lines.
struct Options {
    bool firmware = true;
    bool simulator = true;
    int repeats = 3;
    std::string commit;
};

// This is column text and configures nothing, so it must be kept in step with the scenarios by
// hand. A name that matches none of the tests gets the last text.
const char* scenario_text(std::string_view program) {
    if (program == "quadrive")
        return "STARTM, SETSPD 500: ramp, hold 10 s";
    if (program == "wavelab")
        return "10 kHz input, GETF every 100 ms";
    if (program == "ohmtrack")
        return "4.7 kohm, reporting";
    return "'a', reporting";
}

// Takes the first `model name` line of Linux's /proc/cpuinfo. Where the file or that line is
// absent, the processor stays unknown; the thread count may be 0 if the library cannot tell.
std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            // The 2 skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " threads";
}

// Ends the program with exit code 1 and does not return, which is why callers go on to use the
// image or the figures without a further check. Rows already printed stay in the output.
void fail(const std::string& what, const std::string& error) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), error.c_str());
    std::exit(1);
}

// One pass over the programs measures size, standard scenario and worst case, and prints a row for
// each. The scenario runs are kept, so the handler table that follows needs no second simulation.
// The wavelab sweeps come last and make their own runs.
void firmware_table() {
    std::printf(
        "Firmware, measured in the simulator on the images "
        "(simulated figures: the same on every run)\n\n");
    std::printf("%-10s %7s %6s  %-28s %6s  %s\n", "image", "flash", "RAM", "stack peak of 1024 B",
                "", "worst case built");
    std::printf("%-10s %7s %6s  %8s %8s %8s %6s\n", "", "bytes", "bytes", "scenario", "worst",
                "overall", "%");
    // Only the handler run has to outlive the first loop; the sizes and the worst case are printed
    // at once.
    struct Row {
        std::string program;
        HandlerRun run;
    };
    std::vector<Row> rows;
    for (std::string_view p : programs()) {
        const std::string image = image_path(p);
        std::string error;
        auto elf = sim::ElfImage::read(image, &error);
        if (!elf)
            fail(image, error);
        ImageSize size;
        if (!image_size(elf->symbols(), size, error))
            fail(image, error);
        HandlerRun run;
        // Each name from programs() needs a handler spec, since the pointer is used directly. A
        // worst case is optional: a null spec leaves worst at 0 and prints a dash.
        if (!measure_handler(*handler_spec(p), image, run, error))
            fail(std::string(p), error);
        std::uint32_t worst = 0;
        const WorstCaseSpec* spec = worst_case_spec(p);
        if (spec != nullptr) {
            WorstCase w;
            if (!measure_worst_case(*spec, image, w, error))
                fail(std::string(p), error);
            worst = w.peak;
        }
        // Without a worst case the maximum is simply the scenario's peak. Peaks of 400 and 600
        // bytes in a 1024-byte stack give 600 overall, printed as 58.6 %.
        const std::uint32_t overall = std::max(run.stack_peak, worst);
        char worst_text[16] = "-";
        if (spec != nullptr)
            std::snprintf(worst_text, sizeof worst_text, "%u", worst);
        // A string_view need not end in a zero byte, so it is copied into a std::string for %s;
        // the temporaries live until printf returns.
        std::printf("%-10s %7u %6u  %8u %8s %8u %5.1f%%  %s\n", std::string(p).c_str(), size.flash,
                    size.ram, run.stack_peak, worst_text, overall, 100.0 * overall / size.stack,
                    spec != nullptr ? std::string(spec->what).c_str() : "-");
        rows.push_back({std::string(p), std::move(run)});
    }
    std::printf(
        "(target: below 75 %% of the stack; an overflow stops the simulator with a report)\n");

    std::printf("\n%-26s %-24s %7s %7s %7s %7s\n", "handler, cycles per", "left out", "min",
                "median", "max", "count");
    std::printf("%-26s\n", "invocation (entry to return)");
    for (const Row& r : rows) {
        const HandlerSpec& spec = *handler_spec(r.program);
        // A spec with exception 0 gets no row here, though its run did supply the stack figures
        // above.
        if (spec.exception == 0)
            continue;
        const Distribution& d = r.run.cycles;
        std::printf(
            "%-26s %-24s %7llu %7llu %7llu %7llu\n",
            (r.program + " " + std::string(spec.handler)).c_str(),
            spec.excluded.empty() ? "-" : std::string(spec.excluded).c_str(),
            static_cast<unsigned long long>(d.min), static_cast<unsigned long long>(d.median),
            static_cast<unsigned long long>(d.max), static_cast<unsigned long long>(d.count));
        // At 64 MHz, 64000 cycles are 1 ms, so a median of 16000 cycles reads as 25.0 % of the
        // tick.
        if (r.program == "quadrive") {
            std::printf("%-26s %-24s %6.1f%% %6.1f%% %6.1f%%\n", "", "  of the 64000-cycle tick",
                        100.0 * d.min / 64000, 100.0 * d.median / 64000, 100.0 * d.max / 64000);
        }
        if (r.program == "wavelab") {
            // The two kinds alternate: pulse ends and period edges (the ones that divide).
            std::vector<std::uint64_t> kinds[2];
            for (std::size_t i = 0; i < r.run.invocations.size(); ++i) {
                kinds[i % 2].push_back(r.run.invocations[i]);
            }
            // Position separates the kinds but does not say which came first, so the medians
            // decide: with 180 and 300 cycles, the second list holds the period edges.
            const Distribution a = distribution(kinds[0]), b = distribution(kinds[1]);
            const bool first_longer = a.median > b.median;
            // The pointers are ordered so that the longer kind is printed first, and the same
            // choice picks its label.
            for (const Distribution* k : {first_longer ? &a : &b, first_longer ? &b : &a}) {
                std::printf("%-26s %-24s %7llu %7llu %7llu %7llu\n", "",
                            k == (first_longer ? &a : &b) ? "  period edges" : "  pulse ends",
                            static_cast<unsigned long long>(k->min),
                            static_cast<unsigned long long>(k->median),
                            static_cast<unsigned long long>(k->max),
                            static_cast<unsigned long long>(k->count));
            }
        }
    }

    std::string error;
    const std::string wavelab = image_path("wavelab");
    std::printf(
        "\nwavelab meter, highest input frequency measured right (no edge lost, every result "
        "the wave's\nand fresh), swept on a square wave, against what bounds it:\n");
    // The duties try a short phase on either side: the high time is the shorter at 0.01 and 0.25,
    // the low time at 0.99, and at 0.5 they are equal.
    for (double duty : {0.01, 0.25, 0.5, 0.99}) {
        EdgeSweep s;
        const bool extreme = duty < 0.05 || duty > 0.95;  // the filter binds near 80 kHz
        // At 80 kHz a period is 800 counts, and 1 % of it is 8 counts, just the 8 samples of the
        // filter. The extreme waves therefore start lower and climb in smaller steps than the
        // others.
        if (!sweep(wavelab, duty, extreme ? 10'000 : 50'000, extreme ? 5'000 : 10'000, 100, s,
                   error))
            fail("wavelab sweep", error);
        // The cycles come from the highest passing run, because the two kinds of capture can be
        // told apart by their order only in a clean run.
        const EdgeCheck* top = s.at(s.highest_passing);
        if (top == nullptr)
            fail("wavelab sweep", "no check at its highest frequency");
        const ImpliedLimit limit =
            implied_limit(top->period_edge_body, top->pulse_end_body, duty);
        std::printf("  %2.0f %% high: %7.0f Hz (wrong from %.0f Hz, %d runs)\n", 100 * duty,
                    s.highest_passing, s.lowest_failing, s.runs);
        std::printf("    shorter phase, %.0f %%, 8 filter samples long at:           %8.0f Hz\n",
                    100 * std::min(duty, 1 - duty), limit.filter_hz);
        // With 2000 edges in the window, up to 1001 captures count as one per period; the added 2
        // allows for edges at the window's ends.
        if (top->captures * 2 <= top->edges + 2) {
            // The shorter phase ends before its first edge's interrupt has read the captures:
            // one interrupt takes both edges of each period.
            std::printf("    both edges in one interrupt, %llu cycles and its entry:     %8.0f Hz\n",
                        static_cast<unsigned long long>(top->period_edge_body),
                        64e6 / static_cast<double>(top->period_edge_body + 15 + 10));
            // The bound below assumes two interrupts a period, so it does not apply to this wave.
            continue;
        }
        // The entry cost depends on how often handlers chain, so the limit is given as a range.
        // The 59 and the empty string feed `%*s`, which indents the second figure.
        std::printf(
            "    two captures a period, %llu + %llu cycles and their entries: %8.0f Hz "
            "(all tail-chained)\n%*s%8.0f Hz (none)\n",
            static_cast<unsigned long long>(top->period_edge_body),
            static_cast<unsigned long long>(top->pulse_end_body), limit.throughput_high_hz, 59, "",
            limit.throughput_low_hz);
    }
    std::printf("wavelab meter, shortest phase measured right, in counts of 64 MHz (the input "
                "filter passes 8 samples):\n");
    // These frequencies are odd and not multiples of 5, so they share no factor with the 64 MHz
    // clock and the edges fall at varying positions within a cycle.
    for (double hz : {101.0, 1001.0, 20001.0}) {
        int high = 0, low = 0;
        if (!shortest_phase(wavelab, hz, true, 64, high, error) ||
            !shortest_phase(wavelab, hz, false, 64, low, error))
            fail("wavelab shortest phase", error);
        // One count lasts 1e9 / 64e6 = 15.625 ns, so 8 counts print as 125 ns.
        std::printf("  %7.0f Hz: high %d counts (%.0f ns), low %d counts (%.0f ns)\n", hz, high,
                    high * 1e9 / 64e6, low, low * 1e9 / 64e6);
    }
}

// Prints the workload's speed on both engines, then runs each program's scenario with and without
// idle skipping. Any failure ends the program through fail, except one of Unicorn, which is only
// reported.
void simulator_table(int repeats) {
    std::printf(
        "\nSimulator (wall-clock figures: they vary with the machine and its load; the "
        "best of %d runs,\nof 5 for the workload; idle skipping off: one run)\n\n",
        repeats);
    WorkloadFigures w;
    std::string error;
    // The workload gets at least 5 runs, also with the default of 3 repeats.
    if (!measure_workload(WORKLOAD_ELF, std::max(repeats, 5), w, error))
        fail("workload", error);
    std::printf("compute-bound workload, %llu instructions (%llu cycles):\n",
                static_cast<unsigned long long>(w.instructions),
                static_cast<unsigned long long>(w.cycles));
    std::printf("  core     %7.1f MIPS   %7.1f M simulated cycles/s\n", w.core_mips(),
                static_cast<double>(w.cycles) / w.core_seconds / 1e6);
    // measure_workload returns true even if Unicorn did not run; it then leaves 0 seconds here and
    // the reason in error, which the other branch prints.
    if (w.unicorn_seconds > 0) {
        std::printf("  Unicorn  %7.1f MIPS   core/Unicorn %.2f%s\n", w.unicorn_mips(),
                    w.unicorn_seconds / w.core_seconds, w.same_result ? "" : "   (RESULTS DIFFER)");
    } else {
        std::printf("  Unicorn  not run: %s\n", error.c_str());
    }
    std::printf("  (target: at least 300 MIPS, and faster than Unicorn)\n");

    std::printf("\n%-10s %-38s %9s %12s %9s %9s %12s %8s %6s\n", "scenario", "", "simulated",
                "skip on", "skip on", "skip on", "skip off", "skipped", "same");
    std::printf("%-10s %-38s %9s %12s %9s %9s %12s %8s %6s\n", "", "", "s", "x real time",
                "MIPS", "Mcycles/s", "x real time", "cycles", "trace");
    for (std::string_view p : programs()) {
        RealTimeRun on, off;
        const std::string image = image_path(p);
        // Repeats serve the wall time of the skipping run. The run without skipping is made once,
        // for its speed and as the reference for the comparison below.
        if (!run_standard_scenario(p, image, true, repeats, on, error))
            fail(std::string(p), error);
        if (!run_standard_scenario(p, image, false, 1, off, error))
            fail(std::string(p), error);
        // Idle skipping may change the wall time only. If the trace, the cycles or the
        // instructions differ between the two runs, the row ends in NO.
        const bool same = on.trace_hash == off.trace_hash && on.cycles == off.cycles &&
                          on.instructions == off.instructions;
        // MIPS and cycles per wall second count what the run simulated, skipped included.
        std::printf("%-10s %-38s %9.2f %12.1f %9.1f %9.1f %12.1f %7.1f%% %6s\n",
                    std::string(p).c_str(), scenario_text(p), on.simulated, on.factor(),
                    static_cast<double>(on.instructions) / on.wall / 1e6,
                    static_cast<double>(on.cycles) / on.wall / 1e6, off.factor(),
                    100.0 * on.skipped / on.cycles, same ? "yes" : "NO");
    }
    std::printf("(target: at least 200 x real time with idle skipping on)\n");
}

}  // namespace

// The whole command line is read before anything is measured, so an unknown option, or one lacking
// its value, returns 2 at once. The image directory is likewise set before a table asks for an
// image path.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--firmware-only") {
            o.simulator = false;
        } else if (a == "--simulator-only") {
            o.firmware = false;
        } else if (a == "--repeats" && i + 1 < argc) {
            // Text that is not a number gives 0, which the workload part raises to 5.
            o.repeats = std::atoi(argv[++i]);
        } else if (a == "--commit" && i + 1 < argc) {
            o.commit = argv[++i];
        } else if (a == "--images" && i + 1 < argc) {
            set_image_dir(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench [--firmware-only | --simulator-only] [--repeats N] "
                         "[--images DIR] [--commit TEXT]\n");
            return 2;
        }
    }
    // The machine is printed even for the firmware table alone, whose figures do not depend on it.
    std::printf("machine: %s\n", machine().c_str());
    if (!o.commit.empty())
        std::printf("commit:  %s\n", o.commit.c_str());
    std::printf("\n");
    if (o.firmware)
        firmware_table();
    if (o.simulator)
        simulator_table(o.repeats);
    return 0;
}
