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
    // The records behind the reply.
    ASSERT_EQ(w.global_size("myPwm"), 32u);
    ASSERT_EQ(w.global_size("myFreq"), 28u);
    EXPECT_EQ(w.field<std::uint32_t>("myPwm", "pwmFrequency"), 7000u);
    EXPECT_EQ(w.field<std::uint32_t>("myPwm", "pwmDutyCycle"), 25u);
    EXPECT_EQ(w.field<std::uint32_t>("myFreq", "freq"), 7032u);
    EXPECT_EQ(w.field<std::uint32_t>("myFreq", "pulsewidth"), 2275u);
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
// edge, in counts of the 64 MHz timer: every result within one count of the exact one. Each
// kind of edge has its own capture register, and the handler must take each before the next of
// its kind: tools/bench sweeps the limit with the processor otherwise idle (about 444 kHz on a
// 25 % wave and 512 kHz on a 50 % wave, with the assumed instruction cache). While the GETF reply
// is formatted, a capture's interrupt waits for the instruction under way to finish (a BL, a
// literal load from flash, a PUSH or POP: several cycles, where the idle loop's branch takes two),
// which takes those cycles off the margin, and near the limit the captures leave the reply little
// of the processor. With the flash's wait states on instruction fetch, under the assumed
// instruction cache the reply's code and the handler's take each other's lines out of it: 250 kHz
// at 25 % and at 50 % reply at once, 280 kHz at 25 % and 300 kHz at 50 % not within 200 ms (with an
// ideal cache they do). The source is set after the bring-up here; waves running through the
// bring-up are the table's below.
TEST_P(WavelabMeter, GetfReportsTheSourcesFrequencyAndHighTime) {
    const MeterCase c = GetParam();
    w.run_until(50 * kMs);
    w.set("source.freq", std::to_string(c.hz));
    w.set("source.duty", std::to_string(100.0 * c.duty));
    w.run_for(sim::from_seconds(3.0 / c.hz) + 1 * kMs);

    const std::string reply = command("GETF\n");
    unsigned hz = 0;
    double ms = 0.0;
    ASSERT_EQ(
        std::sscanf(reply.c_str(), "Frequency: %u Hz and positive pulse width is %lf ms", &hz, &ms),
        2)
        << reply;
    const double counts = kTimerHz / c.hz;
    EXPECT_GE(hz, static_cast<unsigned>(kTimerHz / std::ceil(counts))) << reply;
    EXPECT_LE(hz, static_cast<unsigned>(kTimerHz / std::floor(counts))) << reply;
    const double high = c.duty * counts / 64000.0;  // ms
    EXPECT_NEAR(ms, high, 1.0 / 64000.0 + 5e-7) << reply;
}

