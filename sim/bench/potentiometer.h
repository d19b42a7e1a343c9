#pragma once
// A potentiometer across the analog supply with its wiper on a pad: at position p (0 at the
// ground end, 1 at the supply end) the pad sees p times the supply behind the two track
// sections in parallel, p (1 - p) R, plus the wiper's contact resistance.
#include "soc/pad.h"

namespace sim::bench {

struct PotentiometerParams {
    double supply = 3.3;      // V
    double track = 10'000.0;  // ohm, end to end
    double wiper = 50.0;      // ohm, wiper contact
};

class Potentiometer {
public:
    Potentiometer(Pad& pad, const PotentiometerParams& params, double position);

    // Wiper position 0 .. 1; false (unchanged) outside it.
    bool set_position(double position);
    // The position that gives `volts` open-circuit; false outside 0 .. supply.
    bool set_voltage(double volts);
    bool set_params(const PotentiometerParams& params);

    double position() const { return position_; }
    double volts() const { return position_ * p_.supply; }
    double source_ohms() const;
    const PotentiometerParams& params() const { return p_; }

private:
    void apply();

    Pad& pad_;
    PotentiometerParams p_;
    double position_;
};

}  // namespace sim::bench
