// The generator and meter on its bench: a probe on PB5, a signal source (or PB5 looped back) on
// PA1, the serial line on the PA11/PA12 pads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "bench/wavelab_bench.h"
#include "instrument.h"

namespace {

using namespace e2e;

constexpr double kTimerHz = 64e6;

class WavelabBench : public ::testing::Test {
protected:
    // Sends `command` and returns its reply line (with its "\r\n").
    std::string command(std::string_view line) {
        const std::size_t from = w.received_count();
        w.type(line);
        return w.run_until_received("\r\n", 200 * kMs, from);
    }

    Instrument w{"wavelab"};
};

TEST_F(WavelabBench, NoWaveUntilStartThen10kHzAt50Percent) {
    w.set("source", "off");
    w.run_until(50 * kMs);
    EXPECT_EQ(w.reading("pb5.freq"), "0.00");
    EXPECT_EQ(command("GETF\n"), "Frequency: 0 Hz and positive pulse width is 0.000000 ms\r\n");
    w.run_for(10 * kMs);
    EXPECT_EQ(w.reading("pb5.freq"), "0.00");  // still no wave

    const std::string reply = command("START\n");
    EXPECT_EQ(reply, "PWM running - Duty Cycle = 50%, Frequency =10000 Hz \r\n");
    EXPECT_EQ(reply.size(), 54u);
    w.run_for(1 * kMs);
    const auto& probe = dynamic_cast<sim::bench::WavelabBench&>(w.bench()).probe();
    EXPECT_EQ(probe.period(), 100 * kUs);  // 64 MHz / 64 / 100, to the picosecond
    EXPECT_EQ(probe.high_time(), 50 * kUs);
}

TEST_F(WavelabBench, DutyAndFrequencyFollowThePrescalerTable) {
    w.run_until(50 * kMs);
    command("START\n");
    EXPECT_EQ(command("DUTY 25\n"), "PWM Duty cycle changed to 25%\r\n");
    w.run_for(1 * kMs);
    EXPECT_EQ(w.reading("pb5.freq"), "10000.00");
    EXPECT_EQ(w.reading("pb5.duty"), "25.0");

    EXPECT_EQ(command("FREQ 7000\n"), "PWM frequency changed to 7000 Hz\r\n");
    w.run_for(2 * kMs);
    const auto& probe = dynamic_cast<sim::bench::WavelabBench&>(w.bench()).probe();
    EXPECT_EQ(probe.period(), 9100 * sim::period_ps(64'000'000));  // prescaler 91, 100 counts
    EXPECT_EQ(w.reading("pb5.freq"), "7032.97");
    EXPECT_EQ(w.reading("pb5.duty"), "25.0");

    EXPECT_EQ(command("STOP\n"), "PWM stopped\r\n");
    w.run_for(2 * kMs);
    EXPECT_EQ(w.reading("pb5.freq"), "0.00");
    EXPECT_EQ(command("START\n"), "PWM running - Duty Cycle = 25%, Frequency =7000 Hz \r\n");
    w.run_for(2 * kMs);
    EXPECT_EQ(w.reading("pb5.freq"), "7032.97");
}

TEST_F(WavelabBench, LoopedBackGetfReportsTheGeneratorsOwnWave) {
    w.set("source", "loopback");
    w.run_until(50 * kMs);
    command("START\n");
    command("DUTY 25\n");
    command("FREQ 7000\n");
    w.run_for(5 * kMs);
    // 64 MHz / 9100 counts = 7032.97 Hz, truncated; high for 25 x 91 counts = 0.035546875 ms.
    EXPECT_EQ(command("GETF\n"), "Frequency: 7032 Hz and positive pulse width is 0.035547 ms\r\n");
    // The records behind the reply, in their declaration order: myPwm {pwmFrequency,
    // pwmDutyCycle, myUart}, myFreq {timeStamp, timeStampLast, freq, edgeIndex,
    // timeStampPulseWidthLast, timeStampPulseWidth, pulsewidth}.
    ASSERT_EQ(w.global_size("myPwm"), 32u);
    ASSERT_EQ(w.global_size("myFreq"), 28u);
    EXPECT_EQ(w.global<std::uint32_t>("myPwm", 0), 7000u);
    EXPECT_EQ(w.global<std::uint32_t>("myPwm", 4), 25u);
    EXPECT_EQ(w.global<std::uint32_t>("myFreq", 8), 7032u);
    EXPECT_EQ(w.global<std::uint32_t>("myFreq", 24), 2275u);
    command("DUTY 50\n");
    command("FREQ 10000\n");
    w.run_for(5 * kMs);
    EXPECT_EQ(command("GETF\n"), "Frequency: 10000 Hz and positive pulse width is 0.050000 ms\r\n");
}

struct MeterCase {
    double hz;
    double duty;  // of the source, 0 .. 1
};

class WavelabMeter : public WavelabBench, public ::testing::WithParamInterface<MeterCase> {};

// The meter measures one period between two rising edges and the high time after each rising
// edge, in counts of the 64 MHz timer: every result within one count of the exact one. The
// capture handler must take each capture, and read PA1 for its kind, before the next edge:
// tools/bench sweeps the limit with the processor otherwise idle (about 375 kHz on a 25 % wave,
// whose high phase is the short one, and about 548 kHz on a 50 % wave). While the GETF reply
// is formatted, a capture's interrupt waits for the instruction under way to finish (a BL, a
// literal load from flash, a PUSH or POP: several cycles, where the idle loop's branch takes
// two), which takes those cycles off the margin: 350 kHz at 25 % loses edges then, 300 kHz
// does not. On a 50 % wave the two captures of a period, with their entries (the vector read's
// wait states included) and the fetches the reply's code costs, leave the main loop too little
// to reply from about 480 kHz; 450 kHz replies. The source is set after the bring-up here; a wave running through the bring-up is
// the next test's.
TEST_P(WavelabMeter, GetfReportsTheSourcesFrequencyAndHighTime) {
    const MeterCase c = GetParam();
    w.run_until(50 * kMs);
    w.set("source.freq", std::to_string(c.hz));
    w.set("source.duty", std::to_string(100.0 * c.duty));
    w.run_for(sim::from_seconds(3.0 / c.hz) + 1 * kMs);

    const std::string reply = command("GETF\n");
    unsigned hz = 0;
    double ms = 0.0;
    ASSERT_EQ(std::sscanf(reply.c_str(), "Frequency: %u Hz and positive pulse width is %lf ms",
                          &hz, &ms),
              2)
        << reply;
    const double counts = kTimerHz / c.hz;
    EXPECT_GE(hz, static_cast<unsigned>(kTimerHz / std::ceil(counts))) << reply;
    EXPECT_LE(hz, static_cast<unsigned>(kTimerHz / std::floor(counts))) << reply;
    const double high = c.duty * counts / 64000.0;  // ms
    EXPECT_NEAR(ms, high, 1.0 / 64000.0 + 5e-7) << reply;
}

INSTANTIATE_TEST_SUITE_P(
    Frequencies, WavelabMeter,
    ::testing::Values(MeterCase{1.0, 0.25}, MeterCase{10.0, 0.25}, MeterCase{100.0, 0.25},
                      MeterCase{977.0, 0.25}, MeterCase{1000.0, 0.25}, MeterCase{7000.0, 0.1},
                      MeterCase{10'000.0, 0.5}, MeterCase{53'333.0, 0.75},
                      MeterCase{100'000.0, 0.25}, MeterCase{200'000.0, 0.5},
                      MeterCase{300'000.0, 0.25}, MeterCase{450'000.0, 0.5}),
    [](const auto& info) {
        return std::to_string(static_cast<long>(info.param.hz)) + "Hz" +
               std::to_string(static_cast<int>(100 * info.param.duty)) + "percent";
    });

class WavelabStartLevel : public WavelabBench, public ::testing::WithParamInterface<bool> {};

// A 1 Hz wave, 30 % high, that starts high (or low) before reset: the meter starts with the
// input high (or low) and still reports the high time.
TEST_P(WavelabStartLevel, PositivePulseWidthWhateverTheInputLevelAtStart) {
    w.set("source.freq", "1");
    w.set("source.duty", "30");
    w.set("source.level", GetParam() ? "high" : "low");
    w.run_until(100 * kMs);
    EXPECT_EQ(w.pad("PA1").level(), GetParam());
    w.run_until(3500 * kMs);
    EXPECT_EQ(command("GETF\n"), "Frequency: 1 Hz and positive pulse width is 300.000000 ms\r\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, WavelabStartLevel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "high" : "low"; });

// A fast wave already running at reset: the meter is set up while the core still runs at
// 16 MHz, too slow to handle every edge, and while the capture polarity is being set. Edges
// are lost then, yet once the clock is up the meter reports the high time.
TEST_P(WavelabStartLevel, AWaveRunningThroughTheBringUpStillGivesTheHighTime) {
    w.set("source.freq", "100000");
    w.set("source.duty", "25");
    w.set("source.level", GetParam() ? "high" : "low");
    w.run_until(50 * kMs);
    EXPECT_EQ(command("GETF\n"),
              "Frequency: 100000 Hz and positive pulse width is 0.002500 ms\r\n");
}

}  // namespace
