// The sampling demonstration on its bench: a potentiometer on PA1, probes on the PWM output PA8
// and the indicator PB8, the serial line on PB6/PB7.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "bench/sampletap_bench.h"
#include "instrument.h"

namespace {

using namespace e2e;

const std::string kPrompt = "Press 'a' to start and any key sto stop\r\n";

// The value a wiper voltage gives: the nearest 12-bit code of 3.3 V full scale, minus 1300,
// modulo 65536.
unsigned value_for(double volts) {
    const double code = std::min(std::nearbyint(volts / 3.3 * 4096.0), 4095.0);
    return (static_cast<unsigned>(code) + 65536u - 1300u) % 65536u;
}

class SampletapBench : public ::testing::Test {
protected:
    const sim::bench::SampletapBench& bench() {
        return dynamic_cast<const sim::bench::SampletapBench&>(s.bench());
    }

    // Runs until `n` more complete lines have arrived (failing the test when they have not
    // within `timeout`); returns them all.
    std::vector<std::string> more_lines(std::size_t n, Picos timeout = 2 * kS) {
        const std::size_t want = lines(s.received()).size() + n;
        s.wait_for([&] { return lines(s.received()).size() >= want; }, timeout,
                   std::to_string(n) + " more value lines", 5 * kMs);
        return lines(s.received());
    }

    unsigned last_value() {
        const auto l = lines(s.received());
        unsigned v = 0;
        if (l.empty() || std::sscanf(l.back().c_str(), "Value: %u", &v) != 1) {
            ADD_FAILURE() << "no value line";
        }
        return v;
    }

    Instrument s{"sampletap"};
};

TEST_F(SampletapBench, PromptThenNothingUntilA) {
    s.run_until(500 * kMs);
    EXPECT_EQ(s.received(), kPrompt);
    s.run_until(2 * kS);
    EXPECT_EQ(s.received(), kPrompt);  // no character yet: no report
    EXPECT_EQ(bench().indicator_probe().pulses(), 0u);
    EXPECT_EQ(s.reading("pa8.duty"), "0.00");  // compare value 0 from start-up: constantly low
}

TEST_F(SampletapBench, AboutTenValueLinesASecondFollowThePotentiometer) {
    s.run_until(500 * kMs);
    s.type("a");
    more_lines(2);
    const std::size_t first = lines(s.received()).size();
    const Picos t0 = s.now();
    s.run_for(3 * kS);
    const auto all = lines(s.received());
    const double per_second = (all.size() - first) / sim::to_seconds(s.now() - t0);
    EXPECT_GE(per_second, 8.0);
    EXPECT_LE(per_second, 11.0);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i], "Value: " + std::to_string(value_for(1.65))) << i;  // 748
    }

    // Each line is followed by one indicator pulse and as long a pause.
    const auto& pb8 = bench().indicator_probe();
    EXPECT_NEAR(static_cast<double>(pb8.pulses()), static_cast<double>(all.size() - 1), 1.0);
    const double width_ms = sim::to_seconds(pb8.last_pulse_width()) * 1e3;
    EXPECT_GT(width_ms, 20.0);
    EXPECT_LT(width_ms, 45.0);
    const double low_ms = sim::to_seconds(pb8.period() - pb8.high_time()) * 1e3;
    EXPECT_GT(low_ms, width_ms);  // the pause, then the next line's characters
}

struct PotCase {
    double position;
    unsigned value;
    double duty;  // on PA8, of the 11721-clock period; 1: constantly high
};

class SampletapPot : public SampletapBench, public ::testing::WithParamInterface<PotCase> {};

// The reading minus 1300 becomes the report and the PWM compare value: 0 V wraps to 64236
// (constantly high), a third of the supply gives about 0 (constantly low), full scale 2795
// (23.8 %).
TEST_P(SampletapPot, ValueAndPwmDutyFollowTheWiper) {
    const PotCase c = GetParam();
    s.run_until(500 * kMs);
    s.type("a");
    more_lines(2);
    s.set("pot.position", std::to_string(c.position));
    more_lines(2);
    EXPECT_EQ(last_value(), c.value);
    EXPECT_EQ(value_for(c.position * 3.3), c.value);
    EXPECT_EQ(s.global<std::uint16_t>("myAdcData"), c.value);  // the value shown
    s.run_for(2 * kMs);
    EXPECT_NEAR(s.reading_number("pa8.duty"), 100.0 * c.duty, 0.01);
    if (c.duty > 0.0 && c.duty < 1.0) {
        EXPECT_NEAR(s.reading_number("pa8.freq"), 64e6 / 11721.0, 0.01);  // 5460.28 Hz
    }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, SampletapPot,
    ::testing::Values(PotCase{0.0, 64236, 1.0}, PotCase{0.25, 65260, 1.0},
                      PotCase{0.5, 748, 748.0 / 11721.0}, PotCase{1300.0 / 4096.0, 0, 0.0},
                      PotCase{0.75, 1772, 1772.0 / 11721.0}, PotCase{1.0, 2795, 2795.0 / 11721.0}),
    [](const auto& info) { return "value" + std::to_string(info.param.value); });

TEST_F(SampletapBench, AnyOtherKeyStopsTheReportsAndAStartsThemAgain) {
    s.run_until(500 * kMs);
    s.type("a");
    more_lines(3);
    s.type("a");  // a second 'a' changes nothing
    more_lines(2);
    s.type("x");
    s.run_for(300 * kMs);  // the pass under way ends
    const std::string stopped = s.received();
    const auto pulses = bench().indicator_probe().pulses();
    s.run_for(2 * kS);
    EXPECT_EQ(s.received(), stopped);
    EXPECT_LE(bench().indicator_probe().pulses(), pulses + 1);
    EXPECT_FALSE(s.pad("PB8").level());
    s.type("a");
    EXPECT_GE(more_lines(3).size(), lines(stopped).size() + 3);
}

// Two keys during a report (a key and Enter, as a terminal sends them) come faster than the
// loop reads the receiver: the second replaces the first, and 'a' still starts the reports
// again afterwards (an overrun would have left the receiver deaf for good).
TEST_F(SampletapBench, TwoKeysDuringAReportStopItAndAStillRestarts) {
    s.run_until(500 * kMs);
    s.type("a");
    more_lines(2);
    s.type("b\n");
    s.run_for(300 * kMs);  // the pass under way ends
    const std::string stopped = s.received();
    s.run_for(1 * kS);
    EXPECT_EQ(s.received(), stopped);
    s.type("a");
    EXPECT_GE(more_lines(3).size(), lines(stopped).size() + 3);
}

}  // namespace
