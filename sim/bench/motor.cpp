#include "bench/motor.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace sim::bench {

namespace {

// Below these the motor counts as at rest: an exponential decay (a braked armature, a shaft
// without Coulomb friction) would otherwise never quite reach zero, and the stepper could never
// let a resting motor sleep.
constexpr double kRestCurrent = 1e-9;  // A
constexpr double kRestSpeed = 1e-9;    // rad/s

double sign(double x) {
    return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
}

using Decay = DcMotor::Decay;

Decay decay(double x) {
    return {std::exp(x), std::expm1(x)};
}

// The decays of a stretch remembered: a stretch of `seconds` decays the armature current by
// e^(-seconds / tau_e) and the speed by e^(-seconds / tau_m), and its integrals need e^x - 1 of
// both. A motor under PWM integrates over a few hundred stretch lengths again and again (the
// high and the low phase cut by the sub-step grid at each of its phases, the sub-step itself)
// under the same few time constants, so nearly every stretch finds its four values with one
// lookup. A memo of pure functions: the values are the same whether found or computed, so runs
// stay deterministic whatever the memo held before.
// A slot is found by its key's bits (the same as == for the positive lengths and time constants
// in use, and -0 apart from +0, whose decays differ); a slot is 64 bytes, so finding one is a
// shift.
struct alignas(64) Memo {
    double seconds = -1.0;  // no length is negative: an empty slot
    double tau_e = 0.0;
    double tau_m = 0.0;
    Decay electrical{};  // x = -seconds / tau_e
    Decay mechanical{};  // x = -seconds / tau_m

    bool holds(double s, double te, double tm) const {
        using std::bit_cast;
        using U = std::uint64_t;
        return ((bit_cast<U>(seconds) ^ bit_cast<U>(s)) | (bit_cast<U>(tau_e) ^ bit_cast<U>(te)) |
                (bit_cast<U>(tau_m) ^ bit_cast<U>(tm))) == 0;
    }
};
constexpr unsigned kMemoBits = 10;
constexpr std::size_t kMemoSlots = std::size_t{1} << kMemoBits;
constinit thread_local std::array<Memo, kMemoSlots> stretch_memo;

std::size_t memo_slot(double seconds, double tau_e) {
    // The lengths are multiples of the clock's period and differ in scattered mantissa bits:
    // multiplied (Fibonacci hashing), whose top bits hear every bit below, they keep the few
    // hundred in use apart (quadrive's scenario: 214 computed, as many as with the bits folded
    // first).
    std::uint64_t h = std::bit_cast<std::uint64_t>(seconds) ^ std::bit_cast<std::uint64_t>(tau_e);
    h *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> (64 - kMemoBits));
}

// Two ways per set: the newest in the first, the one it displaced in the second.
Memo* memo_set(double seconds, double tau_e) {
    return &stretch_memo[memo_slot(seconds, tau_e) & ~std::size_t{1}];
}

const Memo* remembered(const Memo* set, double seconds, double tau_e, double tau_m) {
    for (int way = 0; way < 2; ++way) {
        const Memo& m = set[way];
        if (m.holds(seconds, tau_e, tau_m)) return &m;
    }
    return nullptr;
}

const Memo& stretch_decay(double seconds, double tau_e, double tau_m) {
    Memo* set = memo_set(seconds, tau_e);
    if (const Memo* m = remembered(set, seconds, tau_e, tau_m)) return *m;
    set[1] = set[0];
    set[0] = {seconds, tau_e, tau_m, decay(-seconds / tau_e), decay(-seconds / tau_m)};
    return set[0];
}

// x(t) = target + (x0 - target) e^(-t/tau): the value after `t` and the integral over [0, t].
struct Exponential {
    double x0;
    double target;
    double tau;  // seconds; 0: x jumps to target at once

