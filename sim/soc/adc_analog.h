#pragma once
// The converter's analog front end: the sampling capacitor charging through the source and the
// sampling switch, and the quantiser. Pure functions, so the numbers can be checked on their
// own.
//
// The model assumes a 5 pF sampling capacitor behind a 1 kohm switch and VREF+ = VDDA = 3.3 V.
// The capacitor starts every sampling phase discharged (0 V): the bit trials of the previous
// conversion leave no useful charge on it, so a sampling time that is too short for the source
// reads low, never "lucky" from an earlier conversion.
#include <algorithm>
#include <cmath>

namespace sim::adc_analog {

inline constexpr double kVref = 3.3;
inline constexpr double kSampleCapacitance = 5e-12;  // farad
inline constexpr double kSwitchResistance = 1000.0;  // ohm
inline constexpr double kStartVolts = 0.0;           // on the capacitor when sampling begins

// A source that does not drive the pin (negative or infinite impedance) leaves the capacitor
// where it was.
inline bool drives(double source_ohms) {
    return source_ohms >= 0.0 && std::isfinite(source_ohms);
}

// The RC time constant of the sampling path from a source of `source_ohms`.
inline double time_constant(double source_ohms) {
    return (source_ohms + kSwitchResistance) * kSampleCapacitance;
}

// The capacitor's voltage after `seconds` of sampling `volts` through `source_ohms`.
inline double settle(double volts, double source_ohms, double seconds) {
    if (!drives(source_ohms)) return kStartVolts;
    return volts + (kStartVolts - volts) * std::exp(-seconds / time_constant(source_ohms));
}

// The sampling time the capacitor needs to come within half an LSB of a full-scale step at
// `bits` resolution: tau * ln(2^(bits + 1)).
inline double settling_time(double source_ohms, unsigned bits) {
    return time_constant(source_ohms) * static_cast<double>(bits + 1) * std::log(2.0);
}

// The code of `volts` at `bits` resolution: the nearest step of VREF+ / 2^bits, clamped to the
// converter's range.
inline unsigned quantise(double volts, unsigned bits) {
    const double steps = static_cast<double>(1u << bits);
    const double code = std::nearbyint(volts / kVref * steps);
    if (!(code > 0.0)) return 0;  // also a NaN input
    return static_cast<unsigned>(std::clamp(code, 0.0, steps - 1.0));
}

}  // namespace sim::adc_analog
