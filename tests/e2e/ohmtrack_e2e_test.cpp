// The resistance meter on its bench: a divider of the 9950 ohm reference and the resistor under
// test from the 3.3 V analog supply, PA1 in the middle; the serial line on the PA11/PA12 pads.
//
// What the reading can be, from the arithmetic alone:
//   - the converter sees x = 4096 R / (R + 9950) (the 5 us sampling time settles the source to
//     far below a count) and gives the nearest code, s = floor(x) or ceil(x), at most 4095;
//   - the meter computes 9950 s / (4096 - s), truncated to whole ohms (and rounded through
//     single precision, a relative 1e-7);
//   - after a jump (a change of more than 3000 ohm) the smoothed value is that reading exactly;
//     approached in small steps it stops 0 to 199 ohm below a reading above it and 0 to 6 ohm
//     above a reading below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "instrument.h"

namespace {

using namespace e2e;

double meter_ohms(double code) {
    return 9950.0 * code / (4096.0 - code);
}

// The readings the quantisation allows for a resistor of `r` ohm, as [low, high].
std::pair<double, double> reading_bounds(double r) {
    const double x = std::isinf(r) ? 4096.0 : 4096.0 * r / (r + 9950.0);
    const double lo = std::min(std::floor(x), 4095.0);
    const double hi = std::min(std::ceil(x), 4095.0);
    return {std::floor(meter_ohms(lo) * (1 - 1e-7)) - 1.0, meter_ohms(hi) * (1 + 1e-7) + 1.0};
}

class OhmtrackBench : public ::testing::Test {
protected:
    // The value of the last complete line.
    long last_value() {
        const auto l = lines(m.received());
        if (l.empty()) return -1;
        long v = -1;
        if (std::sscanf(l.back().c_str(), "Resistor value: %ld ohm", &v) != 1) {
            ADD_FAILURE() << "not a report: " << l.back();
        }
        return v;
    }

    // Sets the resistor and runs until `lines_after` complete lines have followed (a line
    // takes about 27 ms: at most 50 ms each).
    long settle(const std::string& r, int lines_after) {
        m.set("r", r);
        const std::size_t want = lines(m.received()).size() + static_cast<std::size_t>(lines_after);
        m.wait_for([&] { return lines(m.received()).size() >= want; }, lines_after * 50 * kMs,
                   std::to_string(lines_after) + " report lines after r = " + r, 10 * kMs);
        return last_value();
    }

    Instrument m{"ohmtrack"};
};

class OhmtrackJump : public OhmtrackBench, public ::testing::WithParamInterface<double> {};

// From a reading far away, a resistor is taken over at once: the line after its first
// conversion shows it within the quantisation, and the next lines show the same.
TEST_P(OhmtrackJump, ReadsTheResistorWithinTheQuantisation) {
    const double r = GetParam();
    const bool small = !std::isinf(r) && r < 20'000.0;
    m.run_until(100 * kMs);
    settle(small ? "1M" : "short", 3);
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", r);
    const long v = settle(std::isinf(r) ? "open" : text, 3);
    const auto [lo, hi] = reading_bounds(r);
    EXPECT_GE(v, lo) << r;
    EXPECT_LE(v, hi) << r;
    EXPECT_EQ(settle(std::isinf(r) ? "open" : text, 5), v);
    EXPECT_EQ(m.global<std::uint32_t>("myResistorValue_filtered"), static_cast<std::uint32_t>(v));
}

INSTANTIATE_TEST_SUITE_P(Resistors, OhmtrackJump,
                         ::testing::Values(0.0, 3100.0, 4700.0, 9950.0, 22'000.0, 100'000.0, 1e6,
                                           INFINITY),
                         [](const auto& info) {
                             if (std::isinf(info.param)) return std::string("open");
                             return std::to_string(static_cast<long>(info.param)) + "ohm";
                         });

// Resistors within 3000 ohm of the shown value are approached in steps of at most 15 ohm a
// line and stop short of the reading: from a short (0) to 10 ohm and 100 ohm, which a step of
// less than one ohm never reaches, and to 1 kohm; from 9950 up and down by less than 3000.
struct ApproachCase {
    const char* from;
    const char* to;
    int lines;           // enough for the approach to end
    double low_margin;   // the reading minus this, at least
    double high_margin;  // the reading plus this, at most
};

class OhmtrackApproach : public OhmtrackBench,
                         public ::testing::WithParamInterface<ApproachCase> {};

TEST_P(OhmtrackApproach, EndsWithinTheSmoothingLimits) {
    const ApproachCase c = GetParam();
    m.run_until(100 * kMs);
    settle(c.from, 3);
    const long v = settle(c.to, c.lines);
    const auto [lo, hi] = reading_bounds(std::stod(c.to));
    EXPECT_GE(v, lo - c.low_margin);
    EXPECT_LE(v, hi + c.high_margin);
    EXPECT_EQ(settle(c.to, 40), v);  // and stays there
}

INSTANTIATE_TEST_SUITE_P(Steps, OhmtrackApproach,
                         ::testing::Values(ApproachCase{"short", "10", 5, 199, 0},
                                           ApproachCase{"short", "100", 5, 199, 0},
                                           ApproachCase{"short", "1000", 700, 199, 0},
                                           ApproachCase{"9950", "12000", 900, 199, 0},
                                           ApproachCase{"9950", "8000", 1200, 0, 6}),
                         [](const auto& info) {
                             return std::string(info.param.from) + "_to_" + info.param.to;
                         });

// Each line is sent as soon as the previous one has left: the next conversion is always
// waiting, so lines follow back to back at 10 bits a character, 26 characters for a four-digit
// value.
TEST_F(OhmtrackBench, LinesFollowEachOtherAsFastAsTheLineCarriesThem) {
    m.set("r", "4700");
    m.run_until(1 * kS);
    const auto& frames = m.peer().received();
    ASSERT_GT(frames.size(), 30u * 26u);
    EXPECT_LT(frames.front().start, 2 * kMs);  // the first line right after start-up
    // 64 MHz / 6668 = 9598 baud: 1.041875 ms a character.
    const Picos char_time = 10 * 6668 * sim::period_ps(64'000'000);
    std::vector<Picos> line_starts;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const Picos gap = frames[i].start - frames[i - 1].start;
        EXPECT_GE(gap, char_time);
        EXPECT_LT(gap, char_time + 300 * kUs) << i;  // the handler's own work between lines
        if (frames[i - 1].value == '\n') line_starts.push_back(frames[i].start);
    }
    ASSERT_GT(line_starts.size(), 30u);
    const double per_second =
        (line_starts.size() - 1) / sim::to_seconds(line_starts.back() - line_starts.front());
    EXPECT_NEAR(per_second, 1.0 / (26 * sim::to_seconds(char_time)), 0.5);  // about 37
    // 4096 x 4700 / 14650 = 1314.08: code 1314, 9950 x 1314 / 2782 = 4699.6, every line.
    for (const auto& l : lines(m.received())) EXPECT_EQ(l, "Resistor value: 4699 ohm") << l;
}

}  // namespace
