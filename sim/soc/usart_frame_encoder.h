#pragma once
// Puts one frame on a wire as level changes in time: one scheduled event per change of level,
// not per bit, so a run of equal bits (an idle frame, 0x00, 0xFF) costs a single event.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/scheduler.h"
#include "base/time.h"

namespace sim {

class FrameEncoder {
public:
    // `drive` sets the wire's level; `done` runs when the last bit time of a frame has passed
    // and may start the next frame at once.
    FrameEncoder(Scheduler& scheduler, std::string_view event_name, std::function<void(bool)> drive,
                 std::function<void()> done);

    // Starts a frame now: bit i of `levels` is the level of bit time i, `bits` bit times of
    // `bit_time` each. The first level is driven at once.
    void start(std::uint32_t levels, unsigned bits, Picos bit_time);
    // The bit rate changed (the kernel clock did): the bit under way keeps the share of its
    // clocks still to come, counted at the new rate, and the later bits take `bit_time`.
    void retime(Picos bit_time);
    // Stops in the middle of a frame; the wire keeps its last level (the caller decides).
    void abandon();

    bool busy() const { return busy_; }
    Picos bit_time() const { return bit_time_; }
    Picos frame_start() const { return start_; }
    Picos frame_end() const { return time_of(bits_); }

private:
    void step();
    bool level(unsigned bit) const { return ((levels_ >> bit) & 1u) != 0; }
    // The first bit after `bit` whose level differs from it, or bits_.
    unsigned next_change(unsigned bit) const;
    // When bit time `bit` (at or after anchor_bit_) begins.
    Picos time_of(unsigned bit) const { return anchor_ + (bit - anchor_bit_) * bit_time_; }

    Scheduler& scheduler_;
    std::function<void(bool)> drive_;
    std::function<void()> done_;
    Event event_;
    bool busy_ = false;
    std::uint32_t levels_ = 0;
    unsigned bits_ = 0;
    unsigned next_ = 0;  // the bit time that begins when the event fires
    Picos bit_time_ = 0;
    Picos start_ = 0;
    // Bit anchor_bit_ begins at anchor_; later bits follow at bit_time_ (moved by retime).
    unsigned anchor_bit_ = 0;
    Picos anchor_ = 0;
};

}  // namespace sim
