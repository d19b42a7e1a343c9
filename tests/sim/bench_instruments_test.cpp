// The bench's instruments: the signal source and the PWM probe on a pad, the divider and the
// potentiometer as analog sources.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/scheduler.h"
#include "bench/divider.h"
#include "bench/potentiometer.h"
#include "bench/pwm_probe.h"
#include "bench/signal_source.h"
#include "soc/pad.h"

namespace {

using sim::Pad;
using sim::Picos;
using sim::bench::PwmProbe;
using sim::bench::SignalSource;

constexpr Picos kUs = sim::kPicosPerMicro;
constexpr Picos kMs = sim::kPicosPerMilli;

struct Bench {
    sim::Scheduler s;
    Pad pa1{"PA1", s};
    Pad pb5{"PB5", s};
    SignalSource source{s, pa1, pb5};
    PwmProbe probe{s, pa1};
    std::vector<std::pair<Picos, bool>> edges;
    Bench() {
        pa1.on_change([this](const Pad& p) { edges.emplace_back(s.now(), p.level()); });
    }
};

TEST(SignalSource, SquareWaveEdgesLieAtTheirExactPlaceFromTheStart) {
    Bench b;
    b.s.run_until(5 * kUs);
    b.source.square(3000.0, 0.25, true);  // 333 333 333.3 ps periods, high first
    b.s.run_until(5 * kUs + 1001 * kMs);
    // The first edges, and those a thousand periods on: no drift from rounding each period.
    ASSERT_GE(b.edges.size(), 6001u);
    EXPECT_EQ(b.edges[0], (std::pair<Picos, bool>{5 * kUs, true}));
    EXPECT_EQ(b.edges[1], (std::pair<Picos, bool>{5 * kUs + 83'333'333, false}));
    EXPECT_EQ(b.edges[2], (std::pair<Picos, bool>{5 * kUs + 333'333'333, true}));
    EXPECT_EQ(b.edges[2001], (std::pair<Picos, bool>{5 * kUs + 333'416'666'667, false}));
    EXPECT_EQ(b.edges[6000], (std::pair<Picos, bool>{5 * kUs + 1'000'000'000'000, true}));
    EXPECT_NEAR(b.probe.frequency(), 3000.0, 1e-5);
    EXPECT_NEAR(b.probe.duty(), 0.25, 1e-9);
    EXPECT_EQ(b.probe.pulses(), 3003u);
    EXPECT_NEAR(static_cast<double>(b.probe.last_pulse_width()), 83'333'333.3, 1.0);
}

// Every edge at start + llround(cycles x period): with periods of quarter picoseconds the
// products land on halves, where a rounding that is not half-away-from-zero shows.
TEST(SignalSource, EdgeTimesRoundToTheNearestPicosecondHalvesAway) {
    struct Case {
        double hz, duty;
        bool high;
    } cases[] = {{4e11, 0.5, true},
                 {8e11 / 3.0, 0.3, false},
                 {1e11 / 7.0, 0.625, true},
                 {3000.0, 0.25, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        Bench b;
        b.s.run_until(7);
        b.source.square(c.hz, c.duty, c.high);
        b.edges.clear();
        const double period = 1e12 / c.hz;
        const double first = c.high ? c.duty : 1.0 - c.duty;
        std::vector<Picos> want;
        for (std::uint64_t n = 0; n < 400; ++n) {
            const double cycles = static_cast<double>(n / 2) + (n % 2 == 0 ? first : 1.0);
            want.push_back(7 + static_cast<Picos>(std::llround(cycles * period)));
        }
        b.s.run_until(want.back());
        std::vector<Picos> got;
        for (const auto& e : b.edges) got.push_back(e.first);
        EXPECT_EQ(got, want);
    }
}

TEST(SignalSource, StartingLowTheFirstPhaseIsTheLowTime) {
    Bench b;
    b.source.square(1000.0, 0.25, false);
    b.s.run_until(2 * kMs + 1);
    const std::vector<std::pair<Picos, bool>> expected = {{0, false},
                                                          {750 * kUs, true},
                                                          {1000 * kUs, false},
                                                          {1750 * kUs, true},
                                                          {2000 * kUs, false}};
    EXPECT_EQ(b.edges, expected);  // the first entry: the pad stops floating
    EXPECT_NEAR(b.probe.duty(), 0.25, 1e-12);
}

TEST(SignalSource, ConstantLevelsLoopBackAndOff) {
    Bench b;
    b.source.square(1000.0, 1.0, false);
    EXPECT_TRUE(b.pa1.level());
    b.source.square(1000.0, 0.0, true);
    EXPECT_FALSE(b.pa1.level());
    b.source.square(0.0, 0.5, true);  // no frequency: the initial level, held
    EXPECT_TRUE(b.pa1.level());
    EXPECT_EQ(b.s.next_due(), sim::kNever);

    b.source.loop_back();
    EXPECT_TRUE(b.pa1.floating());  // PB5 is not driven yet
    b.pb5.chip_drive(false, false);
    b.s.set_now(10);
    b.pb5.chip_drive(true, false);
    EXPECT_TRUE(b.pa1.level());
    EXPECT_EQ(b.pa1.last_change(), 10u);
    b.pb5.chip_release();  // the wire floats with the pin that drove it
    EXPECT_TRUE(b.pa1.floating());

    b.source.off();
    b.pb5.chip_drive(false, false);
    EXPECT_TRUE(b.pa1.floating());
}

// The edges are quiet for as long as the pad's listeners say nobody could notice them (here a
// recorder and an input that acts `reaction` after a change), and the pad is marked as changing
// late while a wave runs, so that a read of its level between events is not taken as stable.
TEST(SignalSource, EdgesAreQuietWhileThePadsListenersWaitAndThePadChangesLate) {
    sim::Scheduler s;
    Pad out{"PA1", s};
    Pad from{"PB5", s};
    Picos reaction = 125'000;
    out.on_change([](const Pad&) {}, &Pad::never_noticed, nullptr);
    out.on_change([](const Pad&) {},
                  [](const void* after, const Pad&) { return *static_cast<const Picos*>(after); },
                  &reaction);
    SignalSource source{s, out, from};
    source.square(10'000.0, 0.25, false);  // low for the first 75 us
    EXPECT_TRUE(out.changes_late());
    EXPECT_EQ(s.next_due(), 75 * kUs);
    EXPECT_EQ(s.next_noticed(), 75 * kUs + reaction);
    reaction = sim::kNever;  // the input stops taking the pad
    sim::InputReactions::changed();
    EXPECT_EQ(s.next_noticed(), sim::kNever);
    s.run_until(80 * kUs);  // the edge runs all the same
    EXPECT_TRUE(out.level());
    EXPECT_EQ(out.last_change(), 75 * kUs);

    source.square(10'000.0, 1.0, false);
    EXPECT_FALSE(out.changes_late());  // a constant level
    source.square(10'000.0, 0.5, false);
    source.loop_back();
    EXPECT_FALSE(out.changes_late());
    source.square(10'000.0, 0.5, false);
    source.off();
    EXPECT_FALSE(out.changes_late());
}

TEST(PwmProbe, AConstantLineReadsAsItsLevelAfterThreeQuietPeriods) {
    Bench b;
    EXPECT_EQ(b.probe.frequency(), 0.0);
    EXPECT_EQ(b.probe.duty(), 0.0);
    b.source.square(10'000.0, 0.5, true);
    b.s.run_until(1 * kMs);
    EXPECT_NEAR(b.probe.frequency(), 10'000.0, 1e-9);
    b.source.square(10'000.0, 1.0, true);  // held high from 1 ms
    b.s.run_until(1 * kMs + 300 * kUs);
    EXPECT_NEAR(b.probe.duty(), 0.5, 1e-12);  // still the last period's reading
    b.s.run_until(1 * kMs + 301 * kUs);
    EXPECT_EQ(b.probe.frequency(), 0.0);
    EXPECT_EQ(b.probe.duty(), 1.0);
}

struct DividerCase {
    double r;
    double volts;
    double ohms;
};

class DividerThevenin : public ::testing::TestWithParam<DividerCase> {};

TEST_P(DividerThevenin, PadSeesTheTheveninSource) {
    sim::Scheduler s;
    Pad pa1("PA1", s);
    sim::bench::Divider d(pa1, {}, 1000.0);
    ASSERT_TRUE(d.set_resistor(GetParam().r));
    EXPECT_NEAR(pa1.voltage(), GetParam().volts, 1e-12);
    EXPECT_NEAR(pa1.source_ohms(), GetParam().ohms, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Resistors, DividerThevenin,
    ::testing::Values(DividerCase{0.0, 0.0, 0.0}, DividerCase{9950.0, 1.65, 4975.0},
                      DividerCase{1e6, 3.3 * 1e6 / 1009950.0, 9950.0 * 1e6 / 1009950.0},
                      DividerCase{sim::bench::Divider::kOpen, 3.3, 9950.0}));

TEST(Divider, RejectsNegativeAndNotANumber) {
    sim::Scheduler s;
    Pad pa1("PA1", s);
    sim::bench::Divider d(pa1, {}, 4700.0);
    EXPECT_FALSE(d.set_resistor(-1.0));
    EXPECT_FALSE(d.set_resistor(NAN));
    EXPECT_FALSE(d.set_params({3.3, 0.0}));
    EXPECT_EQ(d.resistor(), 4700.0);
}

TEST(Potentiometer, WiperVoltageAndSourceImpedance) {
    sim::Scheduler s;
    Pad pa1("PA1", s);
    sim::bench::Potentiometer p(pa1, {}, 0.5);
    EXPECT_NEAR(pa1.voltage(), 1.65, 1e-12);
    EXPECT_NEAR(pa1.source_ohms(), 2550.0, 1e-9);  // 5k || 5k + wiper
    ASSERT_TRUE(p.set_voltage(3.3));
    EXPECT_EQ(p.position(), 1.0);
    EXPECT_NEAR(pa1.source_ohms(), 50.0, 1e-9);
    EXPECT_FALSE(p.set_position(1.01));
    EXPECT_FALSE(p.set_voltage(-0.1));
    EXPECT_EQ(p.position(), 1.0);
}

}  // namespace
