// The motor on its pads: the H-bridge's inputs, the stepper that splits sub-steps at PWM edges,
// and the quadrature encoder's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/scheduler.h"
#include "bench/h_bridge.h"
#include "bench/motor.h"
#include "bench/motor_stepper.h"
#include "bench/quadrature_encoder.h"
#include "soc/pad.h"

namespace {

using sim::Pad;
using sim::Picos;
using sim::bench::HBridge;
using sim::bench::Terminals;

constexpr Picos kUs = sim::kPicosPerMicro;
constexpr Picos kMs = sim::kPicosPerMilli;

// What the chip does to an input pad: drive it, or leave it floating.
void chip_sets(Pad& pad, std::optional<bool> level) {
    if (level) {
        pad.chip_drive(*level, false);
    } else {
        pad.chip_release();
    }
}

struct ModeCase {
    std::optional<bool> cw;
    std::optional<bool> ccw;
    HBridge::Mode mode;
    double volts;  // across the motor, when driven
};

class BridgeInputs : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BridgeInputs, ModeAndTerminalsFollowThePadLevels) {
    const ModeCase c = GetParam();
    sim::Scheduler s;
    Pad cw("PA12", s);
    Pad ccw("PA11", s);
    HBridge bridge(cw, ccw);
    std::vector<HBridge::Mode> before;
    bridge.on_change([&](HBridge::Mode m, sim::Picos) { before.push_back(m); });
    chip_sets(cw, c.cw);
    chip_sets(ccw, c.ccw);
    EXPECT_EQ(bridge.mode(), c.mode);
    const Terminals t = bridge.terminals();
    EXPECT_EQ(t.kind, Terminals::Kind::Source);  // shorted or driven, never open by default
    EXPECT_EQ(t.volts, c.volts);
    EXPECT_DOUBLE_EQ(t.ohms, 0.3);
    // One notice per change of mode, telling the mode before it.
    EXPECT_EQ(before.empty(), c.mode == HBridge::Mode::Off);
    if (!before.empty()) {
        EXPECT_EQ(before.front(), HBridge::Mode::Off);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TruthTable, BridgeInputs,
    ::testing::Values(ModeCase{std::nullopt, std::nullopt, HBridge::Mode::Off, 0.0},  // pull-downs
                      ModeCase{false, false, HBridge::Mode::Off, 0.0},
                      ModeCase{true, false, HBridge::Mode::Forward, 12.0},
                      ModeCase{true, std::nullopt, HBridge::Mode::Forward, 12.0},
                      ModeCase{false, true, HBridge::Mode::Reverse, -12.0},
                      ModeCase{true, true, HBridge::Mode::Brake, 0.0}));

TEST(Bridge, CoastingVariantOpensTheTerminalsWithTheDiodeClamp) {
    sim::Scheduler s;
    Pad cw("PA12", s);
    Pad ccw("PA11", s);
    sim::bench::BridgeParams p;
    p.coast_when_off = true;
    HBridge bridge(cw, ccw, p);
    const Terminals t = bridge.terminals();
    EXPECT_EQ(t.kind, Terminals::Kind::Open);
    EXPECT_DOUBLE_EQ(t.clamp_volts, 13.4);
    cw.chip_drive(true, false);
    ccw.chip_drive(true, false);
    EXPECT_EQ(bridge.terminals().kind, Terminals::Kind::Source);  // braking still shorts
}

// Four counts per revolution make the numbers plain: the counts are the quarter turns.
class EncoderEdges : public ::testing::Test {
protected:
    using Edge = std::tuple<Picos, bool, bool>;

    EncoderEdges() {
        a.on_change([this](const Pad&) { seen.emplace_back(s.now(), a.level(), b.level()); });
        b.on_change([this](const Pad&) { seen.emplace_back(s.now(), a.level(), b.level()); });
    }

