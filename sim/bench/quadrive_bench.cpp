/*
 * Closes the loop from the chip's PWM pads to its encoder pads: the bridge drives the motor, the
 * motor turns the encoder, and the stepper carries all three through time. Two feeds let TIM1 and
 * TIM2 do without an event per edge while nothing observes the edges. Changes of bridge and motor
 * parameters go through the stepper. The feeds are attached to the timers at construction and
 * again after each system reset, and detached in the destructor.
 */
#include "bench/quadrive_bench.h"

#include <cmath>

#include "soc/chip.h"

namespace sim::bench {

// The order of the members in the class matters here: stepper_ takes the bridge, motor and
// encoder, and the feeds take the stepper and the probes, so each must be declared after what it
// is given.
QuadriveBench::QuadriveBench(Chip& chip)
    : chip_(chip),
      bridge_(chip.pad("PA12"), chip.pad("PA11")),
      encoder_(chip.scheduler(), chip.pad("PA15"), chip.pad("PA1"), kCountsPerRev),
      stepper_(chip.scheduler(), bridge_, motor_, encoder_),
      cw_probe_(chip.scheduler(), chip.pad("PA12")),
      ccw_probe_(chip.scheduler(), chip.pad("PA11")),
      peer_(chip.scheduler(), chip.pad("PB7")),
      feed_(chip, chip.pad("PA15"), chip.pad("PA1"), encoder_, stepper_),
      pwm_feed_(chip, chip.pad("PA12"), chip.pad("PA11"), bridge_, stepper_, cw_probe_,
                ccw_probe_) {
    // Each range is what a real DC gear motor could have, from a pager motor to a large
    // industrial one: beyond it the model's figures mean nothing and the encoder's events
    // could outrun the run.
    auto number = [this](const char* key, const char* help, double MotorParams::*field, double min,
                         double max, bool min_exclusive) {
        // The member pointer selects the field both for the initial value and for later writes, so
        // one helper serves all the motor's settings. `field` is captured by value because the
        // setter outlives this constructor.
        table_.add_number(
            key, help, motor_.params().*field, min, max,
            [this, field](double v) { motor_param(field, v); }, min_exclusive);
    };
    // The final `false` keeps the minimum itself allowed, so a load of exactly 0 N m is accepted.
    number("motor.load", "load torque at the output shaft, opposing rotation, N m",
           &MotorParams::load, 0.0, 100.0, false);
    // The supply belongs to the bridge and not to MotorParams, so `number` cannot register it. The
    // whole set is copied and one field changed, which preserves the choice made through
    // bridge.off.
    table_.add_number("motor.supply", "H-bridge supply, V", bridge_.params().supply, 0.0, 100.0,
                      [this](double v) {
                          BridgeParams p = bridge_.params();
                          p.supply = v;
                          stepper_.set_bridge_params(p);
                      });
    number("motor.resistance", "armature resistance, ohm", &MotorParams::resistance, 0.01, 1000.0,
           false);
    number("motor.inductance", "armature inductance, H", &MotorParams::inductance, 0.0, 1.0, false);
    number("motor.ke", "back-EMF constant at the motor shaft, V s/rad", &MotorParams::back_emf,
           1e-3, 10.0, false);
    number("motor.kt", "torque constant, N m/A", &MotorParams::torque_constant, 1e-3, 10.0, false);
    number("motor.inertia", "rotor and gearbox inertia at the motor shaft, kg m^2",
           &MotorParams::inertia, 1e-9, 1.0, false);
    number("motor.load_inertia", "inertia of what the output shaft turns, kg m^2",
           &MotorParams::load_inertia, 0.0, 10.0, false);
    number("motor.viscous", "viscous friction at the motor shaft, N m s/rad", &MotorParams::viscous,
           0.0, 1.0, false);
    number("motor.coulomb", "Coulomb friction at the motor shaft, N m", &MotorParams::coulomb, 0.0,
           10.0, false);
    number("motor.gear", "gear ratio, motor turns per output turn", &MotorParams::gear_ratio, 0.1,
           1000.0, false);
    table_.add_choice("bridge.off", "what the bridge does with both inputs low", "brake",
                      {"brake", "coast"}, [this](std::string_view v) {
                          BridgeParams p = bridge_.params();
                          p.coast_when_off = v == "coast";
                          stepper_.set_bridge_params(p);
                      });
    table_.add_choice("encoder.edges",
                      "encoder edges as events: only while something observes them, or always",
                      "observed", {"observed", "always"}, [this](std::string_view v) {
                          // The permission changes before TIM2 is told, so that the timer finds
                          // the new value when it looks at the feed again. The PWM setting below
                          // keeps the same order with TIM1.
                          feed_.set_allowed(v == "observed");
                          chip_.tim2().encoder_feed_changed();
                      });
    table_.add_choice("pwm.edges",
                      "PWM edges into the bridge as events: only while something observes them, "
                      "or always",
                      "observed", {"observed", "always"}, [this](std::string_view v) {
                          pwm_feed_.set_allowed(v == "observed");
                          chip_.tim1().output_feed_changed();
                      });
    // The motor's state up to now takes the PWM edges up to now first.
    stepper_.set_inputs([this] { chip_.tim1().outputs_to_now(); });
    // From here on the timers hold pointers to members of this bench.
    chip.tim2().attach_encoder_feed(&feed_);
    chip.tim1().attach_output_feed(&pwm_feed_);
    // A system reset builds the timers anew; the new ones count from the same encoder and
    // drive the same bridge.
    chip.on_system_reset([this](std::string_view) {
        // The timers are looked up through chip_ at each reset, so the feeds reach the newly built
        // ones.
        chip_.tim1().attach_output_feed(&pwm_feed_);
        chip_.tim2().attach_encoder_feed(&feed_);
    });
    // A trace started on an encoder or PWM pad needs its edges from then on.
    for (const char* pad : {"PA15", "PA1"}) {
        chip.pad(pad).on_watch([this] { chip_.tim2().encoder_feed_changed(); });
    }
    for (const char* pad : {"PA12", "PA11"}) {
        chip.pad(pad).on_watch([this] { chip_.tim1().output_feed_changed(); });
    }
}

// The watch callbacks capture `this` and the feeds are members, so they are taken off the pads and
// timers in the body, while the members still exist.
QuadriveBench::~QuadriveBench() {
    for (const char* pad : {"PA15", "PA1", "PA12", "PA11"}) chip_.pad(pad).on_watch({});
    chip_.tim1().attach_output_feed(nullptr);
    chip_.tim2().attach_encoder_feed(nullptr);
}

// Asks the timer and not the setting, because "observed" only permits the lazy count: a watched
// pad can still require events.
bool QuadriveBench::encoder_lazy() const {
    return chip_.tim2().counting_from_feed();
}

bool QuadriveBench::pwm_computed() const {
    return chip_.tim1().outputs_computed();
}

// Edits one field in a copy of the current parameters and passes the full set to the stepper,
// which advances the motor through time, instead of writing to motor_ directly.
void QuadriveBench::motor_param(double MotorParams::*field, double value) {
    MotorParams p = motor_.params();
    p.*field = value;
    stepper_.set_motor_params(p);
}

std::vector<Reading> QuadriveBench::status() const {
    // One copy of the motor's state supplies speed, direction and current, so these three describe
    // the same instant.
    const DcMotor m = stepper_.state_now();
    // The sign goes into the direction and the speed is shown without it: -12.5 rev/min reads as
    // 12.5 and "ccw".
    const double rpm = m.output_rpm();
    const char* direction = rpm > 0.0 ? "cw" : (rpm < 0.0 ? "ccw" : "stopped");
    // duty() runs from 0 to 1, hence the factor of 100. For the voltage, duties of 0.75 and 0.25
    // at a 12 V supply give (0.75 - 0.25) * 12 = 6.00 V. A pad resting high counts as duty 1.
    return {
        {"speed", format_fixed(std::fabs(rpm), 1), "rev/min"},
        {"direction", direction, ""},
        {"duty.cw", format_fixed(100.0 * cw_probe_.duty(), 1), "%"},
        {"duty.ccw", format_fixed(100.0 * ccw_probe_.duty(), 1), "%"},
        {"encoder", std::to_string(encoder_.count()), "counts"},
        {"current", format_fixed(m.current(), 3), "A"},
        {"bridge", to_string(bridge_.mode()), ""},
        // The mean of the terminal voltage over each pad's last PWM period (slow decay:
        // the duty times the supply), positive clockwise.
        {"voltage",
         format_fixed((cw_probe_.duty() - ccw_probe_.duty()) * bridge_.params().supply, 2), "V"},
    };
}

}  // namespace sim::bench
