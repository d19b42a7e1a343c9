#pragma once
// The quadrature encoder as a timer's feed (soc/encoder_feed.h): while the timer counts from
// it, neither the encoder's edges nor the motor's sub-steps are events; the count comes from
// the shaft's angle when the timer's CNT is read.
//
// The edges stay events while anything else can see them: a VCD trace of either pad, the pads
// not routed to the timer's channels 1 and 2 (then the timer does not count them anyway), or
// the bench told to keep them (`encoder.edges always`). A read of either pad's level (IDR, the
// converter) brings the pads up to date first.
#include "bench/motor_stepper.h"
#include "bench/quadrature_encoder.h"
#include "soc/encoder_feed.h"

namespace sim {
class Chip;
class Pad;
class PinFunction;
}  // namespace sim

namespace sim::bench {

class EncoderCountFeed : public EncoderFeed {
public:
    // The encoder's outputs on pads `a` and `b`, expected on TIM2's channels 1 and 2 (looked up
    // on the chip each time: a system reset builds the timer anew).
    EncoderCountFeed(Chip& chip, Pad& a, Pad& b, QuadratureEncoder& encoder, MotorStepper& stepper);
    EncoderCountFeed(const EncoderCountFeed&) = delete;
    EncoderCountFeed& operator=(const EncoderCountFeed&) = delete;

    // false: every edge is an event, whatever observes it (for comparisons and for a trace).
    void set_allowed(bool allowed) { allowed_ = allowed; }
    bool allowed() const { return allowed_; }

    bool begin_lazy(std::int64_t& count) override;
    Span span_now() override;
    void end_lazy() override;

private:
    bool routed(const Pad& pad, const PinFunction& fn) const;

    Chip& chip_;
    Pad& a_;
    Pad& b_;
    QuadratureEncoder& encoder_;
    MotorStepper& stepper_;
    bool allowed_ = true;
};

}  // namespace sim::bench
