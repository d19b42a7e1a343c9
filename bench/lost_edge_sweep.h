#pragma once
// How fast an input wavelab measures, found by sweeping the bench's signal source (a square
// wave starting low) and checking each frequency over a window of simulated time:
//   - lost edges: fewer capture interrupts than input edges in the window (one either way is
//     the window's boundary: an edge just before its start handled just after it);
//   - the results: myFreq.freq and myFreq.pulsewidth sampled through the window against what
//     the wave gives (64 MHz / period counts, truncated; the high time in counts), to one
//     count either way, since each capture falls on a whole count.
// A frequency passes when no edge is lost and every sample is right. The handler's cycles set
// two limits, and the wave's duty cycle decides which one binds: since the handler takes each
// edge's kind from PA1's level, read after the capture, the shorter phase must last until that
// read (a 25 % wave meets this one first), and the two captures of a period must fit in the
// period (a 50 % wave meets this one first). Past either, kinds are misread and the results go
// wrong; edges are lost only further up, where back-to-back captures cannot keep up.
// A sweep steps up to the first frequency that fails, then bisects to `resolution`. It only
// uses frequencies sharing no factor with the 64 MHz clock (odd, not a multiple of 5), so that
// over a window the edges fall at every position within a clock cycle: a round frequency can
// visit only a few and slip past a limit that holds for the rest.
#include <cstdint>
#include <string>
#include <vector>

namespace perf {

struct EdgeCheck {
    double hz = 0;
    double duty = 0;             // the high fraction
    std::uint64_t edges = 0;     // input edges in the window
    std::uint64_t captures = 0;  // capture interrupts in the window
    bool lost() const { return captures + 1 < edges; }
    int samples = 0;
    int wrong = 0;     // samples whose freq or pulsewidth is not the wave's
    int spanning = 0;  // of those, a pulse width or period longer than the wave's
    std::uint32_t expected_freq_low = 0, expected_freq_high = 0;
    std::uint32_t expected_width = 0;  // counts, nearest
    // Median cycles of the handler's own instructions (entry and return apart) for the two
    // kinds of capture in the window: period edges (the longer) and pulse ends.
    std::uint64_t period_edge_body = 0, pulse_end_body = 0;
};

bool check_frequency(const std::string& image, double hz, double duty, EdgeCheck& out,
                     std::string& error);
bool passes(const EdgeCheck& check);

struct EdgeSweep {
    double highest_passing = 0;  // Hz
    double lowest_failing = 0;   // Hz
    int runs = 0;
    std::vector<EdgeCheck> checks;  // in the order they ran
    const EdgeCheck* at(double hz) const;
};

bool sweep(const std::string& image, double duty, double from_hz, double step_hz,
           double resolution_hz, EdgeSweep& out, std::string& error);

// Cycles from an edge on PA1 to the end of the capture handler's read of PA1 (GPIOA IDR), the
// core idle when the edge comes: the handler takes the edge's kind from that read, so the next
// edge must come later, and the shorter phase of the wave must last longer.
bool input_read_latency(const std::string& image, std::uint64_t& cycles, std::string& error);

// What the handler's cycles imply for a wave with the given high fraction. Its read of PA1
// must come before the next edge: the shorter phase must last `read_latency` cycles. And its
// two captures of a period must fit in the period: each capture's instructions plus its entry,
// which near the limit is a mix of tail-chains (6 cycles, nothing between two handlers) and
// plain entries and returns (15 + 10): the limit lies between what all-chained and
// none-chained give.
struct ImpliedLimit {
    double phase_hz = 0;            // 64 MHz x shorter phase fraction / read latency
    double throughput_low_hz = 0;   // 64 MHz / (bodies + 2 x (15 + 2 + 10)): entry, return
    double throughput_high_hz = 0;  // 64 MHz / (bodies + 2 x (6 + 2)): tail-chains
};
ImpliedLimit implied_limit(std::uint64_t period_edge_body, std::uint64_t pulse_end_body,
                           std::uint64_t read_latency_cycles, double duty);

// The medians of the two kinds of capture in a list of invocations that alternate between
// them (a clean run): the longer is the period edge.
void capture_kinds(const std::vector<std::uint64_t>& invocations, std::uint64_t& period_edge,
                   std::uint64_t& pulse_end);

}  // namespace perf
