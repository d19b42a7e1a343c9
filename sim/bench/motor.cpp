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

// exp and expm1 remembered by their argument. A motor under PWM integrates over a few stretch
// lengths again and again (the high and the low phase, the sub-step), so most calls find their
// value. A memo of pure functions: the values are the same whether found or computed, so runs
// stay deterministic whatever the memo held before.
struct Memo {
    double x = NAN;  // no argument equals NaN: an empty slot
    double y = 0.0;
};
constexpr std::size_t kMemoSlots = 64;
thread_local std::array<Memo, kMemoSlots> exp_memo;
thread_local std::array<Memo, kMemoSlots> expm1_memo;

std::size_t memo_slot(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return static_cast<std::size_t>((bits ^ (bits >> 23) ^ (bits >> 41)) % kMemoSlots);
}

double remembered(std::array<Memo, kMemoSlots>& memo, double (*f)(double), double x) {
    Memo& m = memo[memo_slot(x)];
    if (m.x != x) {
        m.x = x;
        m.y = f(x);
    }
    return m.y;
}

double memo_exp(double x) {
    return remembered(
        exp_memo, [](double v) { return std::exp(v); }, x);
}

double memo_expm1(double x) {
    return remembered(
        expm1_memo, [](double v) { return std::expm1(v); }, x);
}

// x(t) = target + (x0 - target) e^(-t/tau): the value after `t` and the integral over [0, t].
struct Exponential {
    double x0;
    double target;
    double tau;  // seconds; 0: x jumps to target at once

    double at(double t) const {
        if (tau <= 0.0) return target;
        return target + (x0 - target) * memo_exp(-t / tau);
    }
    double integral(double t) const {
        if (tau <= 0.0) return target * t;
        return target * t - (x0 - target) * tau * memo_expm1(-t / tau);
    }
    // When x passes zero, if it heads through zero and gets there within `t`; otherwise
    // infinity. The logarithm is taken only when x(t) lies on the far side of zero or close to
    // it: with x(t) further than a billionth of |x0 - target| on x0's side, the crossing lies
    // beyond t by about tau / 1e9 at least, a million times what rounding could move the
    // logarithm's time by, so the answer (no crossing within t) is the one it would give. A
    // decelerating shaft otherwise pays a log at every step.
    double zero_crossing_within(double t) const {
        if (x0 == 0.0 || sign(target) != -sign(x0)) return INFINITY;
        if (tau <= 0.0) return 0.0;
        const double end = at(t);
        if (sign(end) == sign(x0) && std::fabs(end) > 1e-9 * std::fabs(x0 - target)) {
            return INFINITY;
        }
        return tau * std::log((x0 - target) / -target);
    }
};

}  // namespace

double DcMotor::output_rpm() const {
    return s_.speed / p_.gear_ratio * 60.0 / (2.0 * std::numbers::pi);
}

void DcMotor::advance(State& s, double seconds, const Terminals& t) const {
    if (seconds <= 0.0) return;
    double mean_current = 0.0;
    electrical(s, seconds, p_.back_emf * s.speed, t, mean_current);
    mechanical(s, seconds, p_.torque_constant * mean_current);
}

void DcMotor::electrical(State& s, double seconds, double back_emf, const Terminals& t,
                         double& mean_current) const {
    double volts = t.volts;
    double ohms = p_.resistance + t.ohms;
    bool may_stop_at_zero = false;
    if (t.kind == Terminals::Kind::Open) {
        ohms = p_.resistance;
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
    const Exponential i{s.current, (volts - back_emf) / ohms, p_.inductance / ohms};
    const double stop = may_stop_at_zero ? i.zero_crossing_within(seconds) : INFINITY;
    if (stop < seconds) {
        mean_current = i.integral(stop) / seconds;
        s.current = 0.0;
        return;
    }
    mean_current = i.integral(seconds) / seconds;
    s.current = i.at(seconds);
    if (std::fabs(s.current) < kRestCurrent && std::fabs(i.target) < kRestCurrent) s.current = 0.0;
}

void DcMotor::mechanical(State& s, double seconds, double torque) const {
    const double friction = k_.friction;
    double direction = sign(s.speed);
    if (direction == 0.0) {
        if (std::fabs(torque) <= friction) return;  // static friction holds the shaft
        direction = sign(torque);
    }
    const double net = torque - direction * friction;
    double angle = 0.0;  // rad at the motor shaft
    double end_speed = 0.0;
    if (p_.viscous > 0.0) {
        const Exponential w{s.speed, net / p_.viscous, k_.tau};
        const double stop = w.zero_crossing_within(seconds);
        if (stop < seconds) {
            angle = w.integral(stop);
            end_speed = 0.0;
        } else {
            angle = w.integral(seconds);
            end_speed = w.at(seconds);
        }
    } else {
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
