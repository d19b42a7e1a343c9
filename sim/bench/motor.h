#pragma once
// A brushed DC gear motor: the armature circuit (resistance, inductance, back-EMF) and the
// mechanics (torque constant, inertia, viscous and Coulomb friction, a load at the output, a
// gearbox). Pure physics in SI units, advanced over intervals in which its terminals see one
// fixed condition; stepping it on the event queue is MotorStepper's job.
//
// Each interval is integrated in closed form with the speed held for the electrical part and the
// interval's mean current for the mechanical part: the current follows its exponential towards
// (V - E) / R, a freewheeling current that reaches zero stops there (the diodes block), and the
// speed follows its exponential towards the torque balance, stopping at zero when friction can
// hold the shaft. The split costs an error of the order of step / mechanical time constant,
// small at the sub-steps used here, and never goes unstable.
#include <cmath>
#include <numbers>

namespace sim::bench {

struct MotorParams {
    // Defaults: a small 12 V gear motor (about 8300 rev/min at the motor, 1:5 gearbox, about
    // 1600 rev/min at the output without load) turning a small wheel; docs/bench.md gives the
    // reasoning.
    double resistance = 4.0;          // ohm, armature
    double inductance = 1.0e-3;       // henry, armature
    double back_emf = 0.0135;         // V s/rad at the motor shaft
    double torque_constant = 0.0135;  // N m/A
    double inertia = 1.0e-6;          // kg m^2 at the motor shaft: rotor and gearbox
    double load_inertia = 2.0e-4;     // kg m^2 at the output shaft: what the motor turns
    double viscous = 2.0e-7;          // N m s/rad at the motor shaft
    double coulomb = 0.8e-3;          // N m at the motor shaft: brushes, bearings, gearbox
    double gear_ratio = 5.0;          // motor revolutions per output revolution
    double load = 0.0;                // N m at the output shaft, opposing rotation

    // The inertia the motor shaft feels: its own and the load's through the gearbox.
    double total_inertia() const { return inertia + load_inertia / (gear_ratio * gear_ratio); }
};

// What the motor's terminals are connected to for an interval.
struct Terminals {
    enum class Kind {
        Source,  // a voltage `volts` (+ terminal against -) behind `ohms`
        Open,    // nothing drives them; diodes to the supply conduct above `clamp_volts`
    };
    Kind kind = Kind::Open;
    double volts = 0.0;
    double ohms = 0.0;
    double clamp_volts = 0.0;
};

class DcMotor {
public:
    explicit DcMotor(const MotorParams& params = {}) : p_(params), k_(params) {}

    const MotorParams& params() const { return p_; }
    // Takes effect from the next interval; the state is kept.
    void set_params(const MotorParams& params) {
        p_ = params;
        k_ = Derived(params);
    }

    // What changes as the motor runs, apart from the parameters: a stepper that predicts a
    // sub-step keeps just this.
    struct State {
        double current = 0.0;  // A, positive into the + terminal
        double speed = 0.0;    // rad/s at the motor shaft
        double revs = 0.0;     // output shaft angle, revolutions
    };

    // Advances the motor by `seconds` with its terminals connected as `t`.
    void advance(double seconds, const Terminals& t) { advance(s_, seconds, t); }
    // The same for `state` with this motor's parameters.
    void advance(State& state, double seconds, const Terminals& t) const;

    const State& state() const { return s_; }
    void set_state(const State& state) { s_ = state; }

    double current() const { return s_.current; }          // A, positive into the + terminal
    double motor_speed() const { return s_.speed; }        // rad/s at the motor shaft
    double output_rpm() const;                             // rev/min at the output, signed
    double output_revolutions() const { return s_.revs; }  // output shaft angle, revolutions
    bool at_rest() const { return at_rest(s_); }
    static bool at_rest(const State& s) { return s.current == 0.0 && s.speed == 0.0; }

    // Back to rest at angle 0.
    void reset() { s_ = State{}; }

    // How an exponential with time constant tau decays over an interval t: e^x and e^x - 1
    // for x = -t / tau.
    struct Decay {
        double exp;
        double expm1;
    };

private:
    // The usual stretch (the terminals a source, the armature lagging, the shaft turning under
    // viscous friction, its decays remembered, no zero crossed) in the same operations as the
    // general way, without a call on the way; false, with `state` untouched, for any other.
    bool advance_usual(State& s, double seconds, const Terminals& t) const;
    [[gnu::noinline]] void advance_any(State& s, double seconds, const Terminals& t) const;
    // One interval of the armature circuit at the speed `speed`, through `ohms` in all with
    // the time constant tau_e and its decay `d` over the interval: the current at its end and
    // the interval's mean current.
    void electrical(State& s, double seconds, double back_emf, const Terminals& t, double ohms,
                    double tau_e, const Decay& d, double& mean_current) const;
    // The mechanics over the interval, `d` the decay of the viscous time constant over it.
    void mechanical(State& s, double seconds, double torque, const Decay& d) const;

    // The terms of the mechanics that follow from the parameters alone, worked out once (the
    // same expressions as in the step, so the same values).
    struct Derived {
        explicit Derived(const MotorParams& p)
            : inertia(p.total_inertia()),
              friction(p.coulomb + std::fabs(p.load) / p.gear_ratio),
              tau(inertia / p.viscous),
              revs_per_rad(2.0 * std::numbers::pi * p.gear_ratio),
              viscous_decay(p.viscous > 0.0 && tau > 0.0) {}
        double inertia;       // kg m^2 at the motor shaft
        double friction;      // N m at the motor shaft
        double tau;           // mechanical time constant of the viscous friction alone, s
        double revs_per_rad;  // 2 pi gear: motor radians per output revolution
        bool viscous_decay;   // the speed decays with the time constant tau
    };

    MotorParams p_;
    Derived k_;
    State s_;
};

}  // namespace sim::bench
