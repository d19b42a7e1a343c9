/*
 * Times the standard scenario by simulating it repeatedly, each time on a newly built Instrument,
 * and fills one RealTimeRun with the shortest wall time and the counters of the last completed
 * run. A load or run failure ends the whole measurement with false and the instrument's message in
 * error.
 */
#include "real_time.h"

#include <algorithm>
#include <chrono>

#include "scenario.h"

namespace perf {

namespace {

constexpr int kMostRuns = 60;  // however short the runs

}  // namespace

bool run_standard_scenario(std::string_view program, const std::string& image, bool idle_skipping,
                           int repeats, RealTimeRun& out, std::string& error, bool translation,
                           double least_wall) {
    out = RealTimeRun{};
    out.wall = 1e30;
    double total = 0;
    // The cap of 60 limits only the extra runs made to fill least_wall; a larger repeats is still
    // honoured. With repeats 3, least_wall 0.5 and runs of 0.125 s, the total reaches 0.5 after
    // the fourth and the loop ends.
    for (int i = 0; i < std::max(repeats, 1) || (total < least_wall && i < kMostRuns); ++i) {
        Instrument in(program, image);
        if (!in.ok()) {
            error = in.error();
            return false;
        }
        in.chip().cpu().set_idle_skipping(idle_skipping);
        in.chip().cpu().set_translation(translation);
        const sim::Picos end = start_standard_scenario(in);
        // The clock starts after loading and queueing, so wall covers the simulation alone.
        const auto t0 = std::chrono::steady_clock::now();
        const bool ran = in.run_until(end);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ran) {
            error = in.error();
            return false;
        }
        const sim::Cpu& cpu = in.chip().cpu();
        out.wall = std::min(out.wall, wall);
        total += wall;
        out.simulated = sim::to_seconds(in.chip().now());
        out.cycles = cpu.cycles();
        out.skipped = cpu.cycles_skipped();
        out.instructions = cpu.instructions();
        out.events = in.chip().scheduler().events_run();
        out.trace_hash = in.chip().trace().hash();
        out.line_fills = cpu.flash_line_fills();
        if (const sim::core::Translator* t = cpu.translator()) {
            out.blocks = t->blocks();
            out.block_runs = t->runs();
            for (unsigned e = 0; e < sim::core::Translator::kExitKinds; ++e) {
                out.exits[e] = t->exits(static_cast<sim::core::Translator::Exit>(e));
            }
        }
    }
    return true;
}

}  // namespace perf
