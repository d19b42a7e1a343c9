/*
 * Turns two input levels into one of four bridge modes and tells a listener when the mode changes.
 * Levels come from pad callbacks, or from set_input() while the inputs are computed, and both
 * paths meet in inputs_changed(). The electrical view of each mode is worked out in advance by
 * set_params().
 */
#include "bench/h_bridge.h"

namespace sim::bench {

HBridge::HBridge(Pad& cw, Pad& ccw, const BridgeParams& params) : cw_(cw), ccw_(ccw) {
    set_params(params);
    cw_.add_driver(Strength::Weak).drive(false);
    ccw_.add_driver(Strength::Weak).drive(false);
    auto from_pads = [this](const Pad& changed) {
        // Edges then arrive through set_input() with their own times; taking the pads as well
        // would apply an edge twice.
        if (computed_) return;
        cw_in_ = cw_.level();
        ccw_in_ = ccw_.level();
        inputs_changed(changed.last_change());  // now
    };
    cw_.on_change(from_pads);
    ccw_.on_change(from_pads);
    cw_in_ = cw_.level();
    ccw_in_ = ccw_.level();
    inputs_changed(0);  // no listener yet
}

void HBridge::set_input(bool cw_input, bool level, Picos at) {
    (cw_input ? cw_in_ : ccw_in_) = level;
    inputs_changed(at);
}

void HBridge::inputs_changed(Picos at) {
    const bool cw = cw_in_;
    const bool ccw = ccw_in_;
    const Mode mode = cw ? (ccw ? Mode::Brake : Mode::Forward) : (ccw ? Mode::Reverse : Mode::Off);
    if (mode == mode_) return;
    const Mode before = mode_;
    mode_ = mode;
    // mode_ already holds the new mode when the listener runs, so the old one is passed along.
    if (listener_) listener_(before, at);
}

void HBridge::set_params(const BridgeParams& params) {
    p_ = params;
    for (Mode m : {Mode::Off, Mode::Forward, Mode::Reverse, Mode::Brake}) {
        terminals_[static_cast<int>(m)] = terminals_in(m);
    }
}

Terminals HBridge::terminals_in(Mode mode) const {
    // Current passes two switches in series: 0.1 ohm each gives 0.2 ohm.
    const double path_ohms = 2.0 * p_.switch_ohms;
    switch (mode) {
        case Mode::Forward: return {Terminals::Kind::Source, p_.supply, path_ohms, 0.0};
        case Mode::Reverse: return {Terminals::Kind::Source, -p_.supply, path_ohms, 0.0};
        case Mode::Brake: break;
        case Mode::Off:
            if (p_.coast_when_off) {
                // With a 12 V supply and 0.7 V diodes the last value is 13.4 V.
                return {Terminals::Kind::Open, 0.0, 0.0, p_.supply + 2.0 * p_.diode_volts};
            }
            // Without coasting, Off shares Brake's result: zero volts behind the two switches.
            break;
    }
    return {Terminals::Kind::Source, 0.0, path_ohms, 0.0};
}

const char* to_string(HBridge::Mode mode) {
    switch (mode) {
        case HBridge::Mode::Off: return "off";
        case HBridge::Mode::Forward: return "forward";
        case HBridge::Mode::Reverse: return "reverse";
        case HBridge::Mode::Brake: return "brake";
    }
    return "?";
}

}  // namespace sim::bench
