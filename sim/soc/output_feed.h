#pragma once
// A bench model that takes a timer's output levels as computed edges instead of pad changes.
//
// Every PWM edge as a pad change is an event, which is what a timer must do while something
// notices its pads: a GPIO read, a trace, anything but the model the outputs drive. When nothing
// else does, the levels follow from the counter's run and the compare values alone, so the
// timer hands the model the edges (each at its own time) when the model asks for the time up to
// now, or when a register access needs the timer's state; the pads are driven only when read.
#include "base/time.h"

namespace sim {

class OutputFeed {
public:
    virtual ~OutputFeed() = default;

    // Whether channel `c` (0 to 3) drives one of the model's pads.
    virtual bool takes(int c) const = 0;
    // Stops taking the channels' levels from the pads, if nothing else observes them (a trace,
    // the model told to keep the edges); false: the pads stay the way.
    virtual bool begin_computed() = 0;
    // Channel `c`'s pad shows `level` from `at` on (at most now, never before an earlier edge).
    virtual void edge(int c, bool level, Picos at) = 0;
    // The levels come from the pads again from now on (the timer drives them first).
    virtual void end_computed() = 0;
};

}  // namespace sim
