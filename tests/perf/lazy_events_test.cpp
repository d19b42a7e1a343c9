// Edges nobody observes are not events: quadrive's standard scenario with the encoder's edges
// (and the motor's sub-steps) computed when TIM2's CNT is read, against the same run with
// every edge an event. The firmware must see the same: every value it reads from a device
// register (TIM2's CNT included), every change of every pad but the encoder's two, its serial
// output and the bench's readings at every 100 ms.
//
// The other standard scenarios have no such model: wavelab's input edges are captured (an
// interrupt observes each), ohmtrack and sampletap's benches make no edges.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/quadrive_bench.h"
#include "bench/serial_peer.h"
#include "scenario.h"

namespace {

struct Seen {
    std::vector<std::array<std::uint64_t, 3>> reads;  // time, address, value
    std::uint64_t pad_hash = 0xCBF29CE484222325ULL;
    std::uint64_t pad_changes = 0;
    std::vector<std::string> readings;  // the bench's status every 100 ms
    std::string serial;
    bool fed = false;  // TIM2 counted from the encoder's feed at some check
    std::uint64_t events = 0;
};

void mix(std::uint64_t& h, std::uint64_t v) {
    h ^= v;
    h *= 0x100000001B3ULL;
}

// motor_step: the motor's sub-step, or MotorStepper::kChosenStep; none: the bench's own.
Seen run(bool every_edge, bool idle_skipping, std::optional<sim::Picos> motor_step = {}) {
    Seen seen;
    perf::Instrument in("quadrive", perf::image_path("quadrive"));
    EXPECT_TRUE(in.ok()) << in.error();
    if (!in.ok()) return seen;
    sim::Chip& chip = in.chip();
    if (every_edge) in.set("encoder.edges", "always");
    if (motor_step) {
        static_cast<sim::bench::QuadriveBench&>(in.bench()).set_motor_step(*motor_step);
    }
    chip.cpu().set_idle_skipping(idle_skipping);
    chip.bus().on_device_read([&](std::uint32_t addr, unsigned, std::uint32_t v) {
        seen.reads.push_back({chip.scheduler().now(), addr, v});
    });
    for (std::size_t i = 0; i < chip.pads().size(); ++i) {
        sim::Pad& pad = *chip.pads()[i];
        if (pad.name() == "PA15" || pad.name() == "PA1") continue;
        pad.on_change([&seen, i](const sim::Pad& p) {
            mix(seen.pad_hash, p.last_change());
            mix(seen.pad_hash, i * 4 + (p.level() ? 1 : 0) + (p.floating() ? 2 : 0));
            ++seen.pad_changes;
        });
    }
    const sim::Picos end = perf::start_standard_scenario(in);
    auto& bench = static_cast<sim::bench::QuadriveBench&>(in.bench());
    for (sim::Picos t = 0; t < end;) {
        t = std::min(end, t + 100 * sim::kPicosPerMilli);
        EXPECT_TRUE(in.run_until(t)) << in.error();
        std::string line;
        for (const auto& r : bench.status()) line += r.name + "=" + r.value + " ";
        seen.readings.push_back(line);
        seen.fed = seen.fed || bench.encoder_lazy();
    }
    seen.serial = bench.serial().received_text();
    seen.events = chip.scheduler().events_run();
    return seen;
}

void expect_same(const Seen& lazy, const Seen& edges) {
    EXPECT_TRUE(lazy.fed);
    EXPECT_FALSE(edges.fed);
    EXPECT_LT(lazy.events * 5, edges.events);  // the point of it
    ASSERT_EQ(lazy.reads.size(), edges.reads.size());
    for (std::size_t i = 0; i < lazy.reads.size(); ++i) {
        ASSERT_EQ(lazy.reads[i], edges.reads[i]) << "read " << i << " at " << lazy.reads[i][0]
                                                 << " ps of 0x" << std::hex << lazy.reads[i][1];
    }
    EXPECT_EQ(lazy.pad_changes, edges.pad_changes);
    EXPECT_EQ(lazy.pad_hash, edges.pad_hash);
    EXPECT_EQ(lazy.serial, edges.serial);
    ASSERT_EQ(lazy.readings.size(), edges.readings.size());
    for (std::size_t i = 0; i < lazy.readings.size(); ++i) {
        EXPECT_EQ(lazy.readings[i], edges.readings[i]) << "at " << (i + 1) * 100 << " ms";
    }
}

class LazyEvents : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(perf::image_path("quadrive"))) {
            GTEST_SKIP() << "quadrive not built";
        }
    }
};

