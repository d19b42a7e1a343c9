// The DC gear motor's physics against closed-form results.
#include "bench/motor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

using sim::bench::DcMotor;
using sim::bench::MotorParams;
using sim::bench::Terminals;

Terminals source(double volts, double ohms = 0.3) {
    return {Terminals::Kind::Source, volts, ohms, 0.0};
}
Terminals open_terminals(double clamp) {
    return {Terminals::Kind::Open, 0.0, 0.0, clamp};
}

void run(DcMotor& m, double seconds, const Terminals& t, double step = 10e-6) {
    const int n = static_cast<int>(std::lround(seconds / step));
    for (int i = 0; i < n; ++i) m.advance(step, t);
}

// Where the torque balance settles: K i = b w + friction, i = (V - K w) / R.
double steady_speed(const MotorParams& p, double volts, double ohms) {
    const double r = p.resistance + ohms;
    const double friction = p.coulomb + p.load / p.gear_ratio;
    const double drive = p.torque_constant * std::fabs(volts) / r;
    const double w = (drive - friction) / (p.torque_constant * p.back_emf / r + p.viscous);
    return std::copysign(w, volts);
}

struct SteadyCase {
    double volts;
    double load;  // N m at the output
};

class MotorSteadyState : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(MotorSteadyState, SettlesAtTheTorqueBalanceAndTurnsAtItsSpeed) {
    MotorParams p;
    p.load = GetParam().load;
    DcMotor m(p);
    const Terminals t = source(GetParam().volts);
    run(m, 6.0, t, 100e-6);  // 28 mechanical time constants
    const double w = steady_speed(p, GetParam().volts, 0.3);
    EXPECT_NEAR(m.motor_speed(), w, 1e-6 * std::fabs(w));
    EXPECT_NEAR(m.current(), (GetParam().volts - p.back_emf * w) / 4.3, 1e-6);
    EXPECT_NEAR(m.output_rpm(), w / p.gear_ratio * 60.0 / (2.0 * std::numbers::pi), 1e-3);

    const double revs = m.output_revolutions();
    run(m, 1.0, t, 100e-6);
    EXPECT_NEAR(m.output_revolutions() - revs, m.output_rpm() / 60.0, 1e-6 * std::fabs(w));
}

INSTANTIATE_TEST_SUITE_P(Voltages, MotorSteadyState,
                         ::testing::Values(SteadyCase{12.0, 0.0}, SteadyCase{4.0, 0.0},
                                           SteadyCase{-6.0, 0.0}, SteadyCase{12.0, 0.02}));

TEST(Motor, DefaultsTurnAbout1600RevPerMinuteAtTheOutputOn12Volts) {
    const double w = steady_speed(MotorParams{}, 12.0, 0.3);
    const double rpm = w / 5.0 * 60.0 / (2.0 * std::numbers::pi);
    EXPECT_GT(rpm, 1500.0);
    EXPECT_LT(rpm, 1700.0);
}

TEST(Motor, CurrentRisesWithTheArmatureTimeConstantWhileTheShaftIsHeld) {
    MotorParams p;
    p.coulomb = 1.0;  // far above the stall torque: the shaft stays put
    DcMotor m(p);
    const double r = p.resistance + 0.3;
    const double tau = p.inductance / r;
    run(m, tau, source(12.0), tau / 100.0);
    EXPECT_NEAR(m.current(), 12.0 / r * (1.0 - std::exp(-1.0)), 1e-9);
    EXPECT_EQ(m.motor_speed(), 0.0);
    EXPECT_EQ(m.output_revolutions(), 0.0);
}

TEST(Motor, StaticFrictionHoldsUntilTheStallTorqueExceedsIt) {
    MotorParams p;
    const double r = p.resistance + 0.3;
    const double breakaway = p.coulomb / p.torque_constant * r;  // volts
    DcMotor below(p);
    run(below, 0.5, source(0.99 * breakaway));
    EXPECT_TRUE(below.current() > 0.0);
    EXPECT_EQ(below.motor_speed(), 0.0);
    EXPECT_EQ(below.output_revolutions(), 0.0);

    DcMotor above(p);
    run(above, 0.5, source(1.05 * breakaway));
    EXPECT_GT(above.motor_speed(), 0.0);
}

