#pragma once
// A signal source on a pad: a square wave of settable frequency, duty cycle and initial level,
// as a function generator gives; or a wire from another pad (a loop-back of the chip's own
// output); or nothing (the output released). A push-pull output: it drives the pad strongly.
//
// The wave starts when it is set, with its initial level, and each edge lies at its exact
// position from that start (cycle k begins k periods after it, rounded to the picosecond once),
// so long runs do not drift. One scheduled event per edge, a quiet one (Event::set_quiet) for
// as long as the pad's listeners act only some time after a change: code that merely waits
// need not stop at the edge, only where its effects (a filtered input's end) come.
#include <cstdint>

#include "base/scheduler.h"
#include "base/time.h"
#include "soc/pad.h"

namespace sim::bench {

class SignalSource {
public:
    enum class Mode { Off, Square, LoopBack };

    // `out` is the pad driven; `loop_from` the pad the loop-back follows.
    SignalSource(Scheduler& scheduler, Pad& out, Pad& loop_from);
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    // A square wave from now: `hz` > 0, `duty` the high fraction (0 and 1 give a constant level,
    // as does a frequency of 0, which holds the initial level).
    void square(double hz, double duty, bool initial_high);
    // Follows `loop_from` edge for edge (released while that pad floats).
    void loop_back();
    void off();

    Mode mode() const { return mode_; }
    double frequency() const { return hz_; }
    double duty() const { return duty_; }
    bool initial_high() const { return initial_high_; }
    std::uint64_t edges() const { return edges_; }

private:
    Picos edge_time(std::uint64_t n) const;  // of the n-th edge after the start
    void edge();
    void follow(const Pad& from);

    Scheduler& scheduler_;
    Pad& out_;
    Pad::Driver& driver_;
    Pad& loop_from_;
    Mode mode_ = Mode::Off;
    double hz_ = 0.0;
    double duty_ = 0.5;
    bool initial_high_ = false;
    Picos start_ = 0;
    double period_ps_ = 0.0;
    double first_phase_ = 0.5;  // of a cycle: the initial level's part (edge_time)
    std::uint64_t next_edge_ = 0;
    std::uint64_t edges_ = 0;
    Event edge_event_;
};

}  // namespace sim::bench
