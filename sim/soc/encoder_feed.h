#pragma once
// A bench encoder that a timer in encoder mode may read instead of counting its edges.
//
// Counting every edge as an event is what a timer must do while something notices the edges:
// an interrupt or a capture on them, a flag the counter sets on the way, a trace of the pads.
// When nothing does, the count the timer would show is a function of the shaft's angle, and
// the timer asks the feed for it when CNT is read; the feed stops scheduling edges meanwhile.
// The feed answers as per-edge counting would have (the same count at every picosecond), so
// the firmware cannot tell the two apart; docs/simulator.md (Timers) says when each applies.
#include <cstdint>

namespace sim {

class EncoderFeed {
public:
    // Where the count has been since the last begin_lazy: the count now and the lowest and
    // highest counts a step reached (low > high while no step happened), and whether the last
    // step went up.
    struct Span {
        std::int64_t count = 0;
        std::int64_t low = 1;
        std::int64_t high = 0;
        bool last_up = true;
        bool moved() const { return low <= high; }
    };

    virtual ~EncoderFeed() = default;

    // Stops the per-edge events, if nothing else needs them (the pads traced, the timer's
    // inputs not routed to the encoder's pads, the bench told to keep them), and gives the
    // count now. false: the edges stay events.
    virtual bool begin_lazy(std::int64_t& count) = 0;
    // The span since begin_lazy, brought to the current time.
    virtual Span span_now() = 0;
    // Edges are events again from now on, and the pads show the count now.
    virtual void end_lazy() = 0;
};

}  // namespace sim
