#include "soc/timer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock_tree.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"

namespace {

using sim::ClockGate;
using sim::ClockId;
using sim::Picos;
using sim::Timer;
namespace tim = sim::tim;

constexpr Picos kTk = 15'625;  // one kernel clock at 64 MHz
constexpr Picos kUs = sim::kPicosPerMicro;

class TestClocks : public sim::ClockTree {
public:
    std::uint64_t hz(ClockId) const override { return hz_; }
    bool enabled(ClockGate) const override { return on_; }
    void set_hz(std::uint64_t hz) {
        hz_ = hz;
        notify_change();
    }
    void set_enabled(bool on) {
        on_ = on;
        notify_change();
    }

private:
    std::uint64_t hz_ = 64'000'000;
    bool on_ = true;
};

const Timer::Config kTim1{"TIM1", 16, true, ClockGate::Tim1};
const Timer::Config kTim2{"TIM2", 32, false, ClockGate::Tim2};
const Timer::Config kTim3{"TIM3", 16, false, ClockGate::Tim3};

// One timer on the bus, its clocks, and a log of its trigger output.
struct Rig {
    explicit Rig(const Timer::Config& config) : tim(config, sched, clocks, diag) {
        tim.on_trgo([this] { trgo.push_back(sched.now()); });
    }
    void wr(std::uint32_t offset, std::uint32_t value) { tim.write(offset, value, 4); }
    std::uint32_t rd(std::uint32_t offset) { return tim.read(offset, 4); }
    void set(std::uint32_t offset, std::uint32_t bits) { wr(offset, rd(offset) | bits); }
    void at(Picos t) { sched.run_until(t); }

