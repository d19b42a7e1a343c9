#pragma once
// A probe on a pad that measures a rectangular signal from its edges, as a frequency counter and
// a logic analyser would: the period from one rising edge to the next, the high time within it,
// the duty cycle, and the number and width of the pulses. Times are exact (each edge's
// picosecond); the readings describe the last complete period.
//
// A line that has stopped toggling (no edge for more than `stale_periods` of its last period,
// or one that never toggled) reads as a constant level: frequency 0, duty 0 or 100 % by level.
#include <cstdint>

#include "base/scheduler.h"
#include "base/time.h"
#include "soc/pad.h"

namespace sim::bench {

class PwmProbe {
public:
    PwmProbe(const Scheduler& scheduler, Pad& pad, double stale_periods = 3.0);
    PwmProbe(const PwmProbe&) = delete;
    PwmProbe& operator=(const PwmProbe&) = delete;

    // The last complete period, its high time and their ratio; 0 when the line is constant.
    Picos period() const;
    Picos high_time() const;
    double frequency() const;  // Hz
    double duty() const;       // 0 .. 1; the level (0 or 1) while the line is constant

    bool level() const { return level_; }
    // Complete high pulses (a rising edge followed by a falling one) and the last one's width.
    std::uint64_t pulses() const { return pulses_; }
    Picos last_pulse_width() const { return last_width_; }
    std::uint64_t rising_edges() const { return rising_; }
    Picos last_edge() const { return last_edge_; }

    // Forgets the measurements, as after connecting the probe anew.
    void clear();

    // The pad's level given by its model at `at` (not before the last edge, at most now)
    // instead of taken from the pad, while `computed` (the pad is not driven meanwhile).
    void set_computed(bool computed) { computed_ = computed; }
    void edge(bool level, Picos at) { changed(level, at); }

private:
    void changed(bool level, Picos at);
    bool stale() const;

    const Scheduler& scheduler_;
    Pad& pad_;
    double stale_periods_;
    bool level_;
    bool computed_ = false;
    bool have_rise_ = false;
    Picos last_rise_ = 0;
    Picos last_edge_ = 0;
    Picos period_ = 0;        // rising to rising
    Picos high_ = 0;          // high time of that period
    Picos pending_high_ = 0;  // high time since last_rise_, once it fell
    bool fell_since_rise_ = false;
    std::uint64_t pulses_ = 0;
    std::uint64_t rising_ = 0;
    Picos last_width_ = 0;
};

}  // namespace sim::bench
