/*
 * Text settings control what drives PA1, and status() reports the wave measured on PB5. Each
 * setting's callback stores its value in a member and calls restart(), which applies the whole set
 * to the source again. The members therefore hold the wanted state, and the source is only ever
 * changed from them.
 */
#include "bench/wavelab_bench.h"

#include "soc/chip.h"

namespace sim::bench {

namespace {
// A bench generator's square wave up to 20 MHz: already above what TIM2 at 64 MHz resolves,
// and two events per period is as many as a run can afford.
constexpr double kMaxSourceHz = 20e6;
}  // namespace

WavelabBench::WavelabBench(Chip& chip)
    : source_(chip.scheduler(), chip.pad("PA1"), chip.pad("PB5")),
      probe_(chip.scheduler(), chip.pad("PB5")),
      peer_(chip.scheduler(), chip.pad("PA12"), chip.pad("PA11")) {
    table_.add_choice("source", "what drives PA1", mode_, {"square", "loopback", "off"},
                      [this](std::string_view v) {
                          mode_ = std::string(v);
                          restart();
                      });
    table_.add_number("source.freq", "square wave frequency, Hz (0: the initial level, held)", hz_,
                      0.0, kMaxSourceHz, [this](double v) {
                          hz_ = v;
                          // In loopback or off mode the new rate is only kept, since restart()
                          // reads it for the square wave alone.
                          restart();
                      });
    table_.add_number("source.duty", "square wave high time, % of the period", duty_percent_, 0.0,
                      100.0, [this](double v) {
                          duty_percent_ = v;
                          restart();
                      });
    table_.add_choice("source.level", "the level the square wave starts with",
                      initial_high_ ? "high" : "low", {"low", "high"}, [this](std::string_view v) {
                          initial_high_ = v == "high";
                          restart();
                      });
    // The source itself begins switched off; this call starts the default wave.
    restart();
}

void WavelabBench::restart() {
    if (mode_ == "loopback") {
        source_.loop_back();
    } else if (mode_ == "off") {
        source_.off();
    } else {
        // The source takes a fraction, so 25 % becomes 0.25: at 1000 Hz starting low, PA1 is low
        // for 750 us, then high for 250 us.
        source_.square(hz_, duty_percent_ / 100.0, initial_high_);
    }
}

std::vector<Reading> WavelabBench::status() const {
    std::string source = mode_;
    if (mode_ == "square") {
        source += " " + format_number(hz_, 9) + " Hz " + format_number(duty_percent_) + " %";
    }
    return {
        {"pb5.freq", format_fixed(probe_.frequency(), 2), "Hz"},
        {"pb5.duty", format_fixed(100.0 * probe_.duty(), 1), "%"},
        {"source", source, ""},
    };
}

}  // namespace sim::bench