    TestClocks clocks;
    sim::Scheduler sched;
    sim::Diagnostics diag;
    Timer tim;
    std::vector<Picos> trgo;
};

// What a channel's output does: (time, level), level -1 while the timer does not drive it.
struct Probe {
    Probe(Rig& rig, int n) {
        sim::PinFunction& pin = rig.tim.channel(n);
        pin.on_drive_change([this, &rig, &pin] {
            seen.emplace_back(rig.sched.now(), pin.driving() ? int{pin.drive_level()} : -1);
        });
    }
    std::vector<std::pair<Picos, int>> seen;
};
using Levels = std::vector<std::pair<Picos, int>>;

// ---------------------------------------------------------------------------------------------
// Time base: update events, prescaler and auto-reload

struct UpdateCase {
    const char* what;
    std::uint32_t psc, arr, cr1;  // cr1 without CEN
    bool ug;                      // UG right after CEN
    std::vector<Picos> trgo;      // the first three TRGO (MMS = update) pulses after CEN
};

TEST(Timer, UpdateEventsComeAtTheCountsOfEachMode) {
    const UpdateCase cases[] = {
        // No UG: the first period runs with the reset prescaler, 11 counts at 64 MHz.
        {"edge, PSC 63999 ARR 10, first period undivided",
         63999,
         10,
         0,
         false,
         {11 * kTk, 11 * kTk + 11'000 * kUs, 11 * kTk + 22'000 * kUs}},
        // Centre-aligned: one update per ARR counts, at the top and at the bottom.
        {"centre 1, PSC 63 ARR 1000",
         63,
         1000,
         0x20,
         false,
         {1000 * kTk, 1000 * kTk + 1000 * kUs, 1000 * kTk + 2000 * kUs}},
        {"edge, PSC 63 ARR 1000",
         63,
         1000,
         0,
         false,
         {1001 * kTk, 1001 * kTk + 1001 * kUs, 1001 * kTk + 2002 * kUs}},
        // UG makes the prescaler effective at once and is itself an update.
        {"edge with UG, PSC 63 ARR 99", 63, 99, 0, true, {0, 100 * kUs, 200 * kUs}},
        // Counting down: ARR .. 0, the update on the step from 0 back to ARR.
        {"edge down with UG, PSC 0 ARR 9", 0, 9, 0x10, true, {0, 10 * kTk, 20 * kTk}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(kTim3);
        r.wr(tim::kPsc, c.psc);
        r.wr(tim::kArr, c.arr);
        r.wr(tim::kCr2, 0x20);  // MMS = 010: update as TRGO
        r.wr(tim::kCr1, c.cr1);
        r.set(tim::kCr1, 0x1);
        if (c.ug) r.wr(tim::kEgr, 0x1);
        r.at(c.trgo.back() + 1);
        ASSERT_GE(r.trgo.size(), 3u);
        EXPECT_EQ(std::vector<Picos>(r.trgo.begin(), r.trgo.begin() + 3), c.trgo);
    }
}

TEST(Timer, PrescalerWrittenMidPeriodActsFromTheNextUpdate) {
    Rig r(kTim3);
    r.wr(tim::kCr2, 0x20);
    r.wr(tim::kArr, 99);
    r.wr(tim::kCr1, 0x1);
    r.wr(tim::kEgr, 0x1);
    r.at(50 * kTk);
    EXPECT_EQ(r.rd(tim::kCnt), 50u);
    r.wr(tim::kPsc, 1);
    EXPECT_EQ(r.rd(tim::kPsc), 1u);
    r.at(80 * kTk);
    EXPECT_EQ(r.rd(tim::kCnt), 80u);  // still counting every kernel clock
    r.at(400 * kTk);
    EXPECT_EQ(r.trgo, (std::vector<Picos>{0, 100 * kTk, 300 * kTk}));
    EXPECT_EQ(r.rd(tim::kCnt), 50u);  // (400 - 300) / 2
}

TEST(Timer, AutoReloadActsAtOnceOrAtTheUpdateWithArpe) {
    struct Case {
        const char* what;
        std::uint32_t cr1;
        Picos write_at;
        std::uint32_t arr;
        Picos first, second;  // the updates after the write, in kernel clocks
    } cases[] = {
        {"ARPE 0: the running period ends at the new value", 0x1, 20, 49, 50, 100},
        {"ARPE 1: the old period ends, the next is short", 0x81, 20, 49, 100, 150},
        // Below the counter: it runs on to its full range and wraps without an update.
        {"ARPE 0, ARR below CNT", 0x1, 60, 49, 65536 + 50, 65536 + 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(kTim3);
        r.wr(tim::kCr2, 0x20);
        r.wr(tim::kArr, 99);
        r.wr(tim::kCr1, c.cr1);
        r.wr(tim::kEgr, 0x1);
        r.at(c.write_at * kTk);
        r.wr(tim::kArr, c.arr);
        EXPECT_EQ(r.rd(tim::kArr), c.arr);
        r.at(c.second * kTk);
        EXPECT_EQ(r.trgo, (std::vector<Picos>{0, c.first * kTk, c.second * kTk}));
    }
}

TEST(Timer, RepetitionCounterAndOnePulseMode) {
    Rig rep(kTim1);  // RCR 2: one update every third overflow
    rep.wr(tim::kCr2, 0x20);
    rep.wr(tim::kArr, 9);
    rep.wr(tim::kRcr, 2);
    rep.wr(tim::kEgr, 0x1);  // loads the repetition counter (and is an update itself)
    rep.wr(tim::kCr1, 0x1);
    rep.at(70 * kTk);
    EXPECT_EQ(rep.trgo, (std::vector<Picos>{0, 30 * kTk, 60 * kTk}));

    Rig one(kTim3);  // OPM: the counter stops at the first update
    one.wr(tim::kArr, 9);
    one.wr(tim::kCr1, 0x9);
    one.at(50 * kTk);
    EXPECT_EQ(one.rd(tim::kCr1) & 0x1u, 0u);
    EXPECT_EQ(one.rd(tim::kCnt), 0u);
    EXPECT_EQ(one.rd(tim::kSr) & 0x1u, 0x1u);
}

TEST(Timer, FollowsTheKernelClockWhenItChangesMidRun) {
    Rig r(kTim3);
    r.clocks.set_hz(16'000'000);
    r.wr(tim::kCr2, 0x20);
    r.wr(tim::kArr, 999);
    r.wr(tim::kCr1, 0x1);
    const Picos switch_at = 500 * 62'500;  // 500 counts at 16 MHz
    r.at(switch_at);
    EXPECT_EQ(r.rd(tim::kCnt), 500u);
    r.clocks.set_hz(64'000'000);  // the PLL takes over
    r.at(switch_at + 1500 * kTk + 1);
    EXPECT_EQ(r.trgo, (std::vector<Picos>{switch_at + 500 * kTk, switch_at + 1500 * kTk}));
}

TEST(Timer, ClockGateOffFreezesTheTimerAndHidesItsRegisters) {
    Rig r(kTim3);
    r.wr(tim::kArr, 999);
    r.wr(tim::kCr1, 0x1);
    r.at(100 * kTk);
    r.clocks.set_enabled(false);
    EXPECT_EQ(r.rd(tim::kCnt), 0u);
    r.wr(tim::kArr, 5);  // ignored
    EXPECT_TRUE(r.tim.read_is_stable(tim::kCnt));
    r.at(500 * kTk);
    r.clocks.set_enabled(true);
    EXPECT_EQ(r.rd(tim::kCnt), 100u);
    EXPECT_EQ(r.rd(tim::kArr), 999u);
    r.at(510 * kTk);
    EXPECT_EQ(r.rd(tim::kCnt), 110u);
    EXPECT_FALSE(r.tim.read_is_stable(tim::kCnt));
}

TEST(Timer, UpdateFlagAndInterruptLinesAreFlagAndEnable) {
    Rig r(kTim1);
    r.wr(tim::kArr, 9);
    r.wr(tim::kCr1, 0x4);  // URS: UG does not set UIF
    r.wr(tim::kEgr, 0x1);
    EXPECT_EQ(r.rd(tim::kSr), 0u);
    r.wr(tim::kCr1, 0x0);
    r.wr(tim::kEgr, 0x1);
    EXPECT_EQ(r.rd(tim::kSr), 0x1u);
    r.wr(tim::kSr, 0xFFFFFFFEu);  // rc_w0: a 0 clears, a 1 leaves
    EXPECT_EQ(r.rd(tim::kSr), 0u);

    r.wr(tim::kDier, 0x1 | 0x2);  // UIE, CC1IE
    r.wr(tim::kCcr1, 4);
    r.wr(tim::kCr1, 0x1);
    r.at(4 * kTk - 1);
    EXPECT_FALSE(r.tim.irq_cc().level());
    r.at(4 * kTk);  // CNT reaches CCR1 = 4: the capture/compare line, not the update line
    EXPECT_TRUE(r.tim.irq_cc().level());
    EXPECT_FALSE(r.tim.irq().level());
    r.at(10 * kTk);  // overflow; channels 2 to 4 (CCR 0) match at the wrap to 0
    EXPECT_TRUE(r.tim.irq().level());
    EXPECT_EQ(r.rd(tim::kSr), 0x1Fu);
    r.wr(tim::kSr, 0xFFFFFFFFu);
    EXPECT_EQ(r.rd(tim::kSr), 0x1Fu);
    r.wr(tim::kSr, ~0x1u);
    EXPECT_FALSE(r.tim.irq().level());
    EXPECT_TRUE(r.tim.irq_cc().level());
    r.wr(tim::kDier, 0x0);
    EXPECT_FALSE(r.tim.irq_cc().level());

    r.wr(tim::kCr1, 0x3);  // UDIS: no update events at all
    r.wr(tim::kSr, 0);
    r.at(40 * kTk);
    EXPECT_EQ(r.rd(tim::kSr) & 0x1u, 0u);
    EXPECT_TRUE(r.tim.read_is_stable(tim::kSr));
    EXPECT_FALSE(r.tim.read_is_stable(tim::kCnt));
}

TEST(Timer, TriggerOutputFollowsMms) {
    struct Case {
        std::uint32_t mms;
        std::vector<Picos> trgo;
    } cases[] = {
        {0x00, {2 * kTk}},            // reset: the UG write
        {0x10, {kTk}},                // enable: CEN set
        {0x20, {2 * kTk, 12 * kTk}},  // update: the UG and the overflow after it
        {0x40, {12 * kTk}},           // OC1REF rising: PWM 1, CCR1 = 3, high again at the wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mms);
        Rig r(kTim3);
        r.wr(tim::kArr, 9);
        r.wr(tim::kCcmr1, 0x60);
        r.wr(tim::kCcr1, 3);
        r.wr(tim::kCr2, c.mms);
        r.at(kTk);
        r.wr(tim::kCr1, 0x1);
        r.at(2 * kTk);
        r.wr(tim::kEgr, 0x1);
        r.at(15 * kTk);
        EXPECT_EQ(r.trgo, c.trgo);
    }
}

// ---------------------------------------------------------------------------------------------
// Output compare and PWM

struct PwmCase {
    const char* what;
    const Timer::Config* timer;
    int channel;
    std::uint32_t psc, arr, ccr;
    Picos high, period;  // 0 high: constantly low; high == period: constantly high
};

TEST(Timer, PwmMode1EdgeAlignedDrivesThePinAtExactEdgeTimes) {
    const PwmCase cases[] = {
        {"TIM1 CH3 PSC 63 ARR 100: 39 us of 101 us", &kTim1, 3, 63, 100, 39, 39 * kUs, 101 * kUs},
        {"TIM3 CH2 PSC 90 ARR 99: 7032.97 Hz", &kTim3, 2, 90, 99, 50, 50 * 91 * kTk,
         100 * 91 * kTk},
        {"TIM1 CH1 PSC 0 ARR 11720, CCR 2795", &kTim1, 1, 0, 11720, 2795, 2795 * kTk, 11721 * kTk},
        {"CCR 0: constantly low", &kTim3, 2, 0, 99, 0, 0, 100 * kTk},
        {"CCR above ARR: constantly high", &kTim3, 2, 0, 99, 100, 100 * kTk, 100 * kTk},
        {"TIM2 CH4, 32 bits", &kTim2, 4, 0, 0x1FFFF, 0x10000, 0x10000 * kTk, 0x20000 * kTk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(*c.timer);
        Probe probe(r, c.channel);
        const int k = c.channel - 1;
        r.wr(tim::kPsc, c.psc);
        r.wr(tim::kArr, c.arr);
        r.wr(tim::kCcr1 + 4 * static_cast<std::uint32_t>(k), c.ccr);
        r.wr(k < 2 ? tim::kCcmr1 : tim::kCcmr2, 0x60u << (8 * (k % 2)));  // PWM mode 1
        r.wr(tim::kCcer, 1u << (4 * k));
        if (c.timer->advanced) r.wr(tim::kBdtr, 0x8000);  // MOE
        r.wr(tim::kCr1, 0x1);
        r.wr(tim::kEgr, 0x1);
        r.at(3 * c.period - 1);
        Levels expected;
        if (c.high == 0 || c.high == c.period) {
            expected.emplace_back(0, c.high == 0 ? 0 : 1);
        } else {
            for (Picos p = 0; p < 3 * c.period; p += c.period) {
                expected.emplace_back(p, 1);
                expected.emplace_back(p + c.high, 0);
            }
        }
        EXPECT_EQ(probe.seen, expected);
    }
}

TEST(Timer, PwmCentreAlignedIsSymmetricAndFlagsMatchesCountingDown) {
    struct Case {
        std::uint32_t ccr;
        Levels levels;  // in kernel clocks; ARR 8: a period of 16 counts
    } cases[] = {
        {3, {{0, 1}, {3, 0}, {13, 1}, {19, 0}, {29, 1}}},
        {8, {{0, 1}}},  // CCR = ARR: constantly high
        {0, {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ccr);
        Rig r(kTim3);
        Probe probe(r, 1);
        r.wr(tim::kArr, 8);
        r.wr(tim::kCcr1, c.ccr);
        r.wr(tim::kCcmr1, 0x60);
        r.wr(tim::kCcer, 0x1);
        r.wr(tim::kCr1, 0x20);  // centre-aligned mode 1
        r.wr(tim::kEgr, 0x1);
        r.set(tim::kCr1, 0x1);
        r.at(5 * kTk);
        if (c.ccr == 3) {
            EXPECT_EQ(r.rd(tim::kSr) & 0x2u, 0u);  // the match counting up is not flagged
            EXPECT_EQ(r.rd(tim::kCr1) & 0x10u, 0u);
        }
        r.at(10 * kTk);
        EXPECT_EQ(r.rd(tim::kCr1) & 0x10u, 0x10u);  // DIR shows the way down
        r.at(14 * kTk);
        if (c.ccr == 3) {
            EXPECT_EQ(r.rd(tim::kSr) & 0x2u, 0x2u);
        }
        r.at(32 * kTk - 1);
        Levels expected;
        for (const auto& [t, level] : c.levels) expected.emplace_back(t * kTk, level);
        EXPECT_EQ(probe.seen, expected);
    }
}

TEST(Timer, CompareWriteActsAtOnceOrWithOcpeAtTheNextUpdate) {
    struct Case {
        const char* what;
        std::uint32_t ccmr1;
        Levels levels;  // in kernel clocks
    } cases[] = {
        // The output comes on low (CCR1 is still 0), then goes high with the compare value.
        // Written in the low phase: an irregular extra pulse up to the new value.
        {"no preload", 0x60, {{0, 0}, {0, 1}, {50, 0}, {60, 1}, {70, 0}, {100, 1}, {170, 0}}},
        {"OC1PE", 0x68, {{0, 0}, {0, 1}, {50, 0}, {100, 1}, {170, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(kTim1);
        Probe probe(r, 1);
        r.wr(tim::kCr1, 0x1);  // as sampletap: the counter starts before its set-up
        r.wr(tim::kBdtr, 0x8000);
        r.wr(tim::kCcmr1, c.ccmr1);
        r.wr(tim::kCcer, 0x1);
        r.wr(tim::kArr, 99);
        r.wr(tim::kCcr1, 50);
        r.wr(tim::kEgr, 0x1);
        r.at(60 * kTk);
        r.wr(tim::kCcr1, 70);
        EXPECT_EQ(r.rd(tim::kCcr1), 70u);
        r.at(200 * kTk - 1);
        Levels expected;
        for (const auto& [t, level] : c.levels) expected.emplace_back(t * kTk, level);
        EXPECT_EQ(probe.seen, expected);
    }
}

TEST(Timer, OutputsNeedCcxeAndOnTim1Moe) {
    Rig r(kTim1);
    Probe probe(r, 2);
    r.wr(tim::kCcmr1, 0x6000);  // channel 2 PWM mode 1
    r.wr(tim::kArr, 99);
    r.wr(tim::kCcr1 + 4, 50);
    r.wr(tim::kCcer, 0x10);  // CC2E, but MOE still 0: released
    r.wr(tim::kCr1, 0x1);
    r.at(10 * kTk);
    EXPECT_TRUE(probe.seen.empty());
    r.wr(tim::kBdtr, 0x8000);
    r.at(20 * kTk);
    r.wr(tim::kCcer, 0x30);  // CC2P: active low
    r.at(30 * kTk);
    r.wr(tim::kCcer, 0x00);
    r.at(40 * kTk);
    r.wr(tim::kCcer, 0x10);
    r.at(55 * kTk);            // past the compare: OC2REF low
    r.wr(tim::kCr2, 0x400);    // OIS2: idle high
    r.wr(tim::kBdtr, 0x0400);  // MOE 0 with OSSI: the idle level
    r.at(60 * kTk);
    r.wr(tim::kBdtr, 0x8000);
    r.at(70 * kTk);
    r.wr(tim::kEgr, 0x80);  // a break event clears MOE
    EXPECT_EQ(probe.seen, (Levels{{10 * kTk, 1},
                                  {20 * kTk, 0},
                                  {30 * kTk, -1},
                                  {40 * kTk, 1},
                                  {50 * kTk, 0},
                                  {55 * kTk, 1},
                                  {60 * kTk, 0},
                                  {70 * kTk, -1}}));
    EXPECT_EQ(r.rd(tim::kBdtr) & 0x8000u, 0u);

    Rig g(kTim3);  // a general-purpose timer has no MOE: CCxE alone decides
    Probe gp(g, 2);
    g.wr(tim::kCcmr1, 0x5000);  // force active
    g.wr(tim::kCcer, 0x10);
    g.at(kTk);
    g.wr(tim::kCcer, 0x0);
    EXPECT_EQ(gp.seen, (Levels{{0, 1}, {kTk, -1}}));
}

// ---------------------------------------------------------------------------------------------
// Computed outputs

// A bench model taking every channel's level as computed edges.
struct RecordingFeed : sim::OutputFeed {
    bool takes(int) const override { return true; }
    bool begin_computed() override { return true; }
    void edge(int c, bool level, Picos at) override { edges[c].emplace_back(at, int{level}); }
    void end_computed() override {}
    Levels edges[4];
};

struct ComputedCase {
    const char* what;
    const Timer::Config* timer;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> setup;  // before CEN
    // In kernel clocks: a register write, or with kReadSr a read of SR (and its clearing).
    std::vector<std::tuple<Picos, std::uint32_t, std::uint32_t>> later;
    std::uint32_t ccer = 0x1111;  // every channel on, active high
};
constexpr std::uint32_t kReadSr = ~0u;

struct ComputedRun {
    Levels levels[4];  // after the feed came
    std::vector<std::uint32_t> reads;
    bool computed = false;
};

// The case's timer with every edge a pin change, or handing the feed its edges from 3.5 kernel
// clocks on.
ComputedRun run_outputs(const ComputedCase& c, bool computed) {
    constexpr Picos kGo = 3 * kTk + kTk / 2;
    Rig r(*c.timer);
    std::deque<Probe> probes;  // each stays where its pin's listener points
    for (int n = 1; n <= 4; ++n) probes.emplace_back(r, n);
    RecordingFeed feed;
    for (const auto& [offset, value] : c.setup) r.wr(offset, value);
    if (c.timer->advanced) r.wr(tim::kBdtr, 0x8000);
    r.wr(tim::kCcer, c.ccer);
    r.wr(tim::kEgr, 0x1);
    r.set(tim::kCr1, 0x1);
    r.at(kGo);
    if (computed) r.tim.attach_output_feed(&feed);
    ComputedRun run;
    for (const auto& [t, offset, value] : c.later) {
        r.at(t * kTk);
        if (offset == kReadSr) {
            run.reads.push_back(r.rd(tim::kSr));
            r.wr(tim::kSr, 0);
        } else {
            r.wr(offset, value);
        }
    }
    r.at(1200 * kTk);
    run.reads.push_back(r.rd(tim::kSr));
    run.computed = r.tim.outputs_computed();
    for (int k = 0; k < 4; ++k) {
        if (computed) {
            run.levels[k] = feed.edges[k];
        } else {
            for (const auto& e : probes[k].seen) {
                if (e.first > kGo) run.levels[k].push_back(e);
            }
        }
    }
    r.tim.attach_output_feed(nullptr);
    return run;
}

// Computed, the steps are no events and run in order when something needs them: the feed gets
// each edge at the picosecond its pin would have changed, and the flags read as the steps left
// them, in the cases the replay takes its short way (counting up) and in those it does not.
TEST(Timer, ComputedOutputsGiveTheFeedTheEdgesThePinsWouldHaveShown) {
    using tim::kArr, tim::kCcmr1, tim::kCcmr2, tim::kCcr1, tim::kCr1, tim::kPsc, tim::kRcr;
    const ComputedCase cases[] = {
        {"PWM 1 with OCxPE and ARPE: CCR, ARR and PSC written while running",
         &kTim1,
         {{kCr1, 0x80},
          {kArr, 99},
          {kCcmr1, 0x6868},
          {kCcmr2, 0x6868},
          {kCcr1, 30},
          {kCcr1 + 4, 0},
          {kCcr1 + 8, 99},
          {kCcr1 + 12, 150}},
         {{150, kReadSr, 0},
          {250, kCcr1, 70},
          {333, kArr, 49},
          {420, kCcr1 + 4, 20},
          {421, kReadSr, 0},
          {500, kPsc, 1},
          {777, kCcr1 + 12, 10},
          {901, kReadSr, 0}}},
        {"PWM 2, toggle, active and inactive on match, no preload",
         &kTim1,
         {{kArr, 63},
          {kCcmr1, 0x7030},
          {kCcmr2, 0x2010},
          {kCcr1, 17},
          {kCcr1 + 4, 40},
          {kCcr1 + 8, 5},
          {kCcr1 + 12, 60}},
         {{100, kCcr1 + 4, 10},  // in the low phase: an irregular pulse
          {130, kReadSr, 0},
          {260, kArr, 30},  // below CCR4: its match never comes
          {300, kCcr1, 64},
          {640, kReadSr, 0}},
         0x1031},  // channel 2 active low, channel 3 off
        {"a repetition counter skips updates",
         &kTim1,
         {{kRcr, 2}, {kArr, 49}, {kCcmr1, 0x0068}, {kCcr1, 20}},
         {{170, kReadSr, 0}, {190, kCcr1, 35}, {520, kRcr, 0}, {700, kReadSr, 0}}},
        {"TIM3, PWM 1 on every channel, CCR 0 and ARR",
         &kTim3,
         {{kArr, 39},
          {kCcmr1, 0x6060},
          {kCcmr2, 0x6060},
          {kCcr1, 0},
          {kCcr1 + 4, 39},
          {kCcr1 + 8, 1},
          {kCcr1 + 12, 38}},
         {{99, kReadSr, 0}, {400, kCcr1, 12}, {401, kReadSr, 0}}},
        {"centre-aligned",
         &kTim1,
         {{kCr1, 0x20}, {kArr, 40}, {kCcmr1, 0x60}, {kCcr1, 15}},
         {{333, kReadSr, 0}, {334, kCcr1, 30}}},
        {"counting down",
         &kTim1,
         {{kCr1, 0x10}, {kArr, 40}, {kCcmr1, 0x60}, {kCcr1, 15}},
         {{333, kReadSr, 0}, {334, kCcr1, 30}}},
        {"UDIS",
         &kTim1,
         {{kCr1, 0x2}, {kArr, 40}, {kCcmr1, 0x60}, {kCcr1, 15}},
         {{200, kCr1, 0x1}, {333, kReadSr, 0}, {334, kCcr1, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ComputedRun pins = run_outputs(c, false);
        const ComputedRun fed = run_outputs(c, true);
        EXPECT_TRUE(fed.computed);
        EXPECT_FALSE(pins.computed);
        std::size_t edges = 0;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(fed.levels[k], pins.levels[k]) << "channel " << k + 1;
            edges += pins.levels[k].size();
        }
        EXPECT_GT(edges, 10u);
        EXPECT_EQ(fed.reads, pins.reads);
    }
}

// ---------------------------------------------------------------------------------------------
// Input capture

// TIM2 channel 2 as the frequency meter sets it up: input from its own pin, both edges.
void setup_capture(Rig& r, std::uint32_t ccmr1, std::uint32_t ccer) {
    r.wr(tim::kCcmr1, ccmr1);
    r.wr(tim::kCcer, ccer);
    r.wr(tim::kDier, 0x4);  // CC2IE
    r.wr(tim::kCr1, 0x1);
}

TEST(Timer, CaptureThroughTheFilterDelaysEdgesAndDropsShortPulses) {
    Rig r(kTim2);
    sim::PinFunction& pin = r.tim.channel(2);
    setup_capture(r, 0x3100, 0xB0);  // CC2S = 01, IC2F = 0011: 8 samples at 64 MHz
    r.at(1 * kUs);
    pin.deliver(true);
    r.at(1 * kUs + 125'000 - 1);
    EXPECT_FALSE(r.tim.irq().level());
    r.at(1 * kUs + 125'000);  // validated 125 ns later, and captured then
    EXPECT_TRUE(r.tim.irq().level());
    EXPECT_FALSE(r.tim.read_is_stable(tim::kCcr1 + 4));  // reading acknowledges
    EXPECT_EQ(r.rd(tim::kCcr1 + 4), 72u);                // 1.125 us at 64 MHz
    EXPECT_FALSE(r.tim.irq().level());
    EXPECT_EQ(r.rd(tim::kSr) & 0x4u, 0u);
    EXPECT_TRUE(r.tim.read_is_stable(tim::kCcr1 + 4));

    r.at(2 * kUs);
    pin.deliver(false);
    r.at(2 * kUs + 100'000);  // low for 100 ns only: a glitch
    pin.deliver(true);
    r.at(3 * kUs);
    EXPECT_EQ(r.rd(tim::kSr) & 0x4u, 0u);

    pin.deliver(false);  // falling edge, captured too
    r.at(4 * kUs);
    pin.deliver(true);  // and a rising one before the first was read
    r.at(5 * kUs);
    EXPECT_EQ(r.rd(tim::kSr) & 0x404u, 0x404u);  // CC2IF and CC2OF
    EXPECT_EQ(r.rd(tim::kCcr1 + 4), 264u);       // the later capture, 4.125 us
    r.wr(tim::kSr, ~0x400u);
    EXPECT_EQ(r.rd(tim::kSr), 0u);
}

// The filter's delay follows every setting it comes from, changed while capture runs: its
// field, the dead-time clock divider (CKD) and the kernel clock.
TEST(Timer, FilterDelayFollowsItsFieldTheDtsDividerAndTheClock) {
    struct Case {
        std::uint32_t ic2f;
        std::uint32_t ckd;
        std::uint64_t hz;
        Picos delay;
    };
    const Case cases[] = {
        {3, 0, 64'000'000, 8 * kTk},      // 8 samples at fCK_INT
        {0, 0, 64'000'000, 0},            // no filter: at the edge
        {4, 0, 64'000'000, 6 * 2 * kTk},  // 6 samples at fDTS / 2
        {4, 1, 64'000'000, 6 * 4 * kTk},  // tDTS = 2 tCK_INT
        {3, 0, 16'000'000, 8 * 4 * kTk},  // a slower kernel clock
    };
    Rig r(kTim2);
    sim::PinFunction& pin = r.tim.channel(2);
    setup_capture(r, 0x100, 0xB0);  // CC2S = 01, both edges
    Picos t = 1 * kUs;
    bool level = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ic2f * 100 + c.ckd * 10 + c.hz / 16'000'000);
        r.clocks.set_hz(c.hz);
        r.wr(tim::kCcmr1, 0x100 | (c.ic2f << 12));
        r.wr(tim::kCr1, 0x1 | (c.ckd << tim::kCkdPos));
        r.at(t);
        level = !level;
        pin.deliver(level);
        if (c.delay > 0) {
            r.at(t + c.delay - 1);
            EXPECT_FALSE(r.tim.irq().level());
        }
        r.at(t + c.delay);
        EXPECT_TRUE(r.tim.irq().level());
        r.rd(tim::kCcr1 + 4);  // acknowledged
        t += 10 * kUs;
    }
}

TEST(Timer, Tim2CapturesAcrossItsFull32BitWrap) {
    Rig r(kTim2);
    r.wr(tim::kCnt, 0xFFFFFF00u);
    setup_capture(r, 0x100, 0x10);  // rising edges, no filter
    r.at(0x100 * kTk);
    EXPECT_EQ(r.rd(tim::kCnt), 0u);
    EXPECT_EQ(r.rd(tim::kSr) & 0x5u, 0x1u);  // the wrap is an update; no capture yet
    r.at(0x200 * kTk);
    r.tim.channel(2).deliver(true);
    EXPECT_EQ(r.rd(tim::kCcr1 + 4), 0x100u);
}

TEST(Timer, CapturePolarityAndPrescalerSelectTheEdges) {
    struct Case {
        const char* what;
        std::uint32_t ccmr1, ccer;
        std::vector<std::uint32_t> captures;  // CNT at the captured edges
    } cases[] = {
        {"rising", 0x100, 0x10, {100, 300}},
        {"falling", 0x100, 0x30, {200, 400}},
        {"both", 0x100, 0xB0, {100, 200, 300, 400}},
        {"both, every second edge", 0x500, 0xB0, {200, 400}},
        {"channel 1 from TI2 (CC1S = 10), rising", 0x2, 0x1, {100, 300}},
        {"channel off", 0x100, 0x00, {}},
    };
    // Each without a filter (the edge captured as it comes) and through IC2F = 0011 (8 kernel
    // clocks later, at the filter's end).
    for (const auto& c : cases) {
        for (const std::uint32_t filter : {0u, 8u}) {
            SCOPED_TRACE(std::string(c.what) + (filter != 0 ? ", filtered" : ""));
            Rig r(kTim2);
            setup_capture(r, c.ccmr1 | (filter != 0 ? 0x3000u : 0u), c.ccer);
            std::vector<std::uint32_t> captures;
            const std::uint32_t ccr = (c.ccmr1 & 0x3) == 0x2 ? tim::kCcr1 : tim::kCcr1 + 4;
            for (int edge = 1; edge <= 4; ++edge) {
                r.at(static_cast<Picos>(edge) * 100 * kTk);
                r.tim.channel(2).deliver(edge % 2 == 1);
                r.at((static_cast<Picos>(edge) * 100 + filter) * kTk);
                if ((r.rd(tim::kSr) & 0x6u) != 0) captures.push_back(r.rd(ccr) - filter);
            }
            EXPECT_EQ(captures, c.captures);
        }
    }

    // The capture prescaler switched on and off between filtered edges: every second edge from
    // the switch, then each one again.
    {
        Rig r(kTim2);
        setup_capture(r, 0x3100, 0xB0);  // both edges, filtered
        std::vector<std::uint32_t> captures;
        for (int edge = 1; edge <= 8; ++edge) {
            if (edge == 3) r.wr(tim::kCcmr1, 0x3500);  // IC2PSC = 01
            if (edge == 7) r.wr(tim::kCcmr1, 0x3100);
            r.at(static_cast<Picos>(edge) * 100 * kTk);
            r.tim.channel(2).deliver(edge % 2 == 1);
            r.at((static_cast<Picos>(edge) * 100 + 8) * kTk);
            if ((r.rd(tim::kSr) & 0x4u) != 0) captures.push_back(r.rd(tim::kCcr1 + 4) - 8);
        }
        EXPECT_EQ(captures, (std::vector<std::uint32_t>{100, 200, 400, 600, 700, 800}));
    }

    // The polarity changed while capture runs takes effect from the next edge.
    Rig r(kTim2);
    setup_capture(r, 0x100, 0x10);  // rising
    std::vector<std::uint32_t> captures;
    for (int edge = 1; edge <= 4; ++edge) {
        if (edge == 3) r.wr(tim::kCcer, 0x30);  // falling from here
        r.at(static_cast<Picos>(edge) * 100 * kTk);
        r.tim.channel(2).deliver(edge % 2 == 1);
        if ((r.rd(tim::kSr) & 0x4u) != 0) captures.push_back(r.rd(tim::kCcr1 + 4));
    }
    EXPECT_EQ(captures, (std::vector<std::uint32_t>{100, 400}));
}

// ---------------------------------------------------------------------------------------------
// Encoder

// Drives the two encoder inputs (channels 1 and 2) through the quadrature sequence, one edge
// per call: forward (A leading) 00 -> 10 -> 11 -> 01 -> 00, backward the other way round.
struct Quadrature {
    explicit Quadrature(Rig& rig) : r(rig), a(rig.tim.channel(1)), b(rig.tim.channel(2)) {
        a.deliver(false);
        b.deliver(false);
    }
    void step(bool forward, Picos at) {
        r.at(at);
        if (forward == (la == lb)) {
            la = !la;
            a.deliver(la);
        } else {
            lb = !lb;
            b.deliver(lb);
        }
    }
    Rig& r;
    sim::PinFunction& a;
    sim::PinFunction& b;
    bool la = false, lb = false;
};

TEST(Timer, EncoderMode3CountsEveryEdgeBothWaysAndWrapsAtTheFullRange) {
    Rig r(kTim2);
    Quadrature q(r);
    r.wr(tim::kSmcr, 0x3);  // encoder mode 3, everything else at reset
    r.wr(tim::kCr1, 0x1);
    EXPECT_TRUE(r.tim.read_is_stable(tim::kCnt));  // it moves only with the pins
    Picos t = 0;
    for (int i = 0; i < 4; ++i) q.step(true, t += kUs);
    EXPECT_EQ(r.rd(tim::kCnt), 4u);
    EXPECT_EQ(r.rd(tim::kCr1) & 0x10u, 0u);
    for (int i = 0; i < 6; ++i) q.step(false, t += kUs);
    EXPECT_EQ(r.rd(tim::kCnt), 0xFFFFFFFEu);
    EXPECT_EQ(r.rd(tim::kCr1) & 0x10u, 0x10u);  // DIR: counting down
    EXPECT_EQ(r.rd(tim::kSr) & 0x1u, 0x1u);     // the underflow is an update
    r.wr(tim::kSr, 0);
    q.step(true, t += kUs);
    q.step(true, t += kUs);
    EXPECT_EQ(r.rd(tim::kCnt), 0u);
    EXPECT_EQ(r.rd(tim::kSr) & 0x1u, 0x1u);

    r.wr(tim::kCcer, 0x2);  // CC1P inverts TI1: the same motion now counts the other way
    r.wr(tim::kCnt, 100);
    for (int i = 0; i < 3; ++i) q.step(true, t += kUs);
    EXPECT_EQ(r.rd(tim::kCnt), 97u);
}

TEST(Timer, EncoderMode2CountsFilteredTi1EdgesAndWrapsAtArr) {
    Rig r(kTim3);
    Quadrature q(r);
    r.wr(tim::kArr, 3);
    r.wr(tim::kCcmr1, 0x31);  // CC1S = 01, IC1F = 0011: 125 ns on TI1
    r.wr(tim::kSmcr, 0x2);    // encoder mode 2: TI1 edges only
    r.wr(tim::kCr1, 0x1);
    Picos t = 0;
    q.step(true, t += kUs);  // A rises
    r.at(t + 124'000);
    EXPECT_EQ(r.rd(tim::kCnt), 0u);
    r.at(t + 125'000);
    EXPECT_EQ(r.rd(tim::kCnt), 1u);
    for (int i = 0; i < 7; ++i) q.step(true, t += kUs);  // two cycles: four A edges
    r.at(t += kUs);
    EXPECT_EQ(r.rd(tim::kCnt), 0u);  // 1, 2, 3, 0: wrapped at ARR
    EXPECT_EQ(r.rd(tim::kSr) & 0x1u, 0x1u);
    // A 100 ns pulse on A is filtered away.
    q.a.deliver(true);
    r.at(t + 100'000);
    q.a.deliver(false);
    r.at(t += kUs);
    EXPECT_EQ(r.rd(tim::kCnt), 0u);
}

// A scripted encoder as the timer's feed: the same motion either as edges on the pins (no feed
// attached) or as counts the timer asks for.
struct ScriptedEncoder : sim::EncoderFeed {
    ScriptedEncoder(Rig& rig, bool lazy) : r(rig), q(rig) {
        if (lazy) r.tim.attach_encoder_feed(this);
    }
    ~ScriptedEncoder() override { r.tim.attach_encoder_feed(nullptr); }
    void move(int steps, Picos at) {
        r.at(at);
        for (int i = 0; i < (steps < 0 ? -steps : steps); ++i) {
            const bool up = steps > 0;
            if (!lazy) {
                q.step(up, at);
                continue;
            }
            count += up ? 1 : -1;
            span.low = span.moved() ? std::min(span.low, count) : count;
            span.high = span.moved() ? std::max(span.high, count) : count;
            span.last_up = up;
            span.count = count;
        }
    }
    bool begin_lazy(std::int64_t& c) override {
        lazy = true;
        span = Span{};
        span.count = count = 0;
        c = 0;
        phase0 = (q.la ? 1 : 0) + (q.lb ? 2 : 0);
        return true;
    }
    Span span_now() override { return span; }
    void end_lazy() override {
        // The pins as the edges would have left them (the quadrature phase of the count).
        static constexpr int kPhase[4] = {0, 1, 3, 2};  // A + 2B after 0, 1, 2, 3 steps up
        int at = 0;
        while (kPhase[at] != phase0) ++at;
        const int p = kPhase[static_cast<int>(((at + count) % 4 + 4) % 4)];
        q.la = (p & 1) != 0;
        q.lb = (p & 2) != 0;
        q.a.deliver(q.la);
        q.b.deliver(q.lb);
        lazy = false;
    }
    Rig& r;
    Quadrature q;
    bool lazy = false;
    std::int64_t count = 0;
    int phase0 = 0;
    Span span;
};

// What the firmware reads after each move: CNT alone (the feed goes on), then SR and CR1 (the
// timer leaves the feed and shows what the steps set), then CNT again after more motion.
std::vector<std::uint32_t> encoder_reads(const Timer::Config& config, bool lazy, bool& fed) {
    Rig r(config);
    ScriptedEncoder enc(r, lazy);
    std::vector<std::uint32_t> seen;
    r.wr(tim::kCcr1 + 8, 3);        // channel 3: a frozen output whose match sets CC3IF
    r.wr(tim::kCcr1 + 12, 0x8000);  // channel 4: never reached
    r.wr(tim::kCcer, 0x2);          // CC1P: one input inverted, counting the other way round
    r.wr(tim::kSmcr, 0x3);
    r.wr(tim::kCr1, 0x1);
    Picos t = 0;
    fed = false;
    for (int steps : {5, -9, 2, 7, -1}) {
        enc.move(steps, t += 10 * kUs);
        seen.push_back(r.rd(tim::kCnt));
        fed = fed || r.tim.counting_from_feed();
    }
    seen.push_back(r.rd(tim::kSr));
    seen.push_back(r.rd(tim::kCr1));
    r.wr(tim::kSr, 0);
    enc.move(-4, t += 10 * kUs);
    seen.push_back(r.rd(tim::kCnt));
    seen.push_back(r.rd(tim::kSr));
    seen.push_back(r.rd(tim::kCr1));
    r.wr(tim::kCnt, 1000);  // the firmware moves the count: the feed goes on from there
    enc.move(3, t += 10 * kUs);
    seen.push_back(r.rd(tim::kCnt));
    r.wr(tim::kCcer, 0);  // both inputs as they are: the same motion now counts up
    enc.move(3, t += 10 * kUs);
    seen.push_back(r.rd(tim::kCnt));
    return seen;
}

TEST(Timer, EncoderFedCountsShowWhatTheEdgesWouldHave) {
    for (const Timer::Config* config : {&kTim2, &kTim3}) {
        bool fed_edges = false, fed_lazy = false;
        const auto edges = encoder_reads(*config, false, fed_edges);
        const auto lazy = encoder_reads(*config, true, fed_lazy);
        EXPECT_FALSE(fed_edges);
        EXPECT_TRUE(fed_lazy) << config->name;
        EXPECT_EQ(lazy, edges) << config->name;
    }
    // The path wraps through 0 both ways and passes CCR3: update and CC3IF, not CC4IF.
    bool fed = false;
    const auto seen = encoder_reads(kTim3, true, fed);
    EXPECT_EQ(seen[5] & 0x19u, 0x09u);
    EXPECT_EQ(seen[10], 997u);
    EXPECT_EQ(seen[11], 1000u);
}

TEST(Timer, EncoderFeedStopsWhileAnInterruptWatchesTheCounter) {
    Rig r(kTim2);
    ScriptedEncoder enc(r, true);
    r.wr(tim::kSmcr, 0x3);
    r.wr(tim::kCr1, 0x1);
    EXPECT_TRUE(r.tim.counting_from_feed());
    EXPECT_FALSE(r.tim.read_is_stable(tim::kCnt));
    enc.move(6, 10 * kUs);
    r.wr(tim::kDier, 0x1);  // an update interrupt: every step may matter
    EXPECT_FALSE(r.tim.counting_from_feed());
    EXPECT_EQ(r.rd(tim::kCnt), 6u);
    enc.move(-9, 20 * kUs);  // as edges again, from the pins' levels the feed left
    EXPECT_EQ(r.rd(tim::kCnt), 0xFFFFFFFDu);
    EXPECT_EQ(r.rd(tim::kSr) & 0x1u, 0x1u);
    r.wr(tim::kDier, 0);
    EXPECT_TRUE(r.tim.counting_from_feed());
}

// ---------------------------------------------------------------------------------------------
// The core's direct way to the registers

// Two timers driven alike, every register word read through read() on one and through the
// direct entry on the other after each step: the same values, the same flags and lines after,
// and only SR and CCRx made without read() (while no feed is attached and the clock is on).
// TIM1 keeps its capture/compare line apart from its update line; the others share one.
TEST(Timer, DirectReadsSeeAndDoWhatReadsDo) {
    for (const Timer::Config* config : {&kTim1, &kTim2}) {
        SCOPED_TRACE(config->name);
        Rig a(*config), b(*config);
        const sim::Device::DirectRead direct = b.tim.direct_read();
        auto both = [&](auto step) {
            step(a);
            step(b);
        };
        auto read_all = [&](const char* when, bool plain_expected) {
            SCOPED_TRACE(when);
            for (std::uint32_t offset = 0; offset <= tim::kTisel; offset += 4) {
                const std::uint32_t via_read = a.rd(offset);
                const std::uint64_t via_direct = direct(b.tim, offset);
                EXPECT_EQ(static_cast<std::uint32_t>(via_direct), via_read) << offset;
                const bool plain =
                    plain_expected &&
                    (offset == tim::kSr || (offset >= tim::kCcr1 && offset <= tim::kCcr4));
                EXPECT_EQ((via_direct & sim::Device::kFullRead) == 0, plain) << offset;
                EXPECT_EQ(b.tim.irq().level(), a.tim.irq().level()) << offset;
                EXPECT_EQ(b.tim.irq_cc().level(), a.tim.irq_cc().level()) << offset;
            }
        };
        // Channel 1 captures rising edges, channel 2 toggles at CCR2 = 50; every flag enabled.
        both([](Rig& r) {
            r.wr(tim::kCcmr1, 0x3001);
            r.wr(tim::kCcr1 + 4, 50);
            r.wr(tim::kCcer, 0x11);
            r.wr(tim::kArr, 999);
            r.wr(tim::kDier, 0x7);
            r.wr(tim::kCr1, 0x1);
        });
        read_all("set up", true);
        both([](Rig& r) { r.at(60 * kTk); });
        read_all("after the compare match (CC2IF stays)", true);
        both([](Rig& r) {
            r.wr(tim::kSr, 0);
            r.tim.channel(1).deliver(true);
            r.at(80 * kTk);
        });
        ASSERT_TRUE(b.tim.irq_cc().level());
        read_all("after a capture: its read lowers the line", true);
        EXPECT_FALSE(b.tim.irq_cc().level());
        both([](Rig& r) {
            r.tim.channel(1).deliver(false);
            r.at(1000 * kTk);
            r.tim.channel(1).deliver(true);
            r.at(1000 * kTk + 5 * kTk);
        });
        read_all("after the update and a capture", true);
        both([](Rig& r) { r.clocks.set_enabled(false); });
        read_all("clock off", false);
        both([](Rig& r) { r.clocks.set_enabled(true); });
        read_all("clock on again", true);
    }
    // With an encoder feed attached every read goes through read().
    Rig a(kTim2), b(kTim2);
    ScriptedEncoder ea(a, true), eb(b, true);
    for (Rig* r : {&a, &b}) {
        r->wr(tim::kSmcr, 0x3);
        r->wr(tim::kCr1, 0x1);
    }
    ea.move(5, 10 * kUs);
    eb.move(5, 10 * kUs);
    for (std::uint32_t offset : {tim::kSr, tim::kCcr1, tim::kCnt}) {
        const std::uint64_t via_direct = b.tim.direct_read()(b.tim, offset);
        EXPECT_EQ(static_cast<std::uint32_t>(via_direct), a.rd(offset)) << offset;
        EXPECT_NE(via_direct & sim::Device::kFullRead, 0u) << offset;
    }
}

// ---------------------------------------------------------------------------------------------
// Register map and reports

TEST(Timer, ResetValuesRegisterNamesAndStrictReports) {
    Rig t1(kTim1), t2(kTim2), t3(kTim3);
    EXPECT_EQ(t1.rd(tim::kArr), 0xFFFFu);
    EXPECT_EQ(t2.rd(tim::kArr), 0xFFFFFFFFu);
    EXPECT_EQ(t3.rd(tim::kArr), 0xFFFFu);
    EXPECT_EQ(t1.rd(tim::kAf1), 0x1u);
    EXPECT_EQ(t2.tim.register_name(tim::kCcr1 + 4), "CCR2");
    EXPECT_EQ(t1.tim.register_name(tim::kBdtr), "BDTR");
    EXPECT_EQ(t3.tim.register_name(tim::kBdtr), "");
    EXPECT_EQ(t1.tim.channel(3).name(), "TIM1_CH3");
    EXPECT_EQ(&t2.tim.irq_cc(), &t2.tim.irq());
    EXPECT_EQ(t1.tim.irq().number(), 13);
    EXPECT_EQ(t1.tim.irq_cc().number(), 14);
    EXPECT_EQ(t2.tim.irq().number(), 15);
    EXPECT_EQ(t3.tim.irq().number(), 16);

    t3.diag.set_strict(true);
    t3.wr(tim::kBdtr, 0x8000);  // no such register on TIM3
    t3.wr(tim::kSmcr, 0x4);     // reset mode
    t3.wr(tim::kSmcr, 0x4);     // reported once
    t3.wr(tim::kPsc, 0x10000);  // a reserved bit
    EXPECT_EQ(t3.rd(tim::kPsc), 0u);
    ASSERT_EQ(t3.diag.unimplemented_accesses().size(), 3u);
    EXPECT_NE(t3.diag.unimplemented_accesses()[1].text.find("reset mode"), std::string::npos);
    EXPECT_TRUE(t3.diag.stop_requested());

    // The programs' own set-ups use only what is modelled.
    t1.diag.set_strict(true);
    const std::pair<std::uint32_t, std::uint32_t> tim1_setup[] = {
        {tim::kCr1, 0x1},      {tim::kBdtr, 0x8000}, {tim::kCcmr2, 0x60}, {tim::kCcer, 0x100},
        {tim::kCcmr1, 0x6000}, {tim::kCcer, 0x10},   {tim::kCcmr1, 0x68}};
    for (const auto& [offset, bits] : tim1_setup) t1.set(offset, bits);
    t1.wr(tim::kPsc, 63);
    t1.wr(tim::kArr, 100);
    t1.wr(tim::kCcr1 + 8, 0);
    t2.diag.set_strict(true);
    t2.set(tim::kSmcr, 0x3);
    t2.set(tim::kCcmr1, 0x3100);
    t2.set(tim::kCcer, 0xB0);
    t2.set(tim::kDier, 0x4);
    t2.set(tim::kCr1, 0x1);
    EXPECT_TRUE(t1.diag.unimplemented_accesses().empty());
    EXPECT_TRUE(t2.diag.unimplemented_accesses().empty());
}

TEST(Timer, CentreModeSelectedWhileRunningWarnsAndGoesOnFromTheCount) {
    // The tick set up in the order the chip forbids: CEN first, then CMS.
    Rig r(kTim3);
    r.wr(tim::kCr2, 0x20);
    r.wr(tim::kPsc, 63);
    r.wr(tim::kArr, 1000);
    r.wr(tim::kCr1, 0x1);
    r.at(10 * kTk);
    r.wr(tim::kCr1, 0x21);
    ASSERT_EQ(r.diag.warnings().size(), 1u);
    r.at(1000 * kTk + 2000 * kUs);
    EXPECT_EQ(r.trgo,
              (std::vector<Picos>{1000 * kTk, 1000 * kTk + 1000 * kUs, 1000 * kTk + 2000 * kUs}));
}

TEST(Timer, SubWordAccessesUseTheirLanes) {
    Rig r(kTim2);
    r.tim.write(tim::kCcr1 + 2, 0x1234, 2);
    EXPECT_EQ(r.rd(tim::kCcr1), 0x12340000u);
    EXPECT_EQ(r.tim.read(tim::kCcr1 + 2, 2), 0x1234u);
    r.wr(tim::kEgr, 0x1);                // UIF
    r.tim.write(tim::kSr + 1, 0x00, 1);  // clears nothing in the low byte
    EXPECT_EQ(r.rd(tim::kSr), 0x1u);
}

}  // namespace
