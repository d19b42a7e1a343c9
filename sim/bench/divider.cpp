/*
 * Works out the Thevenin source of the supply and two resistors and hands it to the pad at
 * construction and after each accepted change.
 */
#include "bench/divider.h"

#include <cmath>

namespace sim::bench {

// A negative or NaN resistor becomes open here, whereas set_resistor() refuses it.
Divider::Divider(Pad& pad, const DividerParams& params, double resistor)
    : pad_(pad), p_(params), r_(resistor >= 0.0 ? resistor : kOpen) {
    apply();
}

bool Divider::set_resistor(double ohms) {
    if (!(ohms >= 0.0)) return false;
    r_ = ohms;
    apply();
    return true;
}

bool Divider::set_params(const DividerParams& params) {
    // The negated comparisons also refuse NaN; a reference above zero keeps the divisions defined
    // when the resistor is a short.
    if (!(params.supply >= 0.0) || !(params.reference > 0.0) || std::isinf(params.reference)) {
        return false;
    }
    p_ = params;
    apply();
    return true;
}

double Divider::thevenin_volts() const {
    // Infinity over infinity would be NaN. With finite values, 3.3 V through 9950 ohm to a 9950
    // ohm resistor gives 1.65 V behind 4975 ohm.
    if (std::isinf(r_)) return p_.supply;
    return p_.supply * r_ / (p_.reference + r_);
}

double Divider::thevenin_ohms() const {
    if (std::isinf(r_)) return p_.reference;
    return p_.reference * r_ / (p_.reference + r_);
}

void Divider::apply() {
    pad_.set_analog_source(thevenin_volts(), thevenin_ohms());
}

}  // namespace sim::bench
