// Edges nobody observes are not events: quadrive's standard scenario with the encoder's edges
// (and the motor's sub-steps) computed when TIM2's CNT is read and TIM1's PWM edges handed to
// the bridge when the motor's state is asked for, against the same run with every edge an
// event. The firmware must see the same: every value it reads from a device register (TIM2's
// CNT included), every change of every pad but the encoder's and the PWM's (which are not
// driven while computed), its serial output and the bench's readings at every 100 ms, with
// the PWM probes' edge counts and the picosecond of their last edges.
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
    bool fed = false;       // TIM2 counted from the encoder's feed at some check
    bool computed = false;  // TIM1 handed the bridge its edges at some check
    std::uint64_t events = 0;
};

void mix(std::uint64_t& h, std::uint64_t v) {
    h ^= v;
    h *= 0x100000001B3ULL;
}

enum class Edges {
    Observed,   // the defaults: encoder and PWM edges computed while nobody observes them
    PwmAlways,  // the encoder's computed, the PWM's events
    Always,     // every edge an event
};

// motor_step: the motor's sub-step, or MotorStepper::kChosenStep; none: the bench's own.
Seen run(Edges edges, bool idle_skipping, std::optional<sim::Picos> motor_step = {}) {
    Seen seen;
    perf::Instrument in("quadrive", perf::image_path("quadrive"));
    EXPECT_TRUE(in.ok()) << in.error();
    if (!in.ok()) return seen;
    sim::Chip& chip = in.chip();
    if (edges == Edges::Always) in.set("encoder.edges", "always");
    if (edges != Edges::Observed) in.set("pwm.edges", "always");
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
        if (pad.name() == "PA12" || pad.name() == "PA11") continue;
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
        for (const auto* probe : {&bench.cw_probe(), &bench.ccw_probe()}) {
            line += std::to_string(probe->rising_edges()) + "/" + std::to_string(probe->pulses()) +
                    "@" + std::to_string(probe->last_edge()) + " ";
        }
        seen.readings.push_back(line);
        seen.fed = seen.fed || bench.encoder_lazy();
        seen.computed = seen.computed || bench.pwm_computed();
    }
    seen.serial = bench.serial().received_text();
    seen.events = chip.scheduler().events_run();
    return seen;
}

