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
#include <cstdint>

#include "soc/pad.h"
#include "soc/scheduler.h"
#include "soc/time.h"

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
    void move_to(double revs, Picos at);

    // The shaft angle now, in revolutions, as the encoder follows it.
    double revolutions() const;
    // The count the outputs show (edges since start, signed: positive turning forward).
    std::int64_t count() const { return count_; }
    std::uint64_t edges() const { return edges_; }

private:
    double position_counts(Picos t) const;  // along the current segment, in counts
    void schedule_next();
    void edge();
    void drive();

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
    Event edge_event_;
};

}  // namespace sim::bench
