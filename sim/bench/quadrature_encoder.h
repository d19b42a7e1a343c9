#pragma once
// An incremental quadrature encoder on a shaft: two push-pull outputs A and B, a quarter cycle
// apart, so that every edge of either is one count. Turning in the positive direction (the
// motor's clockwise) A leads B:
//
//   count mod 4:  0   1   2   3
//   A             0   1   1   0
//   B             0   0   1   1
//
// which a timer in quadrature mode counts up. The shaft's motion is given as straight segments
// in time (the motor stepper says where the shaft will be at the end of its next sub-step); each
// edge is scheduled at the exact picosecond at which the segment crosses the count, one event
// per edge, with no allocation on the way.
//
// Lazily (set_lazy), no edge is an event: the count at a time is worked out from the segment
// when asked, by the same arithmetic that schedules the edges, so it is the count the edges
// would have shown at that picosecond; the pads show it when they are sampled or when the
// edges become events again.
#include <cstdint>

#include "soc/encoder_feed.h"

#include "base/scheduler.h"
#include "base/time.h"
#include "soc/pad.h"

namespace sim::bench {

class QuadratureEncoder {
public:
    QuadratureEncoder(Scheduler& scheduler, Pad& a, Pad& b, double counts_per_rev);
    QuadratureEncoder(const QuadratureEncoder&) = delete;
    QuadratureEncoder& operator=(const QuadratureEncoder&) = delete;

    double counts_per_rev() const { return cpr_; }

    // The shaft moves in a straight line from where it is now to `revs` revolutions at `at`
    // (after now) and rests there unless another segment follows. A segment replaces the rest
    // of the previous one, starting from the position that one had reached.
    void move_to(double revs, Picos at) { move_to(revs, at, scheduler_.now()); }
    // The same from `from` (not before now's last segment change; lazily, not after now): the
    // motor stepper, catching up, gives the segments of the sub-steps that have passed.
    void move_to(double revs, Picos at, Picos from);

    // No event per edge while lazy; events again (from the count now) when not.
    void set_lazy(bool lazy);
    bool lazy() const { return lazy_; }
    // Lazily: the count at `t` (not before the segment's start), and since reset_span() where
    // it has been (encoder_feed.h).
    void advance_to(Picos t);
    const EncoderFeed::Span& span() const { return span_; }
    void reset_span();
    // Lazily: the pads show the count now (for a read of their levels).
    void show_count_now() {
        advance_to(scheduler_.now());
        drive();
    }

    // The shaft angle now, in revolutions, as the encoder follows it.
    double revolutions() const;
    // The count the outputs show (edges since start, signed: positive turning forward), and
    // the edges so far; lazily, as the edges would have left them now.
    std::int64_t count() const { return lazy_ ? count_at(scheduler_.now()) : count_; }
    std::uint64_t edges() const;

private:
    double position_counts(Picos t) const;  // along the current segment, in counts
    void schedule_next();
    void edge();
    void drive();
    // The next edge from count `n`: the count it shows and when; false when the segment ends
    // before it.
    bool next_edge(std::int64_t n, std::int64_t& next, Picos& at) const;
    std::int64_t count_at(Picos t) const { return count_at(t, position_counts(t)); }
    // count_at and advance_to with position_counts(t) already worked out (a new segment starts
    // there).
    std::int64_t count_at(Picos t, double position) const;
    [[gnu::noinline]] std::int64_t search_count(Picos t, double position, bool up,
                                                std::int64_t first, std::int64_t last) const;
    void advance_to(Picos t, double position);

    Scheduler& scheduler_;
    Pad::Driver& a_;
    Pad::Driver& b_;
    double cpr_;
    // The segment, in counts against time in picoseconds.
    Picos t0_ = 0;
    Picos t1_ = 0;
    double c0_ = 0.0;
    double c1_ = 0.0;
    std::int64_t count_ = 0;
    std::int64_t next_count_ = 0;  // the count the pending edge will show
    std::uint64_t edges_ = 0;
    bool lazy_ = false;
    EncoderFeed::Span span_;
    Event edge_event_;
};

}  // namespace sim::bench
