/*
 * Plays a frame's level pattern onto a wire by hopping from one level change to the next. start()
 * drives bit 0 and schedules step(), which drives each later run of equal bits and reschedules
 * itself until next_ reaches bits_, when done_ is called. retime() moves the anchor that time_of()
 * counts from.
 */
#include "soc/usart_frame_encoder.h"

#include <utility>

namespace sim {

FrameEncoder::FrameEncoder(Scheduler& scheduler, std::string_view event_name,
                           std::function<void(bool)> drive, std::function<void()> done)
    : scheduler_(scheduler),
      drive_(std::move(drive)),
      done_(std::move(done)),
      event_(event_name, [this] { step(); }) {}

void FrameEncoder::start(std::uint32_t levels, unsigned bits, Picos bit_time) {
    busy_ = true;
    levels_ = levels;
    bits_ = bits;
    bit_time_ = bit_time;
    start_ = scheduler_.now();
    anchor_ = start_;
    anchor_bit_ = 0;
    drive_(level(0));
    next_ = next_change(0);
    scheduler_.schedule(event_, time_of(next_));
}

void FrameEncoder::retime(Picos bit_time) {
    if (!busy_ || bit_time == 0 || bit_time == bit_time_) return;
    const Picos now = scheduler_.now();
    const Picos elapsed = now - anchor_;
    const unsigned current = anchor_bit_ + static_cast<unsigned>(elapsed / bit_time_);
    if (current >= bits_) return;  // the last bit time is over; its event is due now
    const Picos into_bit = elapsed % bit_time_;
    // With 1000 ps bits and bit 0 as anchor, 2300 ps elapsed leaves 700 ps of bit 2; at 500 ps per
    // bit that becomes 350, after which bit 3 is the anchor.
    const Picos left = static_cast<Picos>(static_cast<unsigned __int128>(bit_time_ - into_bit) *
                                          bit_time / bit_time_);
    anchor_bit_ = current + 1;
    anchor_ = now + left;
    bit_time_ = bit_time;
    scheduler_.schedule(event_, time_of(next_));
}

void FrameEncoder::abandon() {
    scheduler_.cancel(event_);
    busy_ = false;
}

void FrameEncoder::step() {
    if (next_ >= bits_) {
        // Cleared before done_ so that a frame started by the callback stays marked busy.
        busy_ = false;
        done_();
        return;
    }
    drive_(level(next_));
    next_ = next_change(next_);
    scheduler_.schedule(event_, time_of(next_));
}

unsigned FrameEncoder::next_change(unsigned bit) const {
    unsigned i = bit + 1;
    while (i < bits_ && level(i) == level(bit)) ++i;
    return i;
}

}  // namespace sim