INSTANTIATE_TEST_SUITE_P(Frequencies, WavelabMeter,
                         ::testing::Values(MeterCase{1.0, 0.25}, MeterCase{10.0, 0.25},
                                           MeterCase{100.0, 0.25}, MeterCase{977.0, 0.25},
                                           MeterCase{1000.0, 0.25}, MeterCase{7000.0, 0.1},
                                           MeterCase{10'000.0, 0.5}, MeterCase{53'333.0, 0.75},
                                           MeterCase{100'000.0, 0.25}, MeterCase{200'000.0, 0.5},
                                           MeterCase{250'000.0, 0.25}, MeterCase{250'000.0, 0.5}),
                         [](const auto& info) {
                             return std::to_string(static_cast<long>(info.param.hz)) + "Hz" +
                                    std::to_string(static_cast<int>(100 * info.param.duty)) +
                                    "percent";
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

// A fast wave already running at reset: edges come from the first capture on, and the meter
// reports the high time whichever level the wave had at the start.
TEST_P(WavelabStartLevel, AWaveRunningThroughTheBringUpStillGivesTheHighTime) {
    w.set("source.freq", "100000");
    w.set("source.duty", "25");
    w.set("source.level", GetParam() ? "high" : "low");
    w.run_until(50 * kMs);
    EXPECT_EQ(command("GETF\n"),
              "Frequency: 100000 Hz and positive pulse width is 0.002500 ms\r\n");
}

}  // namespace

namespace {

using namespace e2e;

// A wave for the meter: the bench's square source (set before reset, so it runs through the
// bring-up) or, with `loopback`, the generator's own output at DUTY 100 (high for 99 of its
// 100 counts).
struct WaveCase {
    const char* name;
    bool loopback;
    double hz;              // source: the frequency; loopback: the FREQ request
    double duty;            // source only: the high percentage
    bool start_high;        // source only
    double masked_periods;  // > 0: the capture interrupt held off this long, then back
};

void PrintTo(const WaveCase& c, std::ostream* os) {
    *os << c.name;
}

class WavelabWave : public ::testing::TestWithParam<WaveCase> {
protected:
    // Whole counts of 64 MHz: what the meter's arithmetic gives for them.
    static std::string getf_reply(std::uint64_t period, std::uint64_t high) {
        char text[80];
        const double ms = static_cast<double>(static_cast<float>(high)) / 64000.0;
        std::snprintf(text, sizeof text, "Frequency: %d Hz and positive pulse width is %f ms\r\n",
                      static_cast<int>(64'000'000 / period), ms);
        return text;
    }
    std::string command(std::string_view line) {
        const std::size_t from = w.received_count();
        w.type(line);
        return w.run_until_received("\r\n", 300 * kMs, from);
    }
    void mask_capture_interrupt(bool masked) {
        // NVIC ICER or ISER, bit 15: TIM2.
        ASSERT_TRUE(w.chip().bus().write(masked ? 0xE000E180u : 0xE000E100u, 1u << 15, 4));
    }

    Instrument w{"wavelab"};
};

// GETF gives the wave's frequency and high time to the count, however short either phase (down
// to what the input filter passes), whatever level the wave starts at, with the wave running
// through the bring-up, and again within two periods after edges were lost to a held-off
// interrupt.
TEST_P(WavelabWave, GetfReportsTheWaveToTheCount) {
    const WaveCase c = GetParam();
    std::uint64_t period = 0, high = 0;  // counts of 64 MHz
    if (c.loopback) {
        const auto k = static_cast<std::uint64_t>(640000 / static_cast<unsigned>(c.hz));
        period = 100 * k;
        high = 99 * k;
        w.set("source", "loopback");
        w.run_until(50 * kMs);
        command("FREQ " + std::to_string(static_cast<unsigned>(c.hz)) + "\n");
        command("DUTY 100\n");
        command("START\n");
    } else {
        period = static_cast<std::uint64_t>(std::llround(kTimerHz / c.hz));
        high = static_cast<std::uint64_t>(std::llround(period * c.duty / 100.0));
        w.set("source", "square");
        w.set("source.freq", std::to_string(c.hz));
        w.set("source.duty", std::to_string(c.duty));
        w.set("source.level", c.start_high ? "high" : "low");
    }
    w.run_until(w.now() + std::max(300 * kMs, sim::from_seconds(3.0 * period / kTimerHz)));
    EXPECT_EQ(command("GETF\n"), getf_reply(period, high));

    if (c.masked_periods > 0) {
        const Picos one_period = sim::from_seconds(period / kTimerHz);
        mask_capture_interrupt(true);
        w.run_for(static_cast<Picos>(c.masked_periods * static_cast<double>(one_period)));
        const auto rise_before = w.field<std::uint32_t>("myFreq", "timeStamp");
        mask_capture_interrupt(false);
        w.run_for(2 * one_period);
        // Measured afresh from a rising edge after the loss, and right.
        EXPECT_NE(w.field<std::uint32_t>("myFreq", "timeStamp"), rise_before);
        EXPECT_EQ(w.field<std::uint32_t>("myFreq", "freq"), 64'000'000 / period);
        EXPECT_EQ(w.field<std::uint32_t>("myFreq", "pulsewidth"), high);
        EXPECT_EQ(command("GETF\n"), getf_reply(period, high));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waves, WavelabWave,
    ::testing::Values(
        // The repros: 20 kHz, high for 3168 or 32 of 3200 counts.
        WaveCase{"Source20kHz99percentStartLow", false, 20000, 99, false, 0},
        WaveCase{"Source20kHz99percentStartHigh", false, 20000, 99, true, 0},
        WaveCase{"Source20kHz1percentStartLow", false, 20000, 1, false, 0},
        WaveCase{"Source20kHz1percentStartHigh", false, 20000, 1, true, 0},
        // The generator at DUTY 100: low for one of its counts, 42 down to 9 of 64 MHz.
        WaveCase{"Loopback15kHz", true, 15000, 0, false, 0},
        WaveCase{"Loopback20kHz", true, 20000, 0, false, 0},
        WaveCase{"Loopback30kHz", true, 30000, 0, false, 0},
        WaveCase{"Loopback40kHz", true, 40000, 0, false, 0},
        WaveCase{"Loopback50kHz", true, 50000, 0, false, 0},
        WaveCase{"Loopback71kHz", true, 65535, 0, false, 0},
        // Short phases at a low frequency: 10 Hz, high (or low) for 10 counts, 156 ns.
        WaveCase{"Source10HzHigh10Counts", false, 10, 100.0 * 10 / 6.4e6, false, 0},
        WaveCase{"Source10HzLow10Counts", false, 10, 100.0 - 100.0 * 10 / 6.4e6, true, 0},
        // Edges lost to a held-off interrupt: one and a half periods, so the kinds shift.
        WaveCase{"LostEdges1kHz25percent", false, 1000, 25, false, 1.5},
        WaveCase{"LostEdges20kHz1percent", false, 20000, 1, true, 1.5},
        WaveCase{"LostEdges20kHz99percent", false, 20000, 99, false, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
