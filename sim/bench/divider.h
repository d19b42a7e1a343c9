#pragma once
// A resistor divider on an analog pad: the supply through a reference resistor to the pad, and
// the resistor under test from the pad to ground. The converter sees it as its Thevenin
// equivalent: V = supply R / (Rref + R) behind Rref R / (Rref + R). The resistor under test may
// be changed at any time, to a short (0) or open (infinity) as well.
#include <limits>

#include "soc/pad.h"

namespace sim::bench {

struct DividerParams {
    double supply = 3.3;        // V, the analog supply
    double reference = 9950.0;  // ohm, supply to pad
};

class Divider {
public:
    static constexpr double kOpen = std::numeric_limits<double>::infinity();

    Divider(Pad& pad, const DividerParams& params, double resistor);

    // The resistor under test in ohms (0: short, kOpen: open); false for a negative or NaN value.
    bool set_resistor(double ohms);
    double resistor() const { return r_; }
    bool set_params(const DividerParams& params);
    const DividerParams& params() const { return p_; }

    double thevenin_volts() const;
    double thevenin_ohms() const;

private:
    void apply();

    Pad& pad_;
    DividerParams p_;
    double r_;
};

}  // namespace sim::bench
