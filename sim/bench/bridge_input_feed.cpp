/*
 * Carries TIM1's computed PWM edges to the H-bridge and the two probes without pad changes.
 * takes() tells whether a channel is routed to its pad, begin_computed() switches the receivers
 * over or declines, edge() then delivers each edge with its time, and end_computed() switches
 * back.
 */
#include "bench/bridge_input_feed.h"

#include "soc/chip.h"

namespace sim::bench {

namespace {
// These indices count from zero while channel() counts from one, hence the + 1 in takes().
constexpr int kCcwChannel = 1;  // TIM1_CH2
constexpr int kCwChannel = 2;   // TIM1_CH3
}  // namespace

BridgeInputFeed::BridgeInputFeed(Chip& chip, Pad& cw, Pad& ccw, HBridge& bridge,
                                 MotorStepper& stepper, PwmProbe& cw_probe, PwmProbe& ccw_probe)
    : chip_(chip),
      cw_(cw),
      ccw_(ccw),
      bridge_(bridge),
      stepper_(stepper),
      cw_probe_(cw_probe),
      ccw_probe_(ccw_probe) {}

// The pad's pin selects `fn` and is the pin `fn` hears.
bool BridgeInputFeed::routed(const Pad& pad, const PinFunction& fn) const {
    const GpioPin* pin = chip_.carrier(pad);
    if (pin == nullptr || pin->signal() == nullptr) return false;
    const PinSignal& s = *pin->signal();
    // Requiring exactly one pin also refuses a signal that a second pin carries.
    return &s.function() == &fn && !s.pins().empty() && s.pins()[0] == pin && s.pins().size() == 1;
}

bool BridgeInputFeed::takes(int c) const {
    if (c == kCwChannel) return routed(cw_, chip_.tim1().channel(kCwChannel + 1));
    if (c == kCcwChannel) return routed(ccw_, chip_.tim1().channel(kCcwChannel + 1));
    return false;
}

bool BridgeInputFeed::begin_computed() {
    // The conditions are tested before anything is changed, so a false return leaves the samplers
    // and receivers as they were.
    if (!allowed_ || !stepper_.lazy() || cw_.edges_watched() || ccw_.edges_watched()) return false;
    set_computed(true);
    // A read of a pad's level sees the level of then.
    auto sample = [this] { chip_.tim1().show_outputs_now(); };
    cw_.set_sampler(sample);
    ccw_.set_sampler(sample);
    return true;
}

void BridgeInputFeed::edge(int c, bool level, Picos at) {
    const bool cw = c == kCwChannel;
    bridge_.set_input(cw, level, at);
    (cw ? cw_probe_ : ccw_probe_).edge(level, at);
}

void BridgeInputFeed::end_computed() {
    cw_.set_sampler({});
    ccw_.set_sampler({});
    set_computed(false);
}

void BridgeInputFeed::set_computed(bool computed) {
    bridge_.set_computed(computed);
    cw_probe_.set_computed(computed);
    ccw_probe_.set_computed(computed);
}

}  // namespace sim::bench
