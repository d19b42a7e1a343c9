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
    drive_(level(0));
    next_ = next_change(0);
    scheduler_.schedule(event_, start_ + next_ * bit_time_);
}

void FrameEncoder::abandon() {
    scheduler_.cancel(event_);
    busy_ = false;
}

void FrameEncoder::step() {
    if (next_ >= bits_) {
        busy_ = false;
        done_();
        return;
    }
    drive_(level(next_));
    next_ = next_change(next_);
    scheduler_.schedule(event_, start_ + next_ * bit_time_);
}

unsigned FrameEncoder::next_change(unsigned bit) const {
    unsigned i = bit + 1;
    while (i < bits_ && level(i) == level(bit)) ++i;
    return i;
}

}  // namespace sim
