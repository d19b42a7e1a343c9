#pragma once
// Real-time factor of each instrument's standard scenario (scenario.h): simulated seconds per
// wall-clock second, with idle skipping on and off. Both runs must leave the same trace hash,
// cycle count and instruction count; the figures say whether they did.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/translator.h"

namespace perf {

struct RealTimeRun {
    double simulated = 0;  // s
    double wall = 0;       // s, best of the runs
    std::uint64_t cycles = 0, skipped = 0, instructions = 0, events = 0, trace_hash = 0;
    // Translated code: blocks built, runs of them, and how the runs ended (Translator::Exit).
    std::uint64_t blocks = 0, block_runs = 0, exits[sim::core::Translator::kExitKinds] = {};
    std::uint64_t line_fills = 0;  // flash lines the instruction cache took in
    double factor() const { return wall > 0 ? simulated / wall : 0.0; }
};

// `repeats` runs at least, and more until they fill `least_wall` seconds (at most 60 runs): a
// scenario that runs for a few milliseconds moves by half with the machine's load over three.
bool run_standard_scenario(std::string_view program, const std::string& image, bool idle_skipping,
                           int repeats, RealTimeRun& out, std::string& error,
                           bool translation = true, double least_wall = 0);

}  // namespace perf
