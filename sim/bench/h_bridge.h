#pragma once
// An H-bridge of two half-bridges, one per motor terminal, each switching its terminal to the
// supply while its logic input is high and to ground while it is low:
//
//   cw  ccw   mode      terminals
//   1   0     forward   + to the supply, - to ground: clockwise
//   0   1     reverse   + to ground, - to the supply: counter-clockwise
//   1   1     brake     both to the supply: the motor is shorted through the high-side switches
//   0   0     off       both to ground: shorted through the low-side switches
//
// So a PWM on one input with the other low alternates between drive and a shorted armature
// ("slow decay"): the mean terminal voltage is the duty times the supply, whatever the load.
// Bridges that instead switch everything off for 0 0 are had with `coast_when_off`: the motor
// current then freewheels through the body diodes back to the supply until it reaches zero, and
// the terminals float.
//
// The inputs have pull-down resistors (weak drivers on the pads), so a floating input reads low:
// the motor is held shorted until the chip drives its pins. Each switch has an on-resistance and
// each body diode a forward voltage.
#include <functional>

#include "base/time.h"
#include "bench/motor.h"
#include "soc/pad.h"

namespace sim::bench {

struct BridgeParams {
    double supply = 12.0;         // V
    double switch_ohms = 0.15;    // on-resistance of one switch (two are in the motor's path)
    double diode_volts = 0.7;     // forward voltage of one body diode (two in a freewheel path)
    bool coast_when_off = false;  // 0 0 opens every switch instead of shorting the motor
};

class HBridge {
public:
    enum class Mode { Off, Forward, Reverse, Brake };

    HBridge(Pad& cw, Pad& ccw, const BridgeParams& params = {});
    HBridge(const HBridge&) = delete;
    HBridge& operator=(const HBridge&) = delete;

    const BridgeParams& params() const { return p_; }
    void set_params(const BridgeParams& params);

    Mode mode() const { return mode_; }
    // What the motor's terminals see in the current mode.
    const Terminals& terminals() const { return terminals_[static_cast<int>(mode_)]; }

    // Called after every change of mode, with the mode it had until then and when it changed
    // (now, unless the inputs are computed).
    void on_change(std::function<void(Mode before, Picos at)> fn) { listener_ = std::move(fn); }

    // The inputs' levels given by their model at `at` (not before the last change, at most now)
    // instead of taken from the pads, while `computed` (the pads are not driven meanwhile).
    void set_computed(bool computed) { computed_ = computed; }
    void set_input(bool cw_input, bool level, Picos at);

    const Pad& cw_pad() const { return cw_; }
    const Pad& ccw_pad() const { return ccw_; }

private:
    void inputs_changed(Picos at);
    Terminals terminals_in(Mode mode) const;

    Pad& cw_;
    Pad& ccw_;
    BridgeParams p_;
    Mode mode_ = Mode::Off;
    Terminals terminals_[4];  // by mode, worked out when the parameters change
    bool cw_in_ = false;
    bool ccw_in_ = false;
    bool computed_ = false;
    std::function<void(Mode, Picos)> listener_;
};

const char* to_string(HBridge::Mode mode);

}  // namespace sim::bench
