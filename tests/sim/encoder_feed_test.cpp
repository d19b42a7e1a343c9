// quadrive's bench on a chip without firmware, its registers written through the bus as the
// firmware would: TIM2 counting the encoder from the feed (no event per edge), the pads' levels
// right whenever they are read, and the edges events again once a trace watches a pad.
#include <gtest/gtest.h>

#include "bench/quadrive_bench.h"
#include "soc/chip.h"

namespace {

constexpr std::uint32_t kRcc = 0x40021000, kGpioa = 0x50000000, kTim2 = 0x40000000;

struct Rig {
    Rig() : bench(chip) {
        wr(kRcc + 0x34, 0x1);  // IOPENR: GPIOA
        wr(kRcc + 0x3C, 0x1);  // APBENR1: TIM2
        // PA1 and PA15 alternate function 2 (TIM2_CH2, TIM2_CH1), PA12 an output driven high:
        // the bridge turns the motor forward.
        std::uint32_t moder = rd(kGpioa);
        moder = (moder & ~(3u << 2)) | (2u << 2);
        moder = (moder & ~(3u << 30)) | (2u << 30);
        moder = (moder & ~(3u << 24)) | (1u << 24);
        wr(kGpioa, moder);
        wr(kGpioa + 0x20, 2u << 4);   // AFRL: PA1 AF2
        wr(kGpioa + 0x24, 2u << 28);  // AFRH: PA15 AF2
        wr(kGpioa + 0x14, 1u << 12);  // ODR
        wr(kTim2 + 0x08, 0x3);        // SMCR: encoder mode 3
        wr(kTim2 + 0x00, 0x1);        // CR1: CEN
    }
    void wr(std::uint32_t addr, std::uint32_t v) { chip.bus().write(addr, v, 4); }
    std::uint32_t rd(std::uint32_t addr) {
        std::uint32_t v = 0;
        chip.bus().read(addr, 4, v);
        return v;
    }
    void at(sim::Picos t) { chip.scheduler().run_until(t); }
    // The levels the encoder's count gives A (PA15) and B (PA1), as IDR bits.
    static std::uint32_t phase_bits(std::int64_t count) {
        const auto p = static_cast<unsigned>(count & 3);
        return ((p == 1 || p == 2) ? 1u << 15 : 0u) | (p >= 2 ? 1u << 1 : 0u);
    }

    sim::Chip chip;
    sim::bench::QuadriveBench bench;
};

TEST(EncoderFeed, Tim2CountsTheTurningShaftWithoutAnEventPerEdge) {
    Rig r;
    ASSERT_TRUE(r.bench.encoder_lazy());
    const auto events0 = r.chip.scheduler().events_run();
    for (int ms = 50; ms <= 500; ms += 50) {
        r.at(ms * sim::kPicosPerMilli);
        const std::int64_t count = r.bench.encoder().count();
        EXPECT_EQ(r.rd(kTim2 + 0x24), static_cast<std::uint32_t>(count)) << ms << " ms";
        EXPECT_EQ(r.rd(kGpioa + 0x10) & 0x8002u, Rig::phase_bits(count)) << ms << " ms";
    }
    EXPECT_GT(r.bench.encoder().count(), 10'000);
    EXPECT_TRUE(r.bench.encoder_lazy());
    // Nothing but the bridge's change and the serial peer's idle line ran as events.
    EXPECT_LT(r.chip.scheduler().events_run() - events0, 100u);
    EXPECT_FALSE(r.chip.gpioa().read_is_stable(0x10));  // IDR: the pads move between events
}

TEST(EncoderFeed, ATraceOnAnEncoderPadMakesTheEdgesEventsAgain) {
    Rig r;
    r.at(200 * sim::kPicosPerMilli);
    ASSERT_TRUE(r.bench.encoder_lazy());
    std::uint64_t changes = 0;
    r.chip.pad("PA15").on_change([&](const sim::Pad&) { ++changes; });
    r.chip.pad("PA15").watch_edges();  // what the VCD writer does
    EXPECT_FALSE(r.bench.encoder_lazy());
    const std::int64_t from = r.bench.encoder().count();
    r.at(300 * sim::kPicosPerMilli);
    const std::int64_t to = r.bench.encoder().count();
    EXPECT_EQ(r.rd(kTim2 + 0x24), static_cast<std::uint32_t>(to));
    EXPECT_NEAR(static_cast<double>(changes), (to - from) / 2.0, 1.0);  // A: every other count
    EXPECT_FALSE(r.bench.encoder_lazy());
}

TEST(EncoderFeed, AnInterruptOnTheCounterKeepsEveryEdgeAnEvent) {
    Rig r;
    r.at(100 * sim::kPicosPerMilli);
    r.wr(kTim2 + 0x0C, 0x1);  // DIER: UIE
    EXPECT_FALSE(r.bench.encoder_lazy());
    const auto events0 = r.chip.scheduler().events_run();
    r.at(200 * sim::kPicosPerMilli);
    EXPECT_GT(r.chip.scheduler().events_run() - events0, 1000u);
    EXPECT_EQ(r.rd(kTim2 + 0x24), static_cast<std::uint32_t>(r.bench.encoder().count()));
    r.wr(kTim2 + 0x0C, 0x0);
    EXPECT_TRUE(r.bench.encoder_lazy());
}

TEST(EncoderFeed, UnroutingAnInputEndsTheFeedAtTheCountThen) {
    Rig r;
    r.at(100 * sim::kPicosPerMilli);
    ASSERT_TRUE(r.bench.encoder_lazy());
    const std::int64_t at_switch = r.bench.encoder().count();
    r.wr(kGpioa, r.rd(kGpioa) & ~(3u << 30));  // PA15 to input: TIM2_CH1 hears nothing now
    EXPECT_FALSE(r.bench.encoder_lazy());
    EXPECT_EQ(r.rd(kTim2 + 0x24), static_cast<std::uint32_t>(at_switch));
    r.at(110 * sim::kPicosPerMilli);
    EXPECT_FALSE(r.bench.encoder_lazy());
    EXPECT_EQ(r.rd(kGpioa + 0x10) & 0x8002u, Rig::phase_bits(r.bench.encoder().count()));
}

}  // namespace
