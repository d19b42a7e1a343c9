// wavelab's meter against its input rate, swept on the real image in simulated time: every
// edge captured and both results the wave's up to the limit the capture handler's cycles
// imply, wrong beyond it. The handler takes each edge's kind from PA1, read after the capture:
// on a 25 % wave that read binds first, and past it kinds are misread. On a 50 % wave the two
// captures of a period bind first: past it the second waits behind the first, reads PA1 late
// and misreads too. Where even back-to-back captures cannot keep up, edges are lost (two come
// before the handler has read the first) and the results span more of the wave than they
// should: a pulse width counted from an earlier period edge, a period that took in more.
#include <gtest/gtest.h>

#include <filesystem>

#include "lost_edge_sweep.h"
#include "scenario.h"

namespace {

using perf::EdgeCheck;

class LostEdges : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(image))
            GTEST_SKIP() << image << " not built";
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
TEST_F(LostEdges, MeasuredRightUpToTheLimitTheHandlersCyclesImplyWrongPastIt) {
    std::uint64_t latency = 0;
    std::string error;
    ASSERT_TRUE(perf::input_read_latency(image, latency, error)) << error;
    struct Case {
        double duty;
        bool phase_binds;  // the read of PA1 sets the limit (else the two captures' cycles)
    };
    double throughput_high = 0;
    for (const Case& c : {Case{0.25, true}, Case{0.5, false}}) {
        SCOPED_TRACE(c.duty);
        perf::EdgeSweep s;
        ASSERT_TRUE(perf::sweep(image, c.duty, 150'000, 25'000, 1'000, s, error)) << error;
        EXPECT_LE(s.lowest_failing - s.highest_passing, 1'000);
        const EdgeCheck* top = s.at(s.highest_passing);
        ASSERT_NE(top, nullptr);
        EXPECT_FALSE(top->lost());
        EXPECT_EQ(top->wrong, 0);
        EXPECT_GT(top->edges, 4000u);

        const perf::ImpliedLimit implied =
            perf::implied_limit(top->period_edge_body, top->pulse_end_body, latency, c.duty);
        if (c.phase_binds) {
            EXPECT_LT(implied.phase_hz, implied.throughput_low_hz);
            // Within the one cycle the instruction under way may add to the latency measured
            // from an idle loop (about 2.3 % of its 44 cycles with the vector read's and the
            // fetches' wait states).
            EXPECT_NEAR(s.highest_passing, implied.phase_hz, 0.03 * implied.phase_hz);
        } else {
            EXPECT_LT(implied.throughput_high_hz, implied.phase_hz);
            EXPECT_GE(s.highest_passing, implied.throughput_low_hz);
            EXPECT_LE(s.highest_passing, implied.throughput_high_hz);
        }

        // A little past it, kinds are misread: the results are wrong.
        const EdgeCheck past = check(1.05 * s.lowest_failing, c.duty);
        EXPECT_GT(past.wrong, 0);
        throughput_high = implied.throughput_high_hz;
    }
    // Where even back-to-back captures cannot keep up, edges are lost and the results span
    // more of the wave than they should.
    const EdgeCheck flooded = check(1.5 * throughput_high, 0.5);
    EXPECT_TRUE(flooded.lost()) << flooded.edges << " edges, " << flooded.captures << " captures";
    EXPECT_GT(flooded.spanning, 0);
}

}  // namespace
