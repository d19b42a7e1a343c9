#pragma once
// Something the run loop does at given simulated times between its chunks (status lines,
// recording samples, timed bench settings). The loop ends a chunk at the earliest
// next_check() of its tasks, so each task sees the simulated time it asked for exactly; the
// chip runs the same instructions whatever the chunks, so tasks that only look (and do not
// set anything) leave the run as it was.
#include "base/time.h"

namespace sim::host {

class TimedTask {
public:
    virtual ~TimedTask() = default;
    // The next simulated time at which poll() has something to do.
    virtual Picos next_check() const = 0;
    // Called whenever the run has reached next_check() or later.
    virtual void poll(Picos now) = 0;
};

}  // namespace sim::host