// Without idle skipping every read the firmware makes reaches the bus in both runs.
TEST_F(LazyEvents, QuadriveReadsTheSameWithEveryInstructionExecuted) {
    const Seen lazy = run(false, false);
    const Seen edges = run(true, false);
    expect_same(lazy, edges);
    EXPECT_GT(lazy.reads.size(), 40'000u);
    // The motor turned (the ramp to 500 rev/min and the hold): the feed had edges to count.
    EXPECT_NE(lazy.readings.back().find("direction=cw"), std::string::npos) << lazy.readings.back();
}

// With idle skipping (how the bench runs it) the runs skip the same instructions too.
TEST_F(LazyEvents, QuadriveReadsTheSameWithIdleSkipping) {
    expect_same(run(false, true), run(true, true));
}

// The motor's sub-step chosen by accuracy (39 us, the bench's default) against the fixed 10 us
// grid the bench used before.
// The speed loop hunts around its set point (the PWM swings by a third from tick to tick), so
// any change to the motor's arithmetic, however small, soon puts its swings at other times:
// halving the grid to 5 us moves the run as much as the chosen step does. What stays is the
// speed the loop holds: over the 10 s hold, the mean from the encoder's counts agrees to a few
// hundredths of a percent across all three.
double hold_rpm(const Seen& s) {
    auto count_at = [&](std::size_t i) {
        const std::string& r = s.readings[i];
        const auto at = r.find("encoder=") + 8;
        return std::stod(r.substr(at, r.find(' ', at) - at));
    };
    const std::size_t from = 110, to = s.readings.size() - 1;  // 11 s to the end (21 s)
    return (count_at(to) - count_at(from)) / 19'400.0 * 60.0 /
           (0.1 * static_cast<double>(to - from));
}

TEST_F(LazyEvents, ChosenMotorStepHoldsTheSpeedTheFixedGridDid) {
    const double chosen = hold_rpm(run(false, true, sim::bench::MotorStepper::kChosenStep));
    const double grid10 = hold_rpm(run(false, true, sim::bench::MotorStepper::kGridStep));
    const double grid5 = hold_rpm(run(false, true, 5 * sim::kPicosPerMicro));
    EXPECT_NEAR(chosen, grid10, 0.001 * grid10);  // 540.05 against 539.90 rev/min
    EXPECT_NEAR(grid5, grid10, 0.001 * grid10);   // 540.10
}

// A system reset builds TIM2 anew: the bench's encoder feeds the new timer, and the firmware
// that boots again reads what it would read with every edge an event.
std::pair<std::string, bool> run_with_reset(bool every_edge) {
    perf::Instrument in("quadrive", perf::image_path("quadrive"));
    EXPECT_TRUE(in.ok()) << in.error();
    auto& bench = static_cast<sim::bench::QuadriveBench&>(in.bench());
    if (every_edge) in.set("encoder.edges", "always");
    in.send("STARTM\n", 100 * sim::kPicosPerMilli);
    EXPECT_TRUE(in.run_until(1500 * sim::kPicosPerMilli)) << in.error();
    in.chip().system_reset("debugger");
    in.send("STARTM\n", 1800 * sim::kPicosPerMilli);
    for (int k = 0; k < 6; ++k) in.send("GETSPD\n", (2500 + 400 * k) * sim::kPicosPerMilli);
    EXPECT_TRUE(in.run_until(5 * sim::kPicosPerSecond)) << in.error();
    return {bench.serial().received_text(), bench.encoder_lazy()};
}

TEST_F(LazyEvents, TheNewTim2AfterAResetCountsFromTheEncoder) {
    const auto [lazy_text, lazy] = run_with_reset(false);
    const auto [edge_text, edges] = run_with_reset(true);
    EXPECT_TRUE(lazy);
    EXPECT_FALSE(edges);
    EXPECT_NE(lazy_text.find("Motor Speed: "), std::string::npos) << lazy_text;
    EXPECT_EQ(lazy_text, edge_text);
}

}  // namespace
