/*
 * Turns the level changes of a pad into a period, a high time and pulse counts. Edges arrive from
 * the pad's callback or, while computed, from edge(), and both paths meet in changed(). The
 * readers compare the age of the last edge with the stored period before they use it.
 */
#include "bench/pwm_probe.h"

namespace sim::bench {

PwmProbe::PwmProbe(const Scheduler& scheduler, Pad& pad, double stale_periods)
    : scheduler_(scheduler), pad_(pad), stale_periods_(stale_periods), level_(pad.level()) {
    pad_.on_change([this](const Pad& p) {
        if (!computed_) changed(p.level(), scheduler_.now());
    });
}

void PwmProbe::clear() {
    have_rise_ = false;
    fell_since_rise_ = false;
    period_ = high_ = pending_high_ = last_width_ = 0;
    pulses_ = rising_ = 0;
}

void PwmProbe::changed(bool level, Picos now) {
    if (level == level_) return;  // a change of floating alone, or a level already given
    level_ = level;
    last_edge_ = now;
    if (level) {
        // A period needs rise, fall and rise: rises at 0 and 100 with a fall at 30 store period
        // 100 and high time 30. high_ is set only here, so that it belongs to the same cycle as
        // period_.
        if (have_rise_ && fell_since_rise_) {
            period_ = now - last_rise_;
            high_ = pending_high_;
        }
        have_rise_ = true;
        fell_since_rise_ = false;
        last_rise_ = now;
        ++rising_;
    } else if (have_rise_ && !fell_since_rise_) {
        pending_high_ = now - last_rise_;
        fell_since_rise_ = true;
        last_width_ = pending_high_;
        ++pulses_;
    }
}

bool PwmProbe::stale() const {
    if (period_ == 0) return true;
    const double quiet = static_cast<double>(scheduler_.now() - last_edge_);
    return quiet > stale_periods_ * static_cast<double>(period_);
}

Picos PwmProbe::period() const {
    return stale() ? 0 : period_;
}

Picos PwmProbe::high_time() const {
    return stale() ? 0 : high_;
}

double PwmProbe::frequency() const {
    const Picos p = period();
    return p == 0 ? 0.0 : static_cast<double>(kPicosPerSecond) / static_cast<double>(p);
}

double PwmProbe::duty() const {
    // A period of 0 counts as stale, so the division below does not meet it.
    if (stale()) return level_ ? 1.0 : 0.0;
    return static_cast<double>(high_) / static_cast<double>(period_);
}

}  // namespace sim::bench
