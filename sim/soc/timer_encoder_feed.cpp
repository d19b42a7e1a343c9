// A timer in encoder mode counting from a bench encoder's feed (encoder_feed.h) instead of
// one event per edge, while nothing the firmware can see depends on the edges themselves.
#include "soc/timer.h"

namespace sim {

using namespace tim;

namespace {

// x mod m in [0, m).
std::int64_t floor_mod(std::int64_t x, std::int64_t m) {
    const std::int64_t r = x % m;
    return r < 0 ? r + m : r;
}

// Whether [lo, hi] holds a k with k = r (mod m).
bool holds_residue(std::int64_t lo, std::int64_t hi, std::int64_t r, std::int64_t m) {
    if (lo > hi) return false;
    if (hi - lo + 1 >= m) return true;
    return lo + floor_mod(r - lo, m) <= hi;
}

}  // namespace

void Timer::attach_encoder_feed(EncoderFeed* feed) {
    leave_feed();
    feed_ = feed;
    if (feed_ != nullptr) consider_feed();
}

void Timer::encoder_feed_changed() {
    leave_feed();
    if (feed_ != nullptr) consider_feed();
}

// Encoder mode 3 with every edge counted (no prescaler, no filter), the full range, and
// nothing that acts at a step: no interrupt or DMA request, no capture, no output, no match
// mode whose level depends on the steps' history, no trigger output from the counter. The
// flags a step sets (update, compare match) are worked out when the feed is left.
bool Timer::feed_allowed() const {
    if (feed_ == nullptr || advanced_ || !cen() || !gate_on_ || kernel_ps_ == 0) return false;
    if (sms() != 3 || psc_ != 0 || psc_active_ != 0 || enc_psc_count_ != 0) return false;
    if (arr_ != max_ || arr_active_ != max_ || (cr1_ & kUifremap) != 0) return false;
    if (dier_ != 0 || mms() > 1) return false;
    for (int c = 0; c < 4; ++c) {
        if (cce(c)) return false;
        if (output(c)) {
            const unsigned m = ocm(c);
            if (m >= 1 && m <= 3) return false;  // active, inactive or toggle on match
        }
    }
    for (int ti = 0; ti < 2; ++ti) {
        // The bits filter_delay reads, whatever the channel's direction.
        if (((ccmr_byte(ti) >> kIcfPos) & 0xFu) != 0) return false;
        if (!input_settled(ti)) return false;
    }
    return true;
}

void Timer::consider_feed() {
    if (lazy_ || !feed_allowed()) return;
    std::int64_t count = 0;
    if (!feed_->begin_lazy(count)) return;
    lazy_ = true;
    InputReactions::changed();
    refresh_pin_paths();
    feed_base_cnt_ = cnt_;
    feed_base_count_ = count;
    // One inverted input turns the direction round.
    feed_reversed_ = ccp(0) != ccp(1);
}

void Timer::leave_feed() {
    if (!lazy_) return;
    const EncoderFeed::Span span = feed_->span_now();
    if (span.moved()) {
        // What the steps would have left: compare-match flags, an update at a wrap, the
        // direction of the last step.
        for (int c = 0; c < 4; ++c) {
            if (output(c) && feed_reached(span, ccr_active(c))) sr_ |= kCc1if << c;
        }
        if (feed_wrapped(span) && (cr1_ & kUdis) == 0) update_event(true);
        down_ = span.last_up == feed_reversed_;
    }
    cnt_ = feed_value(span.count);
    // The pads now show the count; their changes reach on_pin while lazy_ still holds, which
    // only takes their levels.
    feed_->end_lazy();
    lazy_ = false;
    InputReactions::changed();
    refresh_pin_paths();
    for (int c = 0; c < 4; ++c) refresh_ref(c);
    update_irq();
}

std::uint32_t Timer::feed_value(std::int64_t count) const {
    std::int64_t delta = count - feed_base_count_;
    if (feed_reversed_) delta = -delta;
    return (feed_base_cnt_ + static_cast<std::uint32_t>(delta)) & max_;
}

// Whether a step reached the counter value `value`.
bool Timer::feed_reached(const EncoderFeed::Span& span, std::uint32_t value) const {
    const std::int64_t m = std::int64_t{max_} + 1;
    const std::int64_t d = (value - feed_base_cnt_) & max_;
    return holds_residue(span.low, span.high, feed_base_count_ + (feed_reversed_ ? -d : d), m);
}

// Whether a step went between the counter's top and 0. The counts visited form an interval
// (the path begins at the base count); a wrap is a step between two neighbours of it.
bool Timer::feed_wrapped(const EncoderFeed::Span& span) const {
    const std::int64_t m = std::int64_t{max_} + 1;
    const std::int64_t lo = std::min(span.low, feed_base_count_);
    const std::int64_t hi = std::max(span.high, feed_base_count_);
    // The lower count k of the pair: counter max at k counting forward, 0 at k reversed.
    const std::int64_t k = feed_reversed_ ? feed_base_count_ + feed_base_cnt_
                                          : feed_base_count_ + (max_ - feed_base_cnt_);
    return holds_residue(lo, hi - 1, k, m);
}

}  // namespace sim