    sim::Scheduler s;
    Pad a{"PA15", s};
    Pad b{"PA1", s};
    sim::bench::QuadratureEncoder enc{s, a, b, 4.0};
    std::vector<Edge> seen;
};

TEST_F(EncoderEdges, EachCountIsAnEdgeAtTheTimeTheSegmentCrossesIt) {
    enc.move_to(10.5 / 4.0, 10'500);  // 0 -> 10.5 counts: one count per 1000 ps
    s.run_until(10'500);
    enc.move_to(4.5 / 4.0, 16'500);  // back to 4.5: one count per 1000 ps, from 10.5
    s.run_until(20'000);

    // A leads B going forward: 00 10 11 01 00 ...; the reverse sequence going back.
    const bool A[4] = {false, true, true, false};
    const bool B[4] = {false, false, true, true};
    std::vector<Edge> expected;
    for (int n = 1; n <= 10; ++n) expected.emplace_back(n * 1000, A[n % 4], B[n % 4]);
    for (int n = 9; n >= 4; --n) expected.emplace_back(11'000 + (9 - n) * 1000, A[n % 4], B[n % 4]);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(enc.count(), 4);
    EXPECT_EQ(enc.edges(), 16u);
    EXPECT_DOUBLE_EQ(enc.revolutions(), 4.5 / 4.0);
}

TEST_F(EncoderEdges, ANewSegmentContinuesFromWhereTheOldOneHadGot) {
    enc.move_to(10.0 / 4.0, 10'000);
    s.run_until(5'500);  // at 5.5 counts
    EXPECT_EQ(enc.count(), 5);
    enc.move_to(-2.5 / 4.0, 5'500 + 8'000);  // 5.5 -> -2.5: one count per 1000 ps, backwards
    s.run_until(20'000);
    EXPECT_EQ(enc.count(), -3);
    EXPECT_EQ(enc.edges(), 5u + 8u);
    ASSERT_EQ(seen.size(), 5u + 8u);
    EXPECT_EQ(std::get<0>(seen[5]), 6'000u);  // 5.5 -> 5.0 takes 500 ps
    // Below zero the pattern goes on: -1 is phase 3, -3 phase 1.
    EXPECT_EQ(seen.back(), (Edge{13'000, true, false}));
}

// Lazily the count at a time comes from the segment, not from edge events: it must be the
// count the events show at every picosecond, at each edge, just before it, between two and at
// the segments' ends (where the motor's grid points ask), late in a run too. Segments end on count
// boundaries, just short of them, turn back and stand still.
struct LazyCase {
    const char* name;
    double counts_per_rev;
    Picos start;                                 // the first segment's start
    std::vector<std::pair<double, Picos>> legs;  // to revolutions, over picoseconds
};

class LazyEncoder : public ::testing::TestWithParam<LazyCase> {};

TEST_P(LazyEncoder, CountsAsTheEdgeEventsWouldAtEveryTime) {
    const LazyCase& c = GetParam();
    // The edges as events: their times, and every leg's end.
    std::vector<Picos> times;
    {
        sim::Scheduler s;
        Pad a{"PA15", s};
        Pad b{"PA1", s};
        sim::bench::QuadratureEncoder enc{s, a, b, c.counts_per_rev};
        a.on_change([&](const Pad&) { times.push_back(s.now()); });
        s.run_until(c.start);
        for (const auto& [revs, length] : c.legs) {
            enc.move_to(revs, s.now() + length);
            s.run_until(s.now() + length);
            times.push_back(s.now());
        }
    }
    // At each edge and just before it (where the edges' own times decide), and halfway between
    // two (where the position alone does).
    std::vector<Picos> probes;
    Picos before = c.start;
    for (Picos t : times) {
        probes.insert(probes.end(), {t - 1, t, before + (t - before) / 2});
        before = t;
    }
    std::sort(probes.begin(), probes.end());

    auto counts = [&](bool lazy) {
        sim::Scheduler s;
        Pad a{"PA15", s};
        Pad b{"PA1", s};
        sim::bench::QuadratureEncoder enc{s, a, b, c.counts_per_rev};
        enc.set_lazy(lazy);
        std::vector<std::int64_t> seen;
        std::size_t next = 0;
        s.run_until(c.start);
        for (const auto& [revs, length] : c.legs) {
            const Picos end = s.now() + length;
            enc.move_to(revs, end);
            for (; next < probes.size() && probes[next] <= end; ++next) {
                if (probes[next] < s.now()) continue;
                s.run_until(probes[next]);
                seen.push_back(enc.count());
            }
            s.run_until(end);
        }
        return seen;
    };
    const auto lazy = counts(true);
    EXPECT_GT(lazy.size(), 10u);
    EXPECT_EQ(lazy, counts(false));
}

INSTANTIATE_TEST_SUITE_P(
    Segments, LazyEncoder,
    ::testing::Values(
        // Four counts a turn: the boundaries are exact doubles.
        LazyCase{"QuarterTurnsOntoBoundaries",
                 4.0,
                 0,
                 {{2.5, 10'000}, {2.5, 3'000}, {2.25, 7'000}, {-0.75, 12'001}, {0.0, 1}}},
        // The bench's encoder, 39 us legs, some hours into a run; the last leg stops short.
        LazyCase{"BenchEncoderLateInARun",
                 19'400.0,
                 2 * 3'600 * sim::kPicosPerSecond,
                 {{0.000321, 39 * kUs},
                  {0.000690, 39 * kUs},
                  {0.000655, 17 * kUs + 3},
                  {0.000655 + 0.5 / 19'400.0, 22 * kUs}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The chip's side of a PWM: high for `high` of every `period`, from time 0.
class PwmOut {
public:
    PwmOut(sim::Scheduler& s, Pad& pad, Picos period, Picos high)
        : s_(s), pad_(pad), period_(period), high_(high) {
        pad_.chip_drive(false, false);
        s_.schedule(rise_, 0);
    }

private:
    sim::Scheduler& s_;
    Pad& pad_;
    Picos period_;
    Picos high_;
    sim::Event fall_{"pwm fall", [this] { pad_.chip_drive(false, false); }};
    sim::Event rise_{"pwm rise", [this] {
                         pad_.chip_drive(true, false);
                         s_.schedule_in(fall_, high_);
                         s_.schedule_in(rise_, period_);
                     }};
};

// The quadrive wiring on bare pads: the chip's PWM pads into the bridge, the encoder out.
struct Rig {
    explicit Rig(Picos step = sim::bench::MotorStepper::kChosenStep)
        : stepper{s, bridge, motor, enc, step} {}

    // Encoder counts over [from, to], as output rev/min.
    double rpm_between(Picos from, Picos to) {
        s.run_until(from);
        const auto c0 = enc.count();
        s.run_until(to);
        return static_cast<double>(enc.count() - c0) / 19400.0 * 60.0 / sim::to_seconds(to - from);
    }

    sim::Scheduler s;
    Pad cw{"PA12", s};
    Pad ccw{"PA11", s};
    Pad a{"PA15", s};
    Pad b{"PA1", s};
    HBridge bridge{cw, ccw};
    sim::bench::DcMotor motor;
    sim::bench::QuadratureEncoder enc{s, a, b, 19400.0};
    sim::bench::MotorStepper stepper;
};

// The motor controller's PWM: 101 us periods. With the other input low, the bridge alternates
// between drive and a shorted armature, so the motor turns as on the mean voltage.
TEST(MotorOnPads, PwmTurnsTheMotorAsItsMeanVoltageWouldAndTheEncoderCountsItsTurns) {
    Rig r;
    r.ccw.chip_drive(false, false);
    PwmOut pwm(r.s, r.cw, 101 * kUs, 38 * kUs);
    const double rpm = r.rpm_between(2000 * kMs, 3000 * kMs);

    sim::bench::DcMotor dc;  // the same motor on the mean voltage
    const Terminals mean{Terminals::Kind::Source, 12.0 * 38 / 101, 0.3, 0.0};
    for (int i = 0; i < 30000; ++i) dc.advance(100e-6, mean);
    EXPECT_NEAR(rpm, dc.output_rpm(), 0.01 * dc.output_rpm());
    EXPECT_GT(rpm, 520.0);  // 38 of the controller's 39 counts reach its top speed

    // The encoder shows the shaft's count at every moment, not only at sub-steps.
    const Picos t0 = r.s.now();
    for (Picos t = t0; t < t0 + 300 * kUs; t += 7 * kUs) {
        r.s.run_until(t);
        const double revs = r.enc.revolutions();
        EXPECT_EQ(r.enc.count(), static_cast<std::int64_t>(std::floor(revs * 19400.0)));
        EXPECT_NEAR(revs, r.stepper.state_now().output_revolutions(), 0.01 / 19400.0);
    }
}

TEST(MotorOnPads, CounterClockwiseCountsDown) {
    Rig r;
    r.cw.chip_drive(false, false);
    PwmOut pwm(r.s, r.ccw, 101 * kUs, 20 * kUs);
    EXPECT_LT(r.rpm_between(2000 * kMs, 2500 * kMs), -200.0);
    EXPECT_LT(r.stepper.state_now().output_rpm(), 0.0);
}

TEST(MotorOnPads, AMotorAtRestWithTheBridgeOffSleepsAndWakesOnTheNextEdge) {
    Rig r;
    EXPECT_TRUE(r.stepper.sleeping());
    EXPECT_EQ(r.s.next_due(), sim::kNever);
    r.cw.chip_drive(true, false);
    r.s.run_until(200 * kMs);
    EXPECT_FALSE(r.stepper.sleeping());
    r.cw.chip_drive(false, false);  // off: shorted, the motor brakes to rest
    r.s.run_until(5000 * kMs);
    EXPECT_TRUE(r.stepper.sleeping());
    EXPECT_EQ(r.s.next_due(), sim::kNever);
    const auto steps = r.stepper.steps();
    const auto count = r.enc.count();
    r.s.run_until(6000 * kMs);
    EXPECT_EQ(r.stepper.steps(), steps);
    EXPECT_EQ(r.enc.count(), count);
    r.ccw.chip_drive(true, false);
    EXPECT_FALSE(r.stepper.sleeping());
    r.s.run_until(6100 * kMs);
    EXPECT_LT(r.enc.count(), count);
}

// Bridge edges split the sub-steps, so their length barely matters: a start-up under PWM with
// sub-steps of 2 us, the chosen one (39 us), the 10 us grid and 50 us turns the shaft by the
// same angle.
TEST(MotorOnPads, SubStepLengthBarelyMatters) {
    std::vector<double> revs;
    for (Picos step : {2 * kUs, sim::bench::MotorStepper::kChosenStep,
                       sim::bench::MotorStepper::kGridStep, 50 * kUs}) {
        Rig r(step);
        PwmOut pwm(r.s, r.cw, 101 * kUs, 30 * kUs);
        r.s.run_until(500 * kMs);
        revs.push_back(r.stepper.state_now().output_revolutions());
    }
    for (std::size_t i = 1; i < revs.size(); ++i)
        EXPECT_NEAR(revs[i], revs[0], 1e-4 * revs[0]) << i;
}

}  // namespace
