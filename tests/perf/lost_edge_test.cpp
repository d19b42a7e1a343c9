// wavelab's meter against its input rate, swept on the real image in simulated time: both
// results the wave's up to the limit the capture handler's cycles imply (the two captures of a
// period handled within it), at every duty cycle from 1 % to 99 %, and phases as short as the
// input filter passes. Past the limit edges are lost: the results are then not refreshed, or
// wrong where a lost edge could not be told.
#include <gtest/gtest.h>

#include <filesystem>

#include "lost_edge_sweep.h"
#include "scenario.h"

namespace {

using perf::EdgeCheck;

class LostEdges : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(image)) GTEST_SKIP() << image << " not built";
    }
    EdgeCheck check(double hz, double duty) {
        EdgeCheck c;
        std::string error;
        EXPECT_TRUE(perf::check_frequency(image, hz, duty, c, error)) << error;
        return c;
    }
    const std::string image = perf::image_path("wavelab");
};

// The sweep's result at each duty cycle against the limit the handler's cycles imply, and the
// meter just past it.
TEST_F(LostEdges, MeasuredRightUpToTheLimitTheHandlersCyclesImplyAtEveryDuty) {
    std::string error;
    double throughput_high = 0;
    struct Case {
        double duty;
        double from_hz, step_hz;
        bool filter_binds;  // the shorter phase meets the input filter first
    };
    for (const Case& c : {Case{0.01, 20'000, 10'000, true}, Case{0.5, 150'000, 25'000, false},
                          Case{0.99, 20'000, 10'000, true}}) {
        const double duty = c.duty;
        SCOPED_TRACE(duty);
        perf::EdgeSweep s;
        ASSERT_TRUE(perf::sweep(image, duty, c.from_hz, c.step_hz, 1'000, s, error)) << error;
        EXPECT_LE(s.lowest_failing - s.highest_passing, 1'000);
        const EdgeCheck* top = s.at(s.highest_passing);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->wrong, 0);
        EXPECT_EQ(top->stale, 0);
        EXPECT_GT(top->edges, 1000u);

        const perf::ImpliedLimit implied =
            perf::implied_limit(top->period_edge_body, top->pulse_end_body, duty);
        if (c.filter_binds) {
            // The short phase ends before the first edge's interrupt has read the captures:
            // one interrupt takes both edges of a period (its entry with the vector read's wait
            // states), and that must keep up with the wave longer than the filter does.
            ASSERT_LE(top->captures * 2, top->edges + 2);
            EXPECT_LT(implied.filter_hz,
                      64e6 / static_cast<double>(top->period_edge_body + 15 + 2 + 10));
            EXPECT_NEAR(s.highest_passing, implied.filter_hz, 0.1 * implied.filter_hz);
        } else {
            EXPECT_LT(implied.throughput_high_hz, implied.filter_hz);
            EXPECT_GE(s.highest_passing, 0.97 * implied.throughput_low_hz);
            EXPECT_LE(s.highest_passing, 1.03 * implied.throughput_high_hz);
        }

        // A little past it, edges are lost or the filter swallows the short phase, yet the
        // meter reports no false value: its results are the wave's, stale, or none yet.
        const EdgeCheck past = check(1.05 * s.lowest_failing, duty);
        EXPECT_FALSE(perf::passes(past));
        EXPECT_EQ(past.false_values, 0);
        if (!c.filter_binds) throughput_high = implied.throughput_high_hz;
    }
    // Far past it, the handler cannot keep up with the edges: many are lost, and still no
    // false value is reported.
    for (const double factor : {1.5, 2.0, 3.0}) {
        const EdgeCheck flooded = check(factor * throughput_high, 0.5);
        EXPECT_GT(flooded.over_captures, flooded.edges / 10) << factor;
        EXPECT_EQ(flooded.false_values, 0) << factor;
    }
}

// At a low frequency a phase is measured right down to what the input filter passes (8
// samples at 64 MHz): far shorter than the handler's latency, since each kind of edge has its
// own capture register.
TEST_F(LostEdges, ThePhaseTheFilterPassesIsMeasuredRight) {
    std::string error;
    for (const bool high : {true, false}) {
        int counts = 0;
        ASSERT_TRUE(perf::shortest_phase(image, 1001.0, high, 64, counts, error)) << error;
        EXPECT_GE(counts, 8) << high;
        EXPECT_LE(counts, 10) << high;
    }
}

}  // namespace
