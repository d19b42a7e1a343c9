/*
 * Puts a resistive divider on PA1 and a serial peer on PA12 and PA11, and lets the divider be
 * changed by text settings while the simulation runs. A setting passes through the table to a
 * lambda that updates the divider, and status() reads its values back from that same divider.
 */
#include "bench/ohmtrack_bench.h"

#include <cmath>

#include "soc/chip.h"

namespace sim::bench {

namespace {
std::string ohms_text(double r) {
    // Infinity stands for an open circuit and prints as the word the setting's help offers for
    // input.
    return std::isinf(r) ? "open" : format_number(r, 9);
}
}  // namespace

OhmtrackBench::OhmtrackBench(Chip& chip)
    : divider_(chip.pad("PA1"), DividerParams{}, kDefaultResistor),
      peer_(chip.scheduler(), chip.pad("PA12"), chip.pad("PA11")) {
    table_.add("r", "resistor under test, ohm (k and M suffixes, \"short\", \"open\")",
               ohms_text(divider_.resistor()), [this](std::string_view v, std::string& error) {
                   double ohms = 0.0;
                   if (!parse_ohms(v, ohms)) {
                       error = "r: \"" + std::string(v) + "\" is not a resistance";
                       return false;
                   }
                   return divider_.set_resistor(ohms);
               });
    table_.add_number("divider.supply", "analog supply of the divider, V", divider_.params().supply,
                      0.0, 3.6, [this](double v) {
                          DividerParams p = divider_.params();
                          p.supply = v;
                          divider_.set_params(p);
                      });
    // The closing `true` excludes the minimum itself: a reference of 0 ohm is refused, while the
    // supply above may be 0 V.
    table_.add_number(
        "divider.reference", "reference resistor from the supply to PA1, ohm",
        divider_.params().reference, 0.0, 1e9,
        [this](double v) {
            DividerParams p = divider_.params();
            p.reference = v;
            divider_.set_params(p);
        },
        true);
}

std::vector<Reading> OhmtrackBench::status() const {
    return {
        {"r", ohms_text(divider_.resistor()), "ohm"},
        {"pa1", format_fixed(divider_.thevenin_volts(), 4), "V"},
    };
}

}  // namespace sim::bench
