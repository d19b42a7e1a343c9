/*
 * Finds how high an input frequency an image measures without losing edges. One check simulates
 * the image on a square wave, compares the TIM2 interrupts with the source's edges over a window,
 * and compares the sampled results with the wave's. The sweep repeats such checks upward in steps
 * until one is not clean, then bisects down to the resolution. Each check builds its own
 * instrument, so nothing carries over between frequencies. The handler cycles collected on the
 * way, split into two kinds by capture_kinds, feed a separate estimate of the limit.
 */
#include "lost_edge_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "bench/wavelab_bench.h"
#include "core/handler_profile.h"
#include "handler_cycles.h"
#include "scenario.h"
#include "wavelab/uart_interface.h"

namespace perf {

using sim::Picos;
using sim::kPicosPerMilli;

namespace {

// Exceptions 0 to 15 belong to the core itself, so interrupt 15 is exception 31.
constexpr int kCaptureException = 16 + 15;  // TIM2
constexpr double kTimerHz = 64e6;
constexpr double kDuty = 0.25;
constexpr Picos kWindowStart = 30 * kPicosPerMilli;  // the bring-up is long over
constexpr Picos kWindow = 20 * kPicosPerMilli;
constexpr int kSamples = 40;

}  // namespace

// A false return means the run could not be made, with the reason in error; a frequency that loses
// edges still returns true and shows it in out.
bool check_frequency(const std::string& image, double hz, EdgeCheck& out, std::string& error) {
    out = EdgeCheck{};
    out.hz = hz;
    Instrument in("wavelab", image);
    if (!in.ok()) {
        error = in.error();
        return false;
    }
    char text[32];
    // The source gets whole hertz while the expected values use hz as passed, so hz should be a
    // whole number.
    std::snprintf(text, sizeof text, "%.0f", hz);
    in.set("source", "square");
    in.set("source.freq", text);
    in.set("source.duty", "25");
    in.set("source.level", "low");
    sim::core::HandlerProfile profile;
    in.chip().cpu().set_handler_profile(&profile);
    const auto& source = static_cast<sim::bench::WavelabBench&>(in.bench()).source();

    // At 300 kHz a period is 213.33 counts: captures give 213 or 214, so the frequency may read
    // 299065 to 300469, and the width of 53.33 is expected as 53.
    const double period = kTimerHz / hz;  // counts
    const double width = kDuty * period;
    out.expected_freq_low = static_cast<std::uint32_t>(kTimerHz / std::ceil(period));
    out.expected_freq_high = static_cast<std::uint32_t>(kTimerHz / std::floor(period));
    out.expected_width = static_cast<std::uint32_t>(std::lround(width));

    if (!in.run_until(kWindowStart)) {
        error = in.error();
        return false;
    }
    // Both counters have run since the start, so the bring-up is subtracted through these
    // baselines.
    const std::uint64_t edges0 = source.edges();
    const std::size_t captures0 = profile.invocations(kCaptureException).size();
    for (int i = 1; i <= kSamples; ++i) {
        if (!in.run_until(kWindowStart + kWindow * static_cast<Picos>(i) / kSamples)) {
            error = in.error();
            return false;
        }
        const auto freq = in.chip().read_global<std::uint32_t>(
            "myFreq", offsetof(frequencyMeasure_HandleTypedef, freq));
        const auto pulse = in.chip().read_global<std::uint32_t>(
            "myFreq", offsetof(frequencyMeasure_HandleTypedef, pulsewidth));
        if (!freq || !pulse) {
            error = "no myFreq in " + image;
            return false;
        }
        ++out.samples;
        const bool freq_ok = *freq >= out.expected_freq_low && *freq <= out.expected_freq_high;
        // The tolerance is taken from the unrounded width: for 53.33 counts, 53 and 54 pass, 52
        // and 55 do not.
        const bool width_ok = std::fabs(static_cast<double>(*pulse) - width) <= 1.0;
        if (!freq_ok || !width_ok) {
            ++out.wrong;
            if (*freq < out.expected_freq_low || static_cast<double>(*pulse) > width + 1.0) {
                ++out.spanning;
            }
        }
    }
    out.edges = source.edges() - edges0;
    const auto& all = profile.invocations(kCaptureException);
    out.captures = all.size() - captures0;
    capture_kinds(std::vector<std::uint64_t>(all.begin() + static_cast<std::ptrdiff_t>(captures0),
                                             all.end()),
                  out.period_edge_cycles, out.pulse_end_cycles);
    // The core holds a pointer to the local profile, which must be detached before the profile
    // goes out of scope.
    in.chip().cpu().set_handler_profile(nullptr);
    return true;
}

bool sweep_lost_edges(const std::string& image, double from_hz, double step_hz,
                      double resolution_hz, EdgeSweep& out, std::string& error) {
    out = EdgeSweep{};
    auto check = [&](double hz, bool& clean) {
        EdgeCheck c;
        if (!check_frequency(image, hz, c, error)) return false;
        clean = !c.lost() && c.wrong == 0;
        out.checks.push_back(c);
        ++out.runs;
        return true;
    };
    // Up in steps to the first frequency that is not measured cleanly...
    double good = 0, bad = 0;
    // Zero in good or bad means not found yet. The first frequency must be clean, or the bisection
    // would have no lower end.
    for (double hz = from_hz; bad == 0; hz += step_hz) {
        bool clean = false;
        if (!check(hz, clean)) return false;
        if (clean) {
            good = hz;
        } else if (good == 0) {
            error = "the sweep's first frequency is already lost";
            return false;
        } else {
            bad = hz;
        }
        if (hz > 100e6) {
            error = "no frequency lost edges";
            return false;
        }
    }
    // ...then halve the step between the last clean one and it.
    while (bad - good > resolution_hz) {
        // From 300 and 310 kHz with a resolution of 100 Hz this takes seven checks, as 10000 / 128
        // is 78. The resolution must be at least 1 Hz: at a gap of 1 the floor returns good again.
        const double mid = std::floor((good + bad) / 2);
        bool clean = false;
        if (!check(mid, clean)) return false;
        (clean ? good : bad) = mid;
    }
    out.highest_clean = good;
    out.lowest_lossy = bad;
    return true;
}

// Both captures must fit in one period: 120 + 80 cycles give 64e6 / 200 = 320 kHz.
double implied_limit_hz(std::uint64_t period_edge_cycles, std::uint64_t pulse_end_cycles) {
    const std::uint64_t pair = period_edge_cycles + pulse_end_cycles;
    return pair > 0 ? kTimerHz / static_cast<double>(pair) : 0.0;
}

// The split goes by position, so the list must alternate without a gap; which kind comes first
// does not matter, as the larger median is taken as the period edge.
void capture_kinds(const std::vector<std::uint64_t>& invocations, std::uint64_t& period_edge,
                   std::uint64_t& pulse_end) {
    std::vector<std::uint64_t> even, odd;
    for (std::size_t i = 0; i < invocations.size(); ++i) {
        (i % 2 == 0 ? even : odd).push_back(invocations[i]);
    }
    const std::uint64_t a = distribution(even).median, b = distribution(odd).median;
    period_edge = std::max(a, b);
    pulse_end = std::min(a, b);
}

}  // namespace perf
