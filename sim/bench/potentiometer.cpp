/*
 * Presents a potentiometer to a pad as a voltage behind a source resistance. Each accepted change
 * of position or parameters ends in apply(), which hands both figures to the pad; a refused one
 * leaves the state as it was.
 */
#include "bench/potentiometer.h"

#include <cmath>

namespace sim::bench {

Potentiometer::Potentiometer(Pad& pad, const PotentiometerParams& params, double position)
    : pad_(pad), p_(params), position_(position >= 0.0 && position <= 1.0 ? position : 0.5) {
    apply();
}

bool Potentiometer::set_position(double position) {
    if (!(position >= 0.0 && position <= 1.0)) return false;
    position_ = position;
    apply();
    return true;
}

bool Potentiometer::set_voltage(double volts) {
    // The division below needs a positive supply. At 3.3 V, 1.65 V gives position 0.5.
    if (!(p_.supply > 0.0) || !(volts >= 0.0 && volts <= p_.supply)) return false;
    return set_position(volts / p_.supply);
}

bool Potentiometer::set_params(const PotentiometerParams& params) {
    // Negated comparisons refuse NaN as well as negative values.
    if (!(params.supply >= 0.0) || !(params.track >= 0.0) || !(params.wiper >= 0.0) ||
        std::isinf(params.track) || std::isinf(params.wiper)) {
        return false;
    }
    p_ = params;
    apply();
    return true;
}

double Potentiometer::source_ohms() const {
    // With the default parameters, position 0.5 gives 2500 + 50 = 2550 ohm; at either end only the
    // wiper's 50 ohm remains.
    return position_ * (1.0 - position_) * p_.track + p_.wiper;
}

void Potentiometer::apply() {
    pad_.set_analog_source(volts(), source_ohms());
}

}  // namespace sim::bench
