#pragma once
// How fast an input wavelab measures, found by sweeping the bench's signal source (a square
// wave starting low) and checking each frequency over a window of simulated time (20 ms, or
// 20 periods of a slower wave):
//   - lost edges: captures that overwrote an unread one of their channel (TIM2's over-capture
//     flags, counted by the simulator); one interrupt may take two edges of different kinds
//     (a phase shorter than the handler's latency), which loses nothing;
//   - the results: myFreq.freq and myFreq.pulsewidth sampled through the window against what
//     the wave gives (64 MHz / period counts, truncated; the high time in counts), to one
//     count either way, since each capture falls on a whole count.
// The meter captures rising and falling edges in two registers of their own, so a phase as
// short as the input filter lets through is measured; what bounds the frequency is the
// handler's cycles: the two captures of a period must be handled within the period.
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
    double duty = 0;                  // the high fraction
    std::uint64_t edges = 0;          // input edges in the window
    std::uint64_t captures = 0;       // capture interrupts in the window (one may take two edges)
    std::uint64_t over_captures = 0;  // edges lost: captured over an unread one (TIM2 CCxOF)
    bool lost() const { return over_captures > 0; }
    int samples = 0;
    int wrong = 0;         // samples whose freq or pulsewidth is not the wave's
    int spanning = 0;      // of those, a pulse width or period longer than the wave's
    int stale = 0;         // samples that found no newer rising edge taken, two periods on
    int false_values = 0;  // samples with a value other than the wave's and not 0 (none yet)
    std::uint32_t expected_freq_low = 0, expected_freq_high = 0;
    std::uint32_t expected_width = 0;  // counts, nearest
    // Median cycles of the handler's own instructions (entry and return apart) for the two
    // kinds of capture in the window: period edges (the longer) and pulse ends.
    std::uint64_t period_edge_body = 0, pulse_end_body = 0;
};

bool check_frequency(const std::string& image, double hz, double duty, EdgeCheck& out,
                     std::string& error);
// No edge lost, and every sampled result the wave's and fresh (a newer rising edge taken
// whenever two periods or more passed between samples). Beyond the frequency where edges are
// lost the results may still come out right now and then, depending on where the edges fall
// against the handler: no limit can be promised there.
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

// What the handler's cycles imply for the highest frequency: the two captures of a period must
// be handled within it, each capture's instructions plus its entry, which near the limit is a
// mix of tail-chains (6 cycles, nothing between two handlers) and plain entries and returns
// (15 + 10), each entry and tail-chain with the vector read's 2 wait states: the limit lies
// between what all-chained and none-chained give.
// And the input filter passes a phase of 8 samples at 64 MHz, not a shorter one: at a duty
// cycle far from 50 % the shorter phase meets it first.
struct ImpliedLimit {
    double filter_hz = 0;           // 64 MHz x shorter phase fraction / 8
    double throughput_low_hz = 0;   // 64 MHz / (bodies + 2 x (15 + 2 + 10))
    double throughput_high_hz = 0;  // 64 MHz / (bodies + 2 x (6 + 2))
};
ImpliedLimit implied_limit(std::uint64_t period_edge_body, std::uint64_t pulse_end_body,
                           double duty);

// The shortest high (or low) phase, in counts of 64 MHz, of a wave at `hz` that is measured
// right, bisected from `max_counts` (which must pass) down: the input filter's limit.
bool shortest_phase(const std::string& image, double hz, bool high, int max_counts, int& counts,
                    std::string& error);

// The medians of the two kinds of capture in a list of invocations that alternate between
// them (a clean run): the longer is the period edge.
void capture_kinds(const std::vector<std::uint64_t>& invocations, std::uint64_t& period_edge,
                   std::uint64_t& pulse_end);

}  // namespace perf