void expect_same(const Seen& lazy, const Seen& edges) {
    EXPECT_TRUE(lazy.fed);
    EXPECT_TRUE(lazy.computed);
    EXPECT_FALSE(edges.computed);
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
    const Seen lazy = run(Edges::Observed, false);
    const Seen edges = run(Edges::Always, false);
    EXPECT_FALSE(edges.fed);
    expect_same(lazy, edges);
    EXPECT_GT(lazy.reads.size(), 40'000u);
    // The motor turned (the ramp to 500 rev/min and the hold): the feed had edges to count.
    EXPECT_NE(lazy.readings.back().find("direction=cw"), std::string::npos) << lazy.readings.back();
}

// With idle skipping (how the bench runs it) the runs skip the same instructions too; the PWM's
// edges computed alone against them as events, and both against every edge an event.
TEST_F(LazyEvents, QuadriveReadsTheSameWithIdleSkipping) {
    const Seen lazy = run(Edges::Observed, true);
    const Seen pwm_events = run(Edges::PwmAlways, true);
    EXPECT_TRUE(pwm_events.fed);
    expect_same(lazy, pwm_events);
    const Seen edges = run(Edges::Always, true);
    EXPECT_FALSE(edges.fed);
    expect_same(lazy, edges);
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
    const double chosen =
        hold_rpm(run(Edges::Observed, true, sim::bench::MotorStepper::kChosenStep));
    const double grid10 = hold_rpm(run(Edges::Observed, true, sim::bench::MotorStepper::kGridStep));
    const double grid5 = hold_rpm(run(Edges::Observed, true, 5 * sim::kPicosPerMicro));
    EXPECT_NEAR(chosen, grid10, 0.001 * grid10);  // 540.05 against 539.90 rev/min
    EXPECT_NEAR(grid5, grid10, 0.001 * grid10);   // 540.10
}

// A system reset builds TIM1 and TIM2 anew: the bench's encoder feeds the new TIM2, the new
// TIM1 hands the bridge its edges, and the firmware that boots again reads what it would read
// with every edge an event.
struct AfterReset {
    std::string text;
    bool lazy = false;
    bool computed = false;
};

AfterReset run_with_reset(bool every_edge) {
    perf::Instrument in("quadrive", perf::image_path("quadrive"));
    EXPECT_TRUE(in.ok()) << in.error();
    auto& bench = static_cast<sim::bench::QuadriveBench&>(in.bench());
    if (every_edge) in.set("encoder.edges", "always");
    if (every_edge) in.set("pwm.edges", "always");
    in.send("STARTM\n", 100 * sim::kPicosPerMilli);
    EXPECT_TRUE(in.run_until(1500 * sim::kPicosPerMilli)) << in.error();
    in.chip().system_reset("debugger");
    in.send("STARTM\n", 1800 * sim::kPicosPerMilli);
    for (int k = 0; k < 6; ++k) in.send("GETSPD\n", (2500 + 400 * k) * sim::kPicosPerMilli);
    EXPECT_TRUE(in.run_until(5 * sim::kPicosPerSecond)) << in.error();
    return {bench.serial().received_text(), bench.encoder_lazy(), bench.pwm_computed()};
}

TEST_F(LazyEvents, TheNewTim2AfterAResetCountsFromTheEncoder) {
    const AfterReset lazy = run_with_reset(false);
    const AfterReset edges = run_with_reset(true);
    EXPECT_TRUE(lazy.lazy);
    EXPECT_TRUE(lazy.computed);
    EXPECT_FALSE(edges.lazy);
    EXPECT_FALSE(edges.computed);
    EXPECT_NE(lazy.text.find("Motor Speed: "), std::string::npos) << lazy.text;
    EXPECT_EQ(lazy.text, edges.text);
}

// Whoever looks at the PWM pads sees them as the per-edge events would show them: a read of
// GPIOA's IDR at any moment (the pads driven to their levels first), and a trace started on
// PA12 while the motor runs (the edges events again from then on, each one a pad change).
struct PadLook {
    std::vector<std::uint32_t> idr;
    std::uint64_t pa12_rises = 0;
    std::uint64_t probe_rises = 0;
    bool computed_before = false;
    bool computed_after = false;
};

PadLook look_at_pads(bool pwm_events) {
    PadLook look;
    perf::Instrument in("quadrive", perf::image_path("quadrive"));
    EXPECT_TRUE(in.ok()) << in.error();
    auto& bench = static_cast<sim::bench::QuadriveBench&>(in.bench());
    if (pwm_events) in.set("pwm.edges", "always");
    in.send("STARTM\n", 50 * sim::kPicosPerMilli);
    sim::Chip& chip = in.chip();
    // Every 7.3 us over two PWM periods, and again later, as a wait loop polling IDR would.
    for (const sim::Picos from : {800 * sim::kPicosPerMilli, 1100 * sim::kPicosPerMilli}) {
        for (sim::Picos t = from; t < from + 202 * sim::kPicosPerMicro; t += 7'300'000) {  // 7.3 us
            EXPECT_TRUE(in.run_until(t)) << in.error();
            std::uint32_t v = 0;
            chip.bus().read(0x50000010, 4, v);  // GPIOA IDR
            look.idr.push_back(v);
        }
    }
    look.computed_before = bench.pwm_computed();
    sim::Pad& pa12 = chip.pad("PA12");
    pa12.on_change([&look](const sim::Pad& p) { look.pa12_rises += p.level() ? 1 : 0; });
    pa12.watch_edges();  // what the VCD writer does
    look.computed_after = bench.pwm_computed();
    const std::uint64_t rises0 = bench.cw_probe().rising_edges();
    EXPECT_TRUE(in.run_until(1300 * sim::kPicosPerMilli)) << in.error();
    look.probe_rises = bench.cw_probe().rising_edges() - rises0;
    return look;
}

TEST_F(LazyEvents, ThePwmPadsShowTheirLevelsWheneverLookedAt) {
    const PadLook computed = look_at_pads(false);
    const PadLook events = look_at_pads(true);
    EXPECT_TRUE(computed.computed_before);
    EXPECT_FALSE(computed.computed_after);
    EXPECT_FALSE(events.computed_before);
    EXPECT_EQ(computed.idr, events.idr);
    // Both levels of PA12 (PA10's bit) were seen: the samples caught the PWM on and off.
    std::uint32_t high = 0, low = 0;
    for (std::uint32_t v : computed.idr) (((v >> 10) & 1u) != 0 ? high : low)++;
    EXPECT_GT(high, 0u);
    EXPECT_GT(low, 0u);
    // After the trace started: one rising edge a 101 us period, each a pad change too.
    EXPECT_NEAR(static_cast<double>(computed.pa12_rises), 200 * 1000 / 101.0, 2.0);
    EXPECT_EQ(computed.pa12_rises, computed.probe_rises);
    EXPECT_EQ(computed.pa12_rises, events.pa12_rises);
}

// TIM1's flags, set by steps that are not events while its outputs are computed, read as the
// events would have left them: read and cleared at every clock cycle over a PWM period and a
// half (so at each step's own picosecond too), then a fraction of a period apart; an interrupt
// enabled on TIM1 (its NVIC line off) makes the edges events again.
struct Tim1Look {
    std::vector<std::uint32_t> sr;
    bool computed_before = false;
    bool computed_with_interrupt = false;
    bool sr_stable = true;  // what the idle skipper is told about a loop that polls SR
};

Tim1Look look_at_tim1(bool pwm_events) {
    constexpr std::uint32_t kTim1 = 0x40012C00, kDier = kTim1 + 0x0C, kSr = kTim1 + 0x10;
    constexpr sim::Picos kCycle = 15'625;  // 64 MHz
    Tim1Look look;
    perf::Instrument in("quadrive", perf::image_path("quadrive"));
    EXPECT_TRUE(in.ok()) << in.error();
    auto& bench = static_cast<sim::bench::QuadriveBench&>(in.bench());
    if (pwm_events) in.set("pwm.edges", "always");
    in.send("STARTM\n", 50 * sim::kPicosPerMilli);
    sim::Chip& chip = in.chip();
    auto read_and_clear = [&](sim::Picos t) {
        EXPECT_TRUE(in.run_until(t)) << in.error();
        std::uint32_t v = 0;
        chip.bus().read(kSr, 4, v);
        chip.bus().write(kSr, 0, 4);
        look.sr.push_back(v);
    };
    sim::Picos t = 900 * sim::kPicosPerMilli;
    for (int k = 0; k < 6464 * 3 / 2; ++k, t += kCycle) read_and_clear(t);
    for (int k = 0; k < 40; ++k, t += 13'700'000) read_and_clear(t);  // 13.7 us
    look.computed_before = bench.pwm_computed();
    look.sr_stable = chip.tim1().read_is_stable(0x10);
    chip.bus().write(kDier, 1u << 1, 4);  // CC1IE
    look.computed_with_interrupt = bench.pwm_computed();
    return look;
}

TEST_F(LazyEvents, Tim1FlagsReadAsTheEventsLeftThemAndAnInterruptMakesEdgesEvents) {
    const Tim1Look computed = look_at_tim1(false);
    const Tim1Look events = look_at_tim1(true);
    EXPECT_TRUE(computed.computed_before);
    EXPECT_FALSE(computed.computed_with_interrupt);
    EXPECT_FALSE(computed.sr_stable);  // its flags change between events
    EXPECT_EQ(computed.sr, events.sr);
    std::uint32_t any = 0, all = ~0u;
    for (std::uint32_t v : computed.sr) {
        any |= v;
        all &= v;
    }
    EXPECT_NE(any & 1u, 0u);  // UIF seen in some windows
    EXPECT_EQ(all & 1u, 0u);  // and not in others
}

}  // namespace
