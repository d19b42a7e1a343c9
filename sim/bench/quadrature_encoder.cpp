#include "bench/quadrature_encoder.h"

#include <cmath>

namespace sim::bench {

QuadratureEncoder::QuadratureEncoder(Scheduler& scheduler, Pad& a, Pad& b, double counts_per_rev)
    : scheduler_(scheduler),
      a_(a.add_driver(Strength::Strong)),
      b_(b.add_driver(Strength::Strong)),
      cpr_(counts_per_rev),
      edge_event_("encoder edge", [this] { edge(); }) {
    drive();
}

double QuadratureEncoder::position_counts(Picos t) const {
    if (t >= t1_) return c1_;
    if (t <= t0_) return c0_;
    return c0_ + (c1_ - c0_) * (static_cast<double>(t - t0_) / static_cast<double>(t1_ - t0_));
}

double QuadratureEncoder::revolutions() const { return position_counts(scheduler_.now()) / cpr_; }

void QuadratureEncoder::move_to(double revs, Picos at) {
    const Picos now = scheduler_.now();
    c0_ = position_counts(now);
    t0_ = now;
    c1_ = revs * cpr_;
    t1_ = at > now ? at : now;
    schedule_next();
}

void QuadratureEncoder::schedule_next() {
    // The next count boundary in the direction of travel, and when the segment reaches it. A
    // boundary already passed (the segment began beyond it) is emitted at once.
    const double up = static_cast<double>(count_ + 1);
    const double down = static_cast<double>(count_);
    double fraction;
    if (c1_ >= up) {
        next_count_ = count_ + 1;
        fraction = (up - c0_) / (c1_ - c0_);
    } else if (c1_ < down) {
        next_count_ = count_ - 1;
        fraction = (c0_ - down) / (c0_ - c1_);
    } else {
        scheduler_.cancel(edge_event_);
        return;
    }
    const Picos now = scheduler_.now();
    Picos at = now;
    if (fraction > 0.0) {
        const double t = static_cast<double>(t0_) + fraction * static_cast<double>(t1_ - t0_);
        const Picos rounded = static_cast<Picos>(std::ceil(t));
        if (rounded > at) at = rounded;
    }
    scheduler_.schedule(edge_event_, at);
}

void QuadratureEncoder::edge() {
    count_ = next_count_;
    ++edges_;
    drive();
    schedule_next();
}

void QuadratureEncoder::drive() {
    const auto phase = static_cast<unsigned>(count_ & 3);
    a_.drive(phase == 1 || phase == 2);
    b_.drive(phase >= 2);
}

}  // namespace sim::bench
