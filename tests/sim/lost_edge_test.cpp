// wavelab's meter against its input rate, swept on the real image in simulated time: below the
// highest clean frequency every edge is captured and both results are the wave's; above it
// edges are lost and the results span more of the wave than they should (a pulse width from
// an earlier period edge, a period that took in more than one); and the limit is where the
// capture handler's cycles fill the period.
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
    EdgeCheck check(double hz) {
        EdgeCheck c;
        std::string error;
        EXPECT_TRUE(perf::check_frequency(image, hz, c, error)) << error;
        return c;
    }
    const std::string image = perf::image_path("wavelab");
};

TEST_F(LostEdges, CleanUpToTheSweptLimitWrongAboveItWhereTheHandlersCyclesFillThePeriod) {
    perf::EdgeSweep sweep;
    std::string error;
    ASSERT_TRUE(perf::sweep_lost_edges(image, 150'000, 25'000, 1'000, sweep, error)) << error;
    ASSERT_GT(sweep.highest_clean, 100'000) << "the handler is far slower than it should be";
    EXPECT_LE(sweep.lowest_lossy - sweep.highest_clean, 1'000);

    // At the limit: every edge captured, every sampled result the wave's.
    const EdgeCheck clean = check(sweep.highest_clean);
    EXPECT_FALSE(clean.lost()) << clean.edges << " edges, " << clean.captures << " captures";
    EXPECT_EQ(clean.wrong, 0);
    EXPECT_GT(clean.edges, 4000u);
    // The two captures of a period, tail-chained, take about the whole period there.
    const double implied = perf::implied_limit_hz(clean.period_edge_cycles, clean.pulse_end_cycles);
    EXPECT_NEAR(implied, sweep.highest_clean, 0.01 * sweep.highest_clean);

    // Well above it: edges lost, and results that span more of the wave than they should.
    const EdgeCheck lossy = check(1.1 * sweep.lowest_lossy);
    EXPECT_TRUE(lossy.lost()) << lossy.edges << " edges, " << lossy.captures << " captures";
    EXPECT_GT(lossy.wrong, 0);
    EXPECT_GT(lossy.spanning, 0);
}

}  // namespace
