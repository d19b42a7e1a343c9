#pragma once
// The highest input frequency wavelab measures without losing an edge, found by sweeping the
// bench's signal source (a square wave, 25 % high, starting low) and checking each frequency
// over a window of simulated time:
//   - lost edges: fewer capture interrupts than input edges in the window (one either way is
//     the window's boundary: an edge just before its start handled just after it);
//   - the results: myFreq.freq and myFreq.pulsewidth sampled through the window against what
//     the wave gives (64 MHz / period counts, truncated; the high time in counts), to one
//     count either way, since each capture falls on a whole count.
// The sweep steps up until the first frequency that loses edges, then bisects to `resolution`.
#include <cstdint>
#include <string>
#include <vector>

namespace perf {

struct EdgeCheck {
    double hz = 0;
    std::uint64_t edges = 0;     // input edges in the window
    std::uint64_t captures = 0;  // capture interrupts in the window
    bool lost() const { return captures + 1 < edges; }
    int samples = 0;
    int wrong = 0;               // samples whose freq or pulsewidth is not the wave's
    int spanning = 0;            // of those, a pulse width or period longer than the wave's
    std::uint32_t expected_freq_low = 0, expected_freq_high = 0;
    std::uint32_t expected_width = 0;  // counts, nearest
    // Median cycles of the two kinds of capture in the window (period edges: the longer, with
    // the division), as the handler profile counts them: with the pulse end tail-chained to
    // the period edge, their sum is the time the two keep the core busy in one period.
    std::uint64_t period_edge_cycles = 0, pulse_end_cycles = 0;
};

bool check_frequency(const std::string& image, double hz, EdgeCheck& out, std::string& error);

struct EdgeSweep {
    double highest_clean = 0;  // Hz: no edge lost, every sample right
    double lowest_lossy = 0;   // Hz: edges lost
    int runs = 0;
    std::vector<EdgeCheck> checks;  // in the order they ran
};

bool sweep_lost_edges(const std::string& image, double from_hz, double step_hz,
                      double resolution_hz, EdgeSweep& out, std::string& error);

// The frequency at which the two captures of a period fill it: 64 MHz over their cycles.
double implied_limit_hz(std::uint64_t period_edge_cycles, std::uint64_t pulse_end_cycles);

// The medians of the two kinds of capture in a list of invocations that alternate between
// them (a clean run): the longer is the period edge.
void capture_kinds(const std::vector<std::uint64_t>& invocations, std::uint64_t& period_edge,
                   std::uint64_t& pulse_end);

}  // namespace perf