TEST(Motor, FreewheelingCurrentStopsAtZeroAndTheShaftCoastsOnFrictionAlone) {
    const MotorParams p;
    DcMotor m(p);
    run(m, 3.0, source(12.0), 100e-6);
    const double w0 = m.motor_speed();
    const double clamp = 12.0 + 1.4;
    const DcMotor::State driven = m.state();

    // The current falls through zero within a few microseconds against the clamp, then the
    // diodes block: from then on only friction decelerates the shaft.
    run(m, 20e-6, open_terminals(clamp), 1e-6);
    EXPECT_EQ(m.current(), 0.0);
    DcMotor coasting = m;
    const double w1 = coasting.motor_speed();
    run(coasting, 0.2, open_terminals(clamp));
    EXPECT_EQ(coasting.current(), 0.0);
    const double j = p.total_inertia();
    const double k = p.viscous / j;
    const double offset = p.coulomb / p.viscous;
    EXPECT_NEAR(coasting.motor_speed(), (w1 + offset) * std::exp(-k * 0.2) - offset, 1e-6 * w0);

    // A shorted motor brakes on its own back-EMF, far harder.
    DcMotor shorted = m;
    run(shorted, 0.2, source(0.0));
    EXPECT_LT(shorted.motor_speed(), 0.5 * coasting.motor_speed());

    // Coasting ends at rest, exactly.
    run(coasting, 60.0, open_terminals(clamp), 1e-3);
    EXPECT_TRUE(coasting.at_rest());

    // Without inductance the diodes block at once: the current never turns round.
    MotorParams bare = p;
    bare.inductance = 0.0;
    DcMotor instant(bare);
    instant.set_state(driven);
    instant.advance(1e-6, open_terminals(clamp));
    EXPECT_EQ(instant.current(), 0.0);
    EXPECT_LT(instant.motor_speed(), driven.speed);
}

TEST(Motor, ABrakedMotorComesToRestExactly) {
    DcMotor m;
    run(m, 0.5, source(6.0), 100e-6);
    run(m, 5.0, source(0.0), 100e-6);
    EXPECT_TRUE(m.at_rest());
}

// The split of each interval into an electrical and a mechanical part converges with the step:
// a start from rest, 50 ms at 12 V, with steps from 1 us to 100 us.
TEST(Motor, StartUpTransientConvergesWithTheStep) {
    DcMotor fine;
    run(fine, 0.05, source(12.0), 1e-6);
    for (double step : {10e-6, 100e-6}) {
        DcMotor m;
        run(m, 0.05, source(12.0), step);
        EXPECT_NEAR(m.motor_speed(), fine.motor_speed(), 2e-3 * fine.motor_speed()) << step;
        EXPECT_NEAR(m.output_revolutions(), fine.output_revolutions(),
                    2e-3 * fine.output_revolutions())
            << step;
    }
}

// A stretch whose decays are remembered takes a shorter way than one that computes them; both
// must give the same state to the last bit. Each stretch below runs first with lengths no other
// test uses (decays computed) and then again (remembered): accelerating, braking, reversing,
// a shaft that stops within the stretch, one starting at rest, a current at rest.
TEST(Motor, ARememberedStretchGivesTheSameStateBitForBit) {
    struct Case {
        const char* name;
        DcMotor::State start;
        Terminals t;
    };
    const Case cases[] = {
        {"accelerating", {0.5, 100.0, 3.0}, source(12.0)},
        {"braking", {-0.8, 900.0, 1.0}, source(0.0)},
        {"reversing", {0.2, 400.0, 2.0}, source(-12.0)},
        {"turning backwards", {-0.4, -600.0, -1.0}, source(-6.0)},
        {"stopping", {0.0, 1e-4, 0.0}, source(0.0)},
        {"from rest", {0.0, 0.0, 0.0}, source(12.0)},
        {"current at rest", {0.0, 1e-12, 0.0}, source(0.0)},
        {"coasting", {0.3, 500.0, 0.0}, open_terminals(13.4)},
    };
    const double lengths[] = {37.000123e-6, 3.000321e-6, 91.000789e-6};
    for (const Case& c : cases) {
        for (double seconds : lengths) {
            DcMotor computed;
            DcMotor::State a = c.start;
            computed.advance(a, seconds, c.t);
            DcMotor::State b = c.start;
            computed.advance(b, seconds, c.t);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.current),
                      std::bit_cast<std::uint64_t>(b.current))
                << c.name << " " << seconds;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.speed), std::bit_cast<std::uint64_t>(b.speed))
                << c.name << " " << seconds;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.revs), std::bit_cast<std::uint64_t>(b.revs))
                << c.name << " " << seconds;
        }
    }
}

}  // namespace
