/*
 * Runs the wavelab image on simulated square waves and searches for the fastest wave and the
 * shortest phase it still measures right. check_frequency makes one run on a fresh instrument and
 * fills an EdgeCheck; passes turns that into a verdict, which steers the search of sweep over
 * frequency and of shortest_phase over phase length. capture_kinds reduces the handler's cycles to
 * two medians, and implied_limit turns such medians into the frequencies they would allow. A false
 * return means that a run or a search could not be completed; a wave measured wrong is an ordinary
 * result.
 */
#include "lost_edge_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>

#include "bench/wavelab_bench.h"
#include "core/handler_profile.h"
#include "handler_cycles.h"
#include "scenario.h"
#include "wavelab/uart_interface.h"

namespace perf {

using sim::kPicosPerMilli;
using sim::Picos;

namespace {

// External interrupts follow the 16 system exceptions of a Cortex-M, so interrupt 15 is exception
// 31.
constexpr int kCaptureException = 16 + 15;  // TIM2
constexpr double kTimerHz = 64e6;
constexpr Picos kWindowStart = 30 * kPicosPerMilli;  // the bring-up is long over
constexpr Picos kMinWindow = 20 * kPicosPerMilli;
constexpr int kMinPeriods = 20;  // a slow wave's window holds at least this many periods
// In the 20 ms window the samples lie 0.5 ms apart, so staleness is checked only from about 4 kHz
// up.
constexpr int kSamples = 40;
// The vector read's wait states at 64 MHz (LATENCY = 2), added to every entry and tail-chain.
constexpr double kVectorWait = 2;
constexpr double kFilterSamples = 8;  // IC2F 0011: 8 samples at 64 MHz

}  // namespace

bool check_frequency(const std::string& image, double hz, double duty, EdgeCheck& out,
                     std::string& error) {
    out = EdgeCheck{};
    out.hz = hz;
    out.duty = duty;
    Instrument in("wavelab", image);
    if (!in.ok()) {
        error = in.error();
        return false;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", hz);
    in.set("source", "square");
    in.set("source.freq", text);
    std::snprintf(text, sizeof text, "%.6g", 100.0 * duty);
    in.set("source.duty", text);
    in.set("source.level", "low");
    sim::core::HandlerProfile profile;
    in.chip().cpu().set_handler_profile(&profile);
    const auto& source = static_cast<sim::bench::WavelabBench&>(in.bench()).source();

    // At 50001 Hz the period is 1279.97 counts, so a measured period is 1279 or 1280 counts and
    // freq may read 50039 or 50000; ceil and floor give these two bounds.
    const double period = kTimerHz / hz;  // counts
    const double width = duty * period;
    out.expected_freq_low = static_cast<std::uint32_t>(kTimerHz / std::ceil(period));
    out.expected_freq_high = static_cast<std::uint32_t>(kTimerHz / std::floor(period));
    out.expected_width = static_cast<std::uint32_t>(std::lround(width));

    // Twenty periods outlast 20 ms only below 1 kHz: at 101 Hz the window grows to about 198 ms.
    const Picos kWindow = std::max(kMinWindow, sim::from_seconds(kMinPeriods / hz));
    if (!in.run_until(kWindowStart)) {
        error = in.error();
        return false;
    }
    // The counters have been running since the start, so their values here are subtracted at the
    // end to leave the window alone.
    const std::uint64_t edges0 = source.edges();
    const std::uint64_t over0 = in.chip().tim2().over_captures();
    const std::size_t captures0 = profile.invocations(kCaptureException).size();
    // A sample interval that spans two periods or more must see a newer rising edge.
    const bool check_fresh = kWindow / kSamples >= 2 * sim::from_seconds(1.0 / hz);
    std::optional<std::uint32_t> last_rise;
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
        const auto rise = in.chip().read_global<std::uint32_t>(
            "myFreq", offsetof(frequencyMeasure_HandleTypedef, timeStamp));
        // The first sample has no predecessor to compare with, so it is never stale.
        if (check_fresh && last_rise && rise == last_rise) {
            ++out.stale;
        }
        last_rise = rise;
        ++out.samples;
        const bool freq_ok = *freq >= out.expected_freq_low && *freq <= out.expected_freq_high;
        // The comparison uses the unrounded width: for 319.99 counts, 319 and 320 are accepted and
        // 321 is not.
        const bool width_ok = std::fabs(static_cast<double>(*pulse) - width) <= 1.0;
        // A result of 0 is not a false value, but it still counts as wrong below.
        if ((*freq != 0 && !freq_ok) || (*pulse != 0 && !width_ok)) {
            ++out.false_values;
        }
        if (!freq_ok || !width_ok) {
            ++out.wrong;
            // A measurement that ran past an edge is too long: a doubled period halves freq, and a
            // missed falling edge lengthens the pulse.
            if (*freq < out.expected_freq_low || static_cast<double>(*pulse) > width + 1.0) {
                ++out.spanning;
            }
        }
    }
    out.edges = source.edges() - edges0;
    out.over_captures = in.chip().tim2().over_captures() - over0;
    // captures0 was counted on the invocations, so the slice below relies on the profile keeping
    // one body for each invocation, in the same order.
    const auto& bodies = profile.bodies(kCaptureException);
    out.captures = bodies.size() - captures0;
    capture_kinds(std::vector<std::uint64_t>(
                      bodies.begin() + static_cast<std::ptrdiff_t>(captures0), bodies.end()),
                  out.period_edge_body, out.pulse_end_body);
    in.chip().cpu().set_handler_profile(nullptr);
    return true;
}

// spanning and false_values only detail samples already counted in wrong, so they need no test
// here.
bool passes(const EdgeCheck& check) {
    return !check.lost() && check.wrong == 0 && check.stale == 0;
}

const EdgeCheck* EdgeSweep::at(double hz) const {
    for (const EdgeCheck& c : checks) {
        // Exact equality is enough for a frequency taken from the sweep's own results, which is
        // the very double stored in its check.
        if (c.hz == hz) return &c;
    }
    return nullptr;
}

namespace {

// The next frequency at or above `hz` that shares no factor with 64 MHz = 2^12 x 5^6.
double coprime(double hz) {
    // 50000 becomes 50001; 50004 goes past 50005 and 50006 to 50007.
    auto f = static_cast<std::uint64_t>(std::ceil(hz));
    while (f % 2 == 0 || f % 5 == 0) ++f;
    return static_cast<double>(f);
}

}  // namespace

bool sweep(const std::string& image, double duty, double from_hz, double step_hz,
           double resolution_hz, EdgeSweep& out, std::string& error) {
    out = EdgeSweep{};
    // The return value says whether the run worked, ok whether the wave was measured right;
    // failing waves are recorded too.
    auto check = [&](double hz, bool& ok) {
        EdgeCheck c;
        if (!check_frequency(image, hz, duty, c, error)) return false;
        ok = passes(c);
        out.checks.push_back(c);
        ++out.runs;
        return true;
    };
    // Up in steps to the first frequency that fails...
    double good = 0, bad = 0;
    // bad stays 0 until a frequency fails, which ends the loop; good still at 0 means that none
    // has passed yet.
    for (double hz = coprime(from_hz); bad == 0; hz = coprime(hz + step_hz)) {
        bool ok = false;
        if (!check(hz, ok)) return false;
        if (ok) {
            good = hz;
        } else if (good == 0) {
            error = "the sweep's first frequency already fails";
            return false;
        } else {
            bad = hz;
        }
        if (hz > 100e6) {
            error = "no frequency fails";
            return false;
        }
    }
    // ...then halve the step between the last one that passed and it.
    while (bad - good > resolution_hz) {
        const double mid = coprime(std::floor((good + bad) / 2));
        // Rounding up to a coprime can land on bad itself: between 50001 and 50003 the middle
        // 50002 becomes 50003, and the interval cannot shrink further.
        if (mid >= bad) break;
        bool ok = false;
        if (!check(mid, ok)) return false;
        (ok ? good : bad) = mid;
    }
    out.highest_passing = good;
    out.lowest_failing = bad;
    return true;
}

ImpliedLimit implied_limit(std::uint64_t period_edge_body, std::uint64_t pulse_end_body,
                           double duty) {
    ImpliedLimit out;
    out.filter_hz = kTimerHz * std::min(duty, 1.0 - duty) / kFilterSamples;
    const double bodies = static_cast<double>(period_edge_body + pulse_end_body);
    // With bodies of 200 cycles together, the entries add 54 cycles here and 16 below, giving
    // about 252 kHz and 296 kHz.
    out.throughput_low_hz = kTimerHz / (bodies + 2 * (15 + kVectorWait + 10));
    out.throughput_high_hz = kTimerHz / (bodies + 2 * (6 + kVectorWait));
    return out;
}

bool shortest_phase(const std::string& image, double hz, bool high, int max_counts, int& counts,
                    std::string& error) {
    const double period = kTimerHz / hz;
    auto passes_at = [&](int n, bool& ok) {
        // n counts become a high fraction: 64 counts at 20001 Hz are 2 % of the period, so a low
        // phase of that length needs a duty of 98 %.
        const double duty = high ? n / period : 1.0 - n / period;
        EdgeCheck c;
        if (!check_frequency(image, hz, duty, c, error)) return false;
        ok = passes(c);
        return true;
    };
    bool ok = false;
    if (!passes_at(max_counts, ok)) return false;
    if (!ok) {
        error = "a phase of " + std::to_string(max_counts) + " counts already fails";
        return false;
    }
    int good = max_counts, bad = 0;  // bad: a phase no input stage passes
    while (good - bad > 1) {
        // mid lies strictly between the two, so a phase of 0 is never run; from 64 counts the
        // bisection takes six runs.
        const int mid = (good + bad) / 2;
        if (!passes_at(mid, ok)) return false;
        (ok ? good : bad) = mid;
    }
    counts = good;
    return true;
}

void capture_kinds(const std::vector<std::uint64_t>& invocations, std::uint64_t& period_edge,
                   std::uint64_t& pulse_end) {
    // Which kind comes first depends on where the list starts, so the halves are told apart by
    // their medians, not by their position.
    std::vector<std::uint64_t> even, odd;
    for (std::size_t i = 0; i < invocations.size(); ++i) {
        (i % 2 == 0 ? even : odd).push_back(invocations[i]);
    }
    const std::uint64_t a = distribution(even).median, b = distribution(odd).median;
    period_edge = std::max(a, b);
    pulse_end = std::min(a, b);
}

}  // namespace perf
