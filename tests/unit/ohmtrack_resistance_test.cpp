// ohmtrack's arithmetic: a sample to ohms, the jump-and-smooth rule, the report line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ohmtrack/resistance.h"
#include "ohmtrack/resistance_report.h"

namespace {

struct SampleCase {
    std::uint16_t sample;
    std::uint32_t ohms;
};

TEST(ResistanceFromSample, WorkedValues) {
    const std::vector<SampleCase> cases = {
        {0, 0},  // shorted input: 4096 / 0 is +infinity, its reciprocal 0
        {1, 2},
        {2048, 9950},
        {3072, 29850},
        {4091, 8141090},
        {4092, 10178850},  // the first sample at 10 megohms or more
        // 4095 x 9950 = 40745250 is not a single-precision number: the product rounds to
        // 40745248, as it must when the multiplication is done in float.
        {4095, 40745248},
    };
    for (const SampleCase& c : cases) {
        EXPECT_EQ(resistance_from_sample(c.sample), c.ohms) << "sample " << c.sample;
    }
}

TEST(ResistanceFromSample, RisesWithTheSampleAndStaysCloseToTheDividerFormula) {
    std::uint32_t previous = 0;
    for (std::uint32_t s = 0; s <= 4095; ++s) {
        const std::uint32_t ohms = resistance_from_sample(static_cast<std::uint16_t>(s));
        const double exact = 9950.0 * s / (4096.0 - s);
        ASSERT_GE(ohms, previous) << "sample " << s;
        // Truncation loses up to 1 ohm, the float steps a few parts in 10^7.
        ASSERT_LE(std::fabs(ohms - exact), 1.0 + exact * 1e-6) << "sample " << s;
        ASSERT_EQ(ohms >= 10000000U, s >= 4092) << "sample " << s;
        previous = ohms;
    }
}

struct StepCase {
    std::uint32_t smoothed;
    std::uint32_t reading;
    std::uint32_t next;
};

TEST(SmoothResistance, OneStepJumpsBeyond3000AndMovesAtMost15Otherwise) {
    const std::vector<StepCase> cases = {
        {0, 2000, 10},
        {0, 3000, 15},    // exactly 3000 does not jump
        {0, 3001, 3001},  // one more does
        {3000, 0, 2985},  // and the same both ways
        {3001, 0, 0},
        {10000, 10150, 10000},  // from below, a difference under 200 moves nothing
        {10000, 10200, 10001},
        {10000, 9994, 10000},  // from above, -7 already moves it
        {10000, 9993, 9999},
        {10000, 13000, 10015},
        {10000, 13001, 13001},
        {10000, 7000, 9985},
        {10000, 6999, 6999},
        {10000, 10000, 10000},
        // Differences are signed 32-bit: the largest reading against 0 and back.
        {0, 40745248, 40745248},
        {40745248, 0, 0},
    };
    for (const StepCase& c : cases) {
        EXPECT_EQ(smooth_resistance(c.smoothed, c.reading, 200), c.next)
            << "smoothed " << c.smoothed << ", reading " << c.reading;
    }
}

struct SettleCase {
    std::uint32_t start;
    std::uint32_t reading;
    std::uint32_t settled;
    int runs;  // the run after which the smoothed value first equals `settled`
};

TEST(SmoothResistance, SteadyReadingsSettleBelowFromBelowAndAboveFromAbove) {
    const std::vector<SettleCase> cases = {
        {0, 2000, 1801, 565},
        {5000, 3000, 3006, 584},
    };
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.start << ", readings of " << c.reading);
        std::uint32_t smoothed = c.start;
        for (int run = 1; run < c.runs; ++run) {
            smoothed = smooth_resistance(smoothed, c.reading, 200);
            ASSERT_NE(smoothed, c.settled) << "already after run " << run;
        }
        smoothed = smooth_resistance(smoothed, c.reading, 200);
        EXPECT_EQ(smoothed, c.settled);
        for (int run = 0; run < 1000; ++run) {
            smoothed = smooth_resistance(smoothed, c.reading, 200);
        }
        EXPECT_EQ(smoothed, c.settled) << "moved on after settling";
    }
}

std::string report(std::uint32_t ohms) {
    char line[resistance_report_size];
    std::memset(line, '#', sizeof line);
    const std::uint8_t size = format_resistance_report(line, ohms);
    EXPECT_EQ(std::strlen(line), size) << "the length returned is the line's";
    return std::string(line, size);
}

TEST(ResistanceReport, LineTextAndLength) {
    EXPECT_EQ(report(0), "Resistor value: 0 ohm\r\n");
    EXPECT_EQ(report(3001), "Resistor value: 3001 ohm\r\n");
    // The largest value the meter can show, sample 4095's, is the longest line: 30
    // characters, and the buffer keeps its terminating zero too.
    EXPECT_EQ(report(40745248), "Resistor value: 40745248 ohm\r\n");
    EXPECT_EQ(report(40745248).size() + 1, resistance_report_size);
    EXPECT_EQ(report(resistance_from_sample(4095)).size(), 30U);
}

TEST(ResistanceReport, AValueTooLongForTheBufferIsCutNotOverrun) {
    // Cannot come from a 12-bit sample; the line stays inside its buffer regardless.
    EXPECT_EQ(report(999999999), "Resistor value: 999999999 ohm\r");
}

}  // namespace
