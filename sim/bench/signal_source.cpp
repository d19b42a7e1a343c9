#include "bench/signal_source.h"

#include <cmath>

namespace sim::bench {

SignalSource::SignalSource(Scheduler& scheduler, Pad& out, Pad& loop_from)
    : scheduler_(scheduler),
      out_(out),
      driver_(out.add_driver(Strength::Strong)),
      loop_from_(loop_from),
      edge_event_("signal source edge", [this] { edge(); }) {
    edge_event_.set_quiet(
        [](const void* pad) { return static_cast<const Pad*>(pad)->quiet_after_change(); }, &out_,
        InputReactions::counter());
    loop_from_.on_change([this](const Pad& from) {
        if (mode_ == Mode::LoopBack) follow(from);
    });
}

void SignalSource::square(double hz, double duty, bool initial_high) {
    mode_ = Mode::Square;
    hz_ = hz > 0.0 ? hz : 0.0;
    duty_ = duty < 0.0 ? 0.0 : (duty > 1.0 ? 1.0 : duty);
    initial_high_ = initial_high;
    first_phase_ = initial_high_ ? duty_ : 1.0 - duty_;
    start_ = scheduler_.now();
    next_edge_ = 0;
    scheduler_.cancel(edge_event_);
    out_.set_changes_late(false);
    if (hz_ == 0.0 || duty_ == 0.0 || duty_ == 1.0) {
        driver_.drive(hz_ == 0.0 ? initial_high : duty_ == 1.0);
        return;
    }
    period_ps_ = static_cast<double>(kPicosPerSecond) / hz_;
    driver_.drive(initial_high);
    scheduler_.schedule(edge_event_, edge_time(0));
    out_.set_changes_late(true);
}

void SignalSource::loop_back() {
    mode_ = Mode::LoopBack;
    scheduler_.cancel(edge_event_);
    out_.set_changes_late(false);
    follow(loop_from_);
}

void SignalSource::off() {
    mode_ = Mode::Off;
    scheduler_.cancel(edge_event_);
    out_.set_changes_late(false);
    driver_.release();
}

namespace {

// std::llround for the non-negative picosecond counts of edge times, without the library call
// per edge: the whole part by truncation, then the fraction, which x - trunc(x) gives exactly
// (Sterbenz), rounded half away from zero as llround does. Out of the fast range: llround.
std::int64_t round_picos(double x) {
    if (!(x >= 0.0 && x < 0x1p62)) return std::llround(x);
    const auto whole = static_cast<std::int64_t>(x);
    return whole + (x - static_cast<double>(whole) >= 0.5 ? 1 : 0);
}

}  // namespace

// Edges come in pairs per cycle: the end of the initial level's phase, then the end of the
// cycle. Starting high, the first phase is the high time; starting low, the low time.
Picos SignalSource::edge_time(std::uint64_t n) const {
    const double cycles = static_cast<double>(n / 2) + (n % 2 == 0 ? first_phase_ : 1.0);
    return start_ + static_cast<Picos>(round_picos(cycles * period_ps_));
}

void SignalSource::edge() {
    ++edges_;
    // Even edges leave the initial level, odd ones return to it.
    driver_.drive(next_edge_ % 2 == 0 ? !initial_high_ : initial_high_);
    ++next_edge_;
    scheduler_.schedule(edge_event_, edge_time(next_edge_));
}

void SignalSource::follow(const Pad& from) {
    if (from.floating()) {
        driver_.release();
        return;
    }
    if (!driver_.active() || driver_.level() != from.level()) ++edges_;
    driver_.drive(from.level());
}

}  // namespace sim::bench
