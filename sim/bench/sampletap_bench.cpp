/*
 * Feeds PA1 from a potentiometer, measures PA8 and PB8 with two edge probes, and puts a serial
 * peer on PB7 and PB6. Settings act on the potentiometer alone; status() reads it and the probes
 * without changing them.
 */
#include "bench/sampletap_bench.h"

#include "soc/chip.h"

namespace sim::bench {

SampletapBench::SampletapBench(Chip& chip)
    : pot_(chip.pad("PA1"), PotentiometerParams{}, 0.5),
      pwm_(chip.scheduler(), chip.pad("PA8")),
      indicator_(chip.scheduler(), chip.pad("PB8")),
      peer_(chip.scheduler(), chip.pad("PB7"), chip.pad("PB6")) {
    table_.add_number("pot.position", "wiper position, 0 (ground) to 1 (supply)", pot_.position(),
                      0.0, 1.0, [this](double v) { pot_.set_position(v); });
    table_.add("pot.volts", "wiper voltage, V (sets the position)", format_number(pot_.volts()),
               [this](std::string_view v, std::string& error) {
                   double volts = 0.0;
                   // Volts are another way to give the position: 1.1 V at a 3.3 V supply sets it
                   // to a third. Unreadable text and a voltage out of range share one message, and
                   // both leave the wiper where it was.
                   if (!parse_number(v, volts) || !pot_.set_voltage(volts)) {
                       error = "pot.volts: \"" + std::string(v) + "\" is not a voltage from 0 to " +
                               format_number(pot_.params().supply);
                       return false;
                   }
                   return true;
               });
    // A new track changes only the source resistance; position and open-circuit voltage stay.
    table_.add_number("pot.track", "end-to-end resistance, ohm", pot_.params().track, 10.0, 1e7,
                      [this](double v) {
                          PotentiometerParams p = pot_.params();
                          p.track = v;
                          pot_.set_params(p);
                      });
}

std::vector<Reading> SampletapBench::status() const {
    // The pulse width stays at the last complete pulse however long PB8 rests, while PA8's duty
    // and frequency fall back to a constant level once its edges stop.
    return {
        {"pot", format_fixed(pot_.volts(), 4), "V"},
        {"pa8.duty", format_fixed(100.0 * pwm_.duty(), 2), "%"},
        {"pa8.freq", format_fixed(pwm_.frequency(), 2), "Hz"},
        {"pb8", indicator_.level() ? "high" : "low", ""},
        {"pb8.pulses", std::to_string(indicator_.pulses()), ""},
        {"pb8.width", format_fixed(to_seconds(indicator_.last_pulse_width()) * 1e3, 2), "ms"},
    };
}

}  // namespace sim::bench