    // The value and the integral after `t`, from the decay over `t` (decay(-t / tau), found
    // once for both).
    double at(const Decay& d) const { return target + (x0 - target) * d.exp; }
    double integral(double t, const Decay& d) const {
        return target * t - (x0 - target) * tau * d.expm1;
    }
    double at(double t) const {
        if (tau <= 0.0) return target;
        return at(decay(-t / tau));
    }
    double integral(double t) const {
        if (tau <= 0.0) return target * t;
        return integral(t, decay(-t / tau));
    }
    // When x passes zero, if it heads through zero and gets there within `t` (`end` being x
    // after t); otherwise infinity. The logarithm is taken only when x(t) lies on the far side
    // of zero or close to it: with x(t) further than a billionth of |x0 - target| on x0's side,
    // the crossing lies beyond t by about tau / 1e9 at least, a million times what rounding
    // could move the logarithm's time by, so the answer (no crossing within t) is the one it
    // would give. A decelerating shaft otherwise pays a log at every step.
    double zero_crossing_within(double end) const {
        // The signs compared directly rather than through sign(): the same answers, fewer steps.
        const bool rising = x0 < 0.0;
        if (x0 == 0.0 || !(rising ? target > 0.0 : target < 0.0)) return INFINITY;
        if (tau <= 0.0) return 0.0;
        if ((rising ? end < 0.0 : end > 0.0) && std::fabs(end) > 1e-9 * std::fabs(x0 - target)) {
            return INFINITY;
        }
        return tau * std::log((x0 - target) / -target);
    }
};

}  // namespace

double DcMotor::output_rpm() const {
    return s_.speed / p_.gear_ratio * 60.0 / (2.0 * std::numbers::pi);
}

// Under PWM a motor advances some 64 000 times a simulated second, nearly always the usual way.
void DcMotor::advance(State& s, double seconds, const Terminals& t) const {
    if (!advance_usual(s, seconds, t)) advance_any(s, seconds, t);
}

// advance_any's steps for the usual stretch, written out in the same order: electrical with a
// source and a lagging current, then mechanical with the shaft turning and viscous friction.
[[gnu::always_inline]] inline bool DcMotor::advance_usual(State& s, double seconds,
                                                          const Terminals& t) const {
    if (!(seconds > 0.0) || t.kind != Terminals::Kind::Source || !k_.viscous_decay) return false;
    const double ohms = p_.resistance + t.ohms;
    const double tau_e = p_.inductance / ohms;
    if (!(tau_e > 0.0) || s.speed == 0.0) return false;
    const Memo* m = remembered(memo_set(seconds, tau_e), seconds, tau_e, k_.tau);
    if (m == nullptr) return false;
    // The armature.
    const double back_emf = p_.back_emf * s.speed;
    const Exponential i{s.current, (t.volts - back_emf) / ohms, tau_e};
    double current = i.at(m->electrical);
    const double mean_current = i.integral(seconds, m->electrical) / seconds;
    if (std::fabs(current) < kRestCurrent && std::fabs(i.target) < kRestCurrent) current = 0.0;
    // The shaft.
    const double torque = p_.torque_constant * mean_current;
    const double friction = k_.friction;
    const bool forward = s.speed > 0.0;
    const double net = forward ? torque - friction : torque + friction;
    const Exponential w{s.speed, net / p_.viscous, k_.tau};
    const double end = w.at(m->mechanical);
    // zero_crossing_within's test that the speed does not reach zero within the stretch.
    if ((forward ? w.target < 0.0 : w.target > 0.0) &&
        !((forward ? end > 0.0 : end < 0.0) &&
          std::fabs(end) > 1e-9 * std::fabs(w.x0 - w.target))) {
        return false;
    }
    const double angle = w.integral(seconds, m->mechanical);
    double end_speed = end;
    if (std::fabs(end_speed) < kRestSpeed && std::fabs(torque) <= friction) end_speed = 0.0;
    s.current = current;
    s.speed = end_speed;
    s.revs += angle / k_.revs_per_rad;
    return true;
}

