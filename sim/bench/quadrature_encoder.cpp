#include "bench/quadrature_encoder.h"

#include <algorithm>
#include <cmath>

namespace sim::bench {

namespace {
// Times up to here (about 2.5 simulated hours) convert to double without rounding.
constexpr Picos kExactPicos = Picos{1} << 53;

// std::ceil and std::floor to a whole number by truncation, the same values without a call
// into the maths library (t >= 0 and |c| below 2^63: times and counts of any run).
Picos ceil_picos(double t) {
    if (!(t < 0x1p63)) return static_cast<Picos>(std::ceil(t));
    const auto whole = static_cast<std::int64_t>(t);
    return static_cast<Picos>(whole) + (static_cast<double>(whole) < t ? 1 : 0);
}
std::int64_t floor_count(double c) {
    const auto whole = static_cast<std::int64_t>(c);
    return whole - (static_cast<double>(whole) > c ? 1 : 0);
}
}  // namespace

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

double QuadratureEncoder::revolutions() const {
    return position_counts(scheduler_.now()) / cpr_;
}

std::uint64_t QuadratureEncoder::edges() const {
    if (!lazy_) return edges_;
    const std::int64_t now = count_at(scheduler_.now());
    return edges_ + static_cast<std::uint64_t>(now > count_ ? now - count_ : count_ - now);
}

void QuadratureEncoder::move_to(double revs, Picos at, Picos from) {
    const double position = position_counts(from);
    if (lazy_) advance_to(from, position);
    c0_ = position;
    t0_ = from;
    c1_ = revs * cpr_;
    t1_ = at > from ? at : from;
    if (!lazy_) schedule_next();
}

// The next count boundary in the direction of travel, and when the segment reaches it. A
// boundary already passed (the segment began beyond it) comes at the segment's start. The
// time rises with the boundary (every operation on the way is monotonic), so the edges of a
// segment come in order.
bool QuadratureEncoder::next_edge(std::int64_t n, std::int64_t& next, Picos& at) const {
    const double up = static_cast<double>(n + 1);
    const double down = static_cast<double>(n);
    double fraction;
    if (c1_ >= up) {
        next = n + 1;
        fraction = (up - c0_) / (c1_ - c0_);
    } else if (c1_ < down) {
        next = n - 1;
        fraction = (c0_ - down) / (c0_ - c1_);
    } else {
        return false;
    }
    at = t0_;
    if (fraction > 0.0) {
        const double t = static_cast<double>(t0_) + fraction * static_cast<double>(t1_ - t0_);
        const Picos rounded = ceil_picos(t);
        if (rounded > at) at = rounded;
    }
    return true;
}

void QuadratureEncoder::schedule_next() {
    std::int64_t next = 0;
    Picos at = 0;
    if (!next_edge(count_, next, at)) {
        scheduler_.cancel(edge_event_);
        return;
    }
    next_count_ = next;
    scheduler_.schedule(edge_event_, std::max(at, scheduler_.now()));
}

// The count after every edge due by `t`: a guess from the position, then the edges' own times
// settle it (usually two of them: the guess's edge has come, the next has not).
std::int64_t QuadratureEncoder::count_at(Picos t, double position) const {
    // The segment's last count either way: up, the edge to k needs c1 >= k; down, c1 < k + 1.
    const std::int64_t last = floor_count(c1_);
    // The direction from the segment's end, as next_edge takes it (c1 >= count + 1 just when
    // its floor is above the count, c1 < count just when its floor is below, for the counts of
    // any run); no edge at all ahead.
    bool up;
    if (last > count_) {
        up = true;
    } else if (last < count_) {
        up = false;
    } else {
        return count_;
    }
    const std::int64_t first = up ? count_ + 1 : count_ - 1;
    // By the segment's end every one of its edges has come: each edge's fraction of the way is
    // at most 1 (a rounded difference no larger than the whole over it), so its time at most
    // t1, as long as the times are exact in a double. The motor's grid points ask just then.
    if (t >= t1_ && t1_ <= kExactPicos) return last;
    if (t1_ <= kExactPicos && (up ? c1_ > c0_ : c1_ < c0_)) {
        // Away from a count boundary the position settles it: on a segment heading the way its
        // edges go, the edge to c has come by t just when the exact position at t has passed c,
        // and the position and each edge's time are each within a few roundings of the exact
        // ones (the times converted into counts along the segment). Beyond that margin from
        // every boundary, floor(position) is the count the edges' own times give; within it,
        // they settle it below. (A count a rounding behind its start, on a segment turning back
        // short of the boundary, has its edges' times on the far side: the search settles it.)
        const double span = std::fabs(c1_ - c0_);
        const double margin =
            0x1p-48 * (std::fabs(c0_) + std::fabs(c1_) +
                       span * (static_cast<double>(t1_) / static_cast<double>(t1_ - t0_) + 1.0));
        const std::int64_t k = floor_count(position);
        const double below = position - static_cast<double>(k);
        if (below > margin && 1.0 - below > margin) {
            return up ? std::clamp(k, count_, last) : std::clamp(k, last, count_);
        }
    }
    return search_count(t, position, up, first, last);
}

// count_at near a boundary: the edges' own times from the position's guess on.
std::int64_t QuadratureEncoder::search_count(Picos t, double position, bool up, std::int64_t first,
                                             std::int64_t last) const {
    // Whether the edge that brings the count to c has come by t (moving up it leaves c - 1,
    // down c + 1).
    auto reached = [&](std::int64_t c) {
        std::int64_t nx = 0;
        Picos when = 0;
        next_edge(up ? c - 1 : c + 1, nx, when);
        return when <= t;
    };
    std::int64_t k = floor_count(position);
    if (up) {
        k = std::clamp(k, first, last);
        while (k > first && !reached(k)) --k;
        while (k < last && reached(k + 1)) ++k;
    } else {
        k = std::clamp(k, last, first);
        while (k < first && !reached(k)) ++k;
        while (k > last && reached(k - 1)) --k;
    }
    return k != first || reached(first) ? k : count_;
}

void QuadratureEncoder::advance_to(Picos t) {
    advance_to(t, position_counts(t));
}

void QuadratureEncoder::advance_to(Picos t, double position) {
    const std::int64_t n = count_at(t, position);
    if (n == count_) return;
    const bool up = n > count_;
    // The counts the steps reached: (count_, n] going up, [n, count_) going down.
    const std::int64_t lo = up ? count_ + 1 : n;
    const std::int64_t hi = up ? n : count_ - 1;
    const bool first = !span_.moved();
    span_.low = first ? lo : std::min(span_.low, lo);
    span_.high = first ? hi : std::max(span_.high, hi);
    span_.last_up = up;
    edges_ += static_cast<std::uint64_t>(up ? n - count_ : count_ - n);
    count_ = n;
    span_.count = n;
}

void QuadratureEncoder::reset_span() {
    span_ = EncoderFeed::Span{};
    span_.count = count_;
}

void QuadratureEncoder::set_lazy(bool lazy) {
    if (lazy == lazy_) return;
    if (lazy) {
        scheduler_.cancel(edge_event_);
        lazy_ = true;
        reset_span();
        return;
    }
    advance_to(scheduler_.now());
    lazy_ = false;
    drive();
    schedule_next();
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
