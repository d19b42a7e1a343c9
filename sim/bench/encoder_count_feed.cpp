#include "bench/encoder_count_feed.h"

#include "soc/chip.h"

namespace sim::bench {

EncoderCountFeed::EncoderCountFeed(Chip& chip, Pad& a, Pad& b, QuadratureEncoder& encoder,
                                   MotorStepper& stepper)
    : chip_(chip), a_(a), b_(b), encoder_(encoder), stepper_(stepper) {}

// The pad's pin selects `fn` and is the pin `fn` hears.
bool EncoderCountFeed::routed(const Pad& pad, const PinFunction& fn) const {
    const GpioPin* pin = chip_.carrier(pad);
    if (pin == nullptr || pin->signal() == nullptr) return false;
    const PinSignal& s = *pin->signal();
    return &s.function() == &fn && !s.pins().empty() && s.pins()[0] == pin;
}

bool EncoderCountFeed::begin_lazy(std::int64_t& count) {
    if (!allowed_ || a_.edges_watched() || b_.edges_watched()) return false;
    if (!routed(a_, chip_.tim2().channel(1)) || !routed(b_, chip_.tim2().channel(2))) {
        return false;
    }
    stepper_.set_lazy(true);
    encoder_.set_lazy(true);
    // The motor steps lazily: the PWM edges may now be computed too.
    chip_.tim1().output_feed_changed();
    // A read of a pad's level sees the count as it is then.
    auto sample = [this] {
        stepper_.catch_up();
        if (encoder_.lazy()) encoder_.show_count_now();
    };
    a_.set_sampler(sample);
    b_.set_sampler(sample);
    count = encoder_.count();
    return true;
}

EncoderFeed::Span EncoderCountFeed::span_now() {
    stepper_.catch_up();
    encoder_.advance_to(chip_.scheduler().now());
    return encoder_.span();
}

void EncoderCountFeed::end_lazy() {
    // The motor steps on events from now: so do the PWM edges, first.
    chip_.tim1().outputs_as_events();
    a_.set_sampler({});
    b_.set_sampler({});
    stepper_.catch_up();
    encoder_.set_lazy(false);
    stepper_.set_lazy(false);
}

}  // namespace sim::bench