// The two halves inlined.
[[gnu::flatten]] void DcMotor::advance_any(State& s, double seconds, const Terminals& t) const {
    if (seconds <= 0.0) return;
    const double ohms = t.kind == Terminals::Kind::Open ? p_.resistance : p_.resistance + t.ohms;
    const double tau_e = p_.inductance / ohms;
    const Memo& m = stretch_decay(seconds, tau_e, k_.tau);
    const Decay mechanical_decay = m.mechanical;
    double mean_current = 0.0;
    electrical(s, seconds, p_.back_emf * s.speed, t, ohms, tau_e, m.electrical, mean_current);
    mechanical(s, seconds, p_.torque_constant * mean_current, mechanical_decay);
}

void DcMotor::electrical(State& s, double seconds, double back_emf, const Terminals& t, double ohms,
                         double tau_e, const Decay& d, double& mean_current) const {
    double volts = t.volts;
    bool may_stop_at_zero = false;
    if (t.kind == Terminals::Kind::Open) {
        if (s.current == 0.0) {
            // Open circuit: the terminals float at the back-EMF unless it exceeds the diodes'
            // clamp, which then conducts a generated current back to the supply.
            if (std::fabs(back_emf) <= t.clamp_volts) {
                mean_current = 0.0;
                return;
            }
            volts = sign(back_emf) * t.clamp_volts;
        } else {
            // A freewheeling current flows through the diodes against the clamp voltage and
            // stops when it reaches zero.
            volts = -sign(s.current) * t.clamp_volts;
            may_stop_at_zero = true;
        }
    }
    const Exponential i{s.current, (volts - back_emf) / ohms, tau_e};
    const bool lags = i.tau > 0.0;  // without inductance the current is the target at once
    const double end = lags ? i.at(d) : i.target;
    const double stop = may_stop_at_zero ? i.zero_crossing_within(end) : INFINITY;
    if (stop < seconds) {
        mean_current = i.integral(stop) / seconds;
        s.current = 0.0;
        return;
    }
    mean_current = (lags ? i.integral(seconds, d) : i.integral(seconds)) / seconds;
    s.current = end;
    if (std::fabs(s.current) < kRestCurrent && std::fabs(i.target) < kRestCurrent) s.current = 0.0;
}

void DcMotor::mechanical(State& s, double seconds, double torque, const Decay& d) const {
    const double friction = k_.friction;
    bool forward = s.speed > 0.0;
    if (s.speed == 0.0) {
        if (std::fabs(torque) <= friction) return;  // static friction holds the shaft
        forward = torque > 0.0;
    }
    // Friction opposes the motion: torque - sign * friction, the sign applied exactly.
    const double net = forward ? torque - friction : torque + friction;
    double angle = 0.0;  // rad at the motor shaft
    double end_speed = 0.0;
    if (p_.viscous > 0.0) {
        const Exponential w{s.speed, net / p_.viscous, k_.tau};
        const double end = w.at(d);
        const double stop = w.zero_crossing_within(end);
        if (stop < seconds) {
            angle = w.integral(stop);
            end_speed = 0.0;
        } else {
            angle = w.integral(seconds, d);
            end_speed = end;
        }
    } else {
        const double direction = forward ? 1.0 : -1.0;
        const double accel = net / k_.inertia;
        const double stop =
            (s.speed != 0.0 && sign(accel) == -direction) ? -s.speed / accel : INFINITY;
        const double run = stop < seconds ? stop : seconds;
        angle = s.speed * run + 0.5 * accel * run * run;
        end_speed = stop < seconds ? 0.0 : s.speed + accel * seconds;
    }
    if (std::fabs(end_speed) < kRestSpeed && std::fabs(torque) <= friction) end_speed = 0.0;
    s.speed = end_speed;
    s.revs += angle / k_.revs_per_rad;
}

}  // namespace sim::bench
