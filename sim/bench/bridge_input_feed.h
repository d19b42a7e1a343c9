#pragma once
// The motor controller's two PWM outputs as a timer's output feed (soc/output_feed.h): while the
// timer computes them, its PWM edges are not events; the H-bridge, the motor and the probes
// on the two pads take each edge at its own time when the motor's state up to now is asked for
// (a read of the encoder's count, the bench's readings) or a register access of the timer
// needs it.
//
// The edges stay pad changes while anything else can see them: a VCD trace of either pad, the
// encoder's edges as events (the motor then steps on events too), the pads not routed to the
// timer's channels, or the bench told to keep them (`pwm.edges always`). A read of either pad's
// level (IDR) drives the pads to their levels first.
#include "bench/h_bridge.h"
#include "bench/motor_stepper.h"
#include "bench/pwm_probe.h"
#include "soc/output_feed.h"

namespace sim {
class Chip;
class Pad;
class PinFunction;
}  // namespace sim

namespace sim::bench {

class BridgeInputFeed : public OutputFeed {
public:
    // The bridge's clockwise input on pad `cw` (TIM1's channel 3), its counter-clockwise one on
    // `ccw` (channel 2), each with its probe (looked up on the chip each time: a system reset
    // builds the timer anew).
    BridgeInputFeed(Chip& chip, Pad& cw, Pad& ccw, HBridge& bridge, MotorStepper& stepper,
                    PwmProbe& cw_probe, PwmProbe& ccw_probe);
    BridgeInputFeed(const BridgeInputFeed&) = delete;
    BridgeInputFeed& operator=(const BridgeInputFeed&) = delete;

    // false: every edge is a pad change, whatever observes it (for comparisons and traces).
    void set_allowed(bool allowed) { allowed_ = allowed; }
    bool allowed() const { return allowed_; }

    bool takes(int c) const override;
    bool begin_computed() override;
    void edge(int c, bool level, Picos at) override;
    void end_computed() override;

private:
    bool routed(const Pad& pad, const PinFunction& fn) const;
    void set_computed(bool computed);

    Chip& chip_;
    Pad& cw_;
    Pad& ccw_;
    HBridge& bridge_;
    MotorStepper& stepper_;
    PwmProbe& cw_probe_;
    PwmProbe& ccw_probe_;
    bool allowed_ = true;
};

}  // namespace sim::bench
