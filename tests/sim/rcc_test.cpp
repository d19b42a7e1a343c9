/*
 * Drives the clock controller's model the way firmware does, by register reads and writes at block
 * offsets, and checks the rates, gates, flags and reports that come out. Simulated time moves only
 * when a test moves the scheduler, so a PLL started by a write to CR stays unlocked until the test
 * runs the scheduler up to the lock time. Results are seen along several paths: register readback,
 * the rate of each clock, the change callback, the interrupt line and the diagnostics. Tests that
 * need the PLL set its factors before PLLON, because the factors are frozen once it is on.
 */
#include "soc/rcc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/scheduler.h"

namespace {

using sim::ClockGate;
using sim::ClockId;
using sim::Rcc;

// Byte offsets from the start of the block, as the model's read and write take them; no bus or
// base address is involved here.
constexpr std::uint32_t kCr = 0x00, kCfgr = 0x08, kPllcfgr = 0x0C, kCier = 0x18, kCifr = 0x1C,
                        kCicr = 0x20, kIopenr = 0x34, kAhbenr = 0x38, kApbenr1 = 0x3C,
                        kApbenr2 = 0x40, kCcipr = 0x54;
// PLLON is the request that software writes; PLLRDY is the model's answer and appears only after
// the lock time.
constexpr std::uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;
// HSI16 / 1 x 8 / 2 = 64 MHz, R output on: what every program writes.
constexpr std::uint32_t kPll64MHz = 0x30000802;

// Built anew for each test, so time starts at zero and registers at their reset values. The model
// takes the scheduler and the diagnostics in its constructor, so both must stay declared before
// it.
struct RccTest : ::testing::Test {
    sim::Scheduler scheduler;
    sim::Diagnostics diag;
    Rcc rcc{scheduler, diag};

    // Read-modify-write, so bits already set survive: setting PLLON this way keeps HSION. It can
    // only add bits; clearing one takes a plain write.
    void set(std::uint32_t offset, std::uint32_t bits) {
        rcc.write(offset, rcc.read(offset, 4) | bits, 4);
    }
    // Matches any part of a warning's text, so a test need not repeat the whole message.
    bool warned(const std::string& part) const {
        for (const auto& m : diag.warnings()) {
            if (m.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(RccTest, ResetStateRunsEverythingFromHsi16) {
    EXPECT_EQ(rcc.read(kCr, 4), 0x00000500u);  // HSION | HSIRDY
    EXPECT_EQ(rcc.read(kCfgr, 4), 0u);
    EXPECT_EQ(rcc.read(kPllcfgr, 4), 0x00001000u);
    EXPECT_EQ(rcc.read(kAhbenr, 4), 0x00000100u);  // FLASHEN
    for (ClockId id : {ClockId::Sysclk, ClockId::Hclk, ClockId::Pclk, ClockId::TimPclk,
                       ClockId::Usart1Kernel, ClockId::AdcKernel}) {
        EXPECT_EQ(rcc.hz(id), 16'000'000u) << static_cast<int>(id);
    }
    EXPECT_FALSE(rcc.enabled(ClockGate::GpioA));
    EXPECT_FALSE(rcc.enabled(ClockGate::Usart1));
}

// The bring-up writes PLLCFGR, sets PLLON and selects the PLL without waiting for PLLRDY: the
// core keeps running at 16 MHz until the PLL has locked, and only then does SWS follow.
TEST_F(RccTest, SwitchToPllIsCarriedOutWhenThePllLocks) {
    // The first call is recorded whatever the rate, later ones only if HCLK moved. A callback
    // before the lock would therefore leave a 16 MHz entry, and the single entry expected below
    // also shows that none came.
    std::vector<std::pair<sim::Picos, std::uint64_t>> hclk_changes;
    rcc.on_change([&] {
        if (hclk_changes.empty() || hclk_changes.back().second != rcc.hz(ClockId::Hclk)) {
            hclk_changes.emplace_back(scheduler.now(), rcc.hz(ClockId::Hclk));
        }
    });
    // Starting away from zero shows that the lock time counts from the write of PLLON and not from
    // the start of the simulation.
    scheduler.set_now(1000);
    rcc.write(kPllcfgr, kPll64MHz, 4);
    set(kCr, kPllon);
    rcc.write(kCfgr, 0x00000012, 4);  // SW = PLLRCLK; the SWS bits written are ignored

    EXPECT_EQ(rcc.read(kCfgr, 4), 0x00000002u);  // SWS still HSISYS
    EXPECT_EQ(rcc.read(kCr, 4) & kPllrdy, 0u);
    EXPECT_EQ(rcc.hz(ClockId::Hclk), 16'000'000u);

    // One picosecond before the lock, the last moment at which SWS (mask 0x38, bits 5:3) must
    // still read 0. At the lock it becomes 2, which is 0x10 in the register.
    scheduler.run_until(1000 + Rcc::kPllLockTime - 1);
    EXPECT_EQ(rcc.read(kCfgr, 4) & 0x38u, 0u);
    scheduler.run_until(1000 + Rcc::kPllLockTime);
    EXPECT_NE(rcc.read(kCr, 4) & kPllrdy, 0u);
    EXPECT_EQ(rcc.read(kCfgr, 4), 0x00000012u);  // SWS = PLLRCLK
    EXPECT_EQ(rcc.system_clock_source(), Rcc::Source::Pllr);
    for (ClockId id : {ClockId::Sysclk, ClockId::Hclk, ClockId::Pclk, ClockId::TimPclk,
                       ClockId::Usart1Kernel, ClockId::AdcKernel}) {
        EXPECT_EQ(rcc.hz(id), 64'000'000u) << static_cast<int>(id);
    }
    ASSERT_EQ(hclk_changes.size(), 1u);
    EXPECT_EQ(hclk_changes[0].first, 1000 + Rcc::kPllLockTime);
    EXPECT_EQ(hclk_changes[0].second, 64'000'000u);
    EXPECT_TRUE(diag.warnings().empty());
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
}

TEST_F(RccTest, SwitchToAReadyPllIsImmediateAndBackToHsiToo) {
    rcc.write(kPllcfgr, kPll64MHz, 4);
    set(kCr, kPllon);
    // PLLON was set at time 0, so this is exactly the lock. With the PLL ready, the switches below
    // take effect within the write, with no further run of the scheduler.
    scheduler.run_until(Rcc::kPllLockTime);
    rcc.write(kCfgr, 0x2, 4);
    EXPECT_EQ(rcc.hz(ClockId::Hclk), 64'000'000u);
    rcc.write(kCfgr, 0x0, 4);
    EXPECT_EQ(rcc.read(kCfgr, 4), 0u);
    EXPECT_EQ(rcc.hz(ClockId::Hclk), 16'000'000u);
}

TEST_F(RccTest, PllConfigurationIsFrozenWhileThePllRuns) {
    rcc.write(kPllcfgr, kPll64MHz, 4);
    set(kCr, kPllon);
    rcc.write(kPllcfgr, 0x30000A02, 4);  // N = 10: ignored, the PLL is on
    EXPECT_EQ(rcc.read(kPllcfgr, 4), kPll64MHz);
    EXPECT_TRUE(warned("PLLCFGR written while the PLL is on"));
    rcc.write(kPllcfgr, kPll64MHz | (1u << 16), 4);  // an output enable still changes
    EXPECT_EQ(rcc.read(kPllcfgr, 4), kPll64MHz | (1u << 16));

    // The switch is only requested here and happens at the lock, so the run that follows is
    // needed: the refusal to clear PLLON depends on the PLL really clocking the core.
    rcc.write(kCfgr, 0x2, 4);
    scheduler.run_until(Rcc::kPllLockTime);
    rcc.write(kCr, rcc.read(kCr, 4) & ~kPllon, 4);  // cannot stop the PLL that clocks the core
    EXPECT_NE(rcc.read(kCr, 4) & kPllon, 0u);
    EXPECT_EQ(rcc.hz(ClockId::Sysclk), 64'000'000u);

    // The order matters: once HSI16 clocks the core again PLLON can be cleared, PLLRDY drops with
    // it at once, and PLLCFGR accepts new factors.
    rcc.write(kCfgr, 0x0, 4);
    rcc.write(kCr, rcc.read(kCr, 4) & ~kPllon, 4);
    EXPECT_EQ(rcc.read(kCr, 4) & (kPllon | kPllrdy), 0u);
    rcc.write(kPllcfgr, 0x30000A02, 4);  // now it takes
    EXPECT_EQ(rcc.read(kPllcfgr, 4), 0x30000A02u);
}

// A CFGR value and the rates it must give. SYSCLK has no column because the prescalers come after
// it and it stays at 16 MHz.
struct PrescalerCase {
    std::uint32_t cfgr;
    std::uint64_t hclk, pclk, timpclk;
};

// HPRE divides SYSCLK into HCLK and PPRE divides HCLK into PCLK; timers get PCLK if PPRE does not
// divide, else twice PCLK. For 0x5900, HPRE 9 is /4 and PPRE 5 is /4: 16 MHz gives HCLK 4 MHz,
// PCLK 1 MHz and timers 2 MHz.
TEST_F(RccTest, BusPrescalersAndTheTimerClockRule) {
    const PrescalerCase cases[] = {
        {0x0000, 16'000'000, 16'000'000, 16'000'000},
        {0x0300, 16'000'000, 16'000'000, 16'000'000},  // HPRE 0xxx: not divided
        {0x0800, 8'000'000, 8'000'000, 8'000'000},
        {0x0C00, 250'000, 250'000, 250'000},           // HPRE 1100: /64 (there is no /32)
        {0x0F00, 31'250, 31'250, 31'250},              // /512
        {0x3000, 16'000'000, 16'000'000, 16'000'000},  // PPRE 0xx: not divided
        {0x4000, 16'000'000, 8'000'000, 16'000'000},   // APB divided: timers at 2 x PCLK
        {0x7000, 16'000'000, 1'000'000, 2'000'000},
        {0x5900, 4'000'000, 1'000'000, 2'000'000},
    };
    for (const auto& c : cases) {
        // Writes the whole register, so no row inherits a prescaler from the row before.
        rcc.write(kCfgr, c.cfgr, 4);
        EXPECT_EQ(rcc.hz(ClockId::Hclk), c.hclk) << std::hex << c.cfgr;
        EXPECT_EQ(rcc.hz(ClockId::Pclk), c.pclk) << std::hex << c.cfgr;
        EXPECT_EQ(rcc.hz(ClockId::TimPclk), c.timpclk) << std::hex << c.cfgr;
        EXPECT_EQ(rcc.hz(ClockId::Sysclk), 16'000'000u);
    }
}

TEST_F(RccTest, KernelClockSelections) {
    rcc.write(kPllcfgr, kPll64MHz | (1u << 16) | (3u << 17), 4);  // P output: 128 / 4 = 32 MHz
    set(kCr, kPllon);
    scheduler.run_until(Rcc::kPllLockTime);
    // Halving PCLK keeps it apart from SYSCLK, so that the three selections in each column below
    // give three different rates and a mixed-up source shows.
    rcc.write(kCfgr, 0x4002, 4);  // SYSCLK 64 MHz, PCLK 32 MHz
    struct Case {
        std::uint32_t ccipr;
        std::uint64_t usart1, adc;
    };
    // USART1's selection is in bits 1:0 and the ADC's in bits 31:30, so 0x40000001 selects source
    // 1 for both.
    const Case cases[] = {
        {0x00000000, 32'000'000, 64'000'000},  // PCLK, SYSCLK
        {0x40000001, 64'000'000, 32'000'000},  // SYSCLK, PLLPCLK
        {0x80000002, 16'000'000, 16'000'000},  // HSI16, HSI16
    };
    for (const auto& c : cases) {
        rcc.write(kCcipr, c.ccipr, 4);
        EXPECT_EQ(rcc.hz(ClockId::Usart1Kernel), c.usart1) << std::hex << c.ccipr;
        EXPECT_EQ(rcc.hz(ClockId::AdcKernel), c.adc) << std::hex << c.ccipr;
    }
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
}

TEST_F(RccTest, EnableBitsGateThePeripheralsAndNotify) {
    int changes = 0;
    rcc.on_change([&] { ++changes; });
    struct Case {
        std::uint32_t offset, bit;
        ClockGate gate;
    };
    const Case cases[] = {
        {kIopenr, 0, ClockGate::GpioA},  {kIopenr, 1, ClockGate::GpioB},
        {kAhbenr, 0, ClockGate::Dma1},   {kApbenr2, 0, ClockGate::Syscfg},
        {kApbenr2, 11, ClockGate::Tim1}, {kApbenr1, 0, ClockGate::Tim2},
        {kApbenr1, 1, ClockGate::Tim3},  {kApbenr2, 14, ClockGate::Usart1},
        {kApbenr2, 20, ClockGate::Adc},
    };
    for (const auto& c : cases) {
        // Checked just before its own bit is set, so a gate opened by a neighbour's bit in the
        // same register, as GPIOA's next to GPIOB's, would fail here.
        EXPECT_FALSE(rcc.enabled(c.gate));
        set(c.offset, 1u << c.bit);
        EXPECT_TRUE(rcc.enabled(c.gate)) << c.offset << " bit " << c.bit;
    }
    // One notification for each of the nine rows. The count is taken before the AHBENR write
    // below, which changes a gate too.
    EXPECT_EQ(changes, 9);
    rcc.write(kAhbenr, 0, 4);  // FLASHEN cannot be cleared while the core runs from flash
    EXPECT_EQ(rcc.read(kAhbenr, 4), 0x100u);
    EXPECT_FALSE(rcc.enabled(ClockGate::Dma1));
}

TEST_F(RccTest, PllReadyInterruptFlag) {
    set(kCier, 1u << 5);
    rcc.write(kPllcfgr, kPll64MHz, 4);
    set(kCr, kPllon);
    // Enabling the interrupt and starting the PLL do not raise the line; the flag set at the lock
    // does, and clearing the flag through CICR lowers it again.
    EXPECT_FALSE(rcc.irq().level());
    scheduler.run_until(Rcc::kPllLockTime);
    EXPECT_EQ(rcc.read(kCifr, 4), 1u << 5);
    EXPECT_TRUE(rcc.irq().level());
    rcc.write(kCicr, 1u << 5, 4);
    EXPECT_EQ(rcc.read(kCifr, 4), 0u);
    EXPECT_FALSE(rcc.irq().level());
}

struct RatingCase {
    const char* what;
    std::uint32_t pllcfgr;
    bool switch_to_pll;
    const char* warning;
};

TEST_F(RccTest, ConfigurationsOutsideTheRatingsAreWarned) {
    const RatingCase cases[] = {
        {"VCO too slow", 0x30000822, false, "outside 64..344 MHz"},  // 16 / 3 x 8 = 42.7 MHz
        {"VCO too fast", 0x30005802, false, "outside 64..344 MHz"},  // N = 88: 1408 MHz
        {"PLLR reserved", 0x10000802, false, "PLLR = 0 is reserved"},
        {"core clock 80 MHz", 0x30000A02, true, "above the 64 MHz rating"},  // 160 / 2
    };
    // A new model for each row: its PLL is still off, so PLLCFGR can be written, and a warning
    // from an earlier row cannot satisfy a later one.
    for (const auto& c : cases) {
        sim::Scheduler s;
        sim::Diagnostics d;
        Rcc r(s, d);
        r.write(kPllcfgr, c.pllcfgr, 4);
        r.write(kCr, r.read(kCr, 4) | kPllon, 4);
        // Only the core clock row needs the switch: its VCO at 160 MHz is within range, and it is
        // the 80 MHz reaching SYSCLK that breaks the rating.
        if (c.switch_to_pll) r.write(kCfgr, 0x2, 4);
        s.run_until(Rcc::kPllLockTime);
        bool found = false;
        for (const auto& m : d.warnings()) {
            found = found || m.text.find(c.warning) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.what;
    }
}

TEST_F(RccTest, PllWithReservedROutputNeverBecomesTheSystemClock) {
    rcc.write(kPllcfgr, 0x10000802, 4);  // PLLR = 0
    set(kCr, kPllon);
    rcc.write(kCfgr, 0x2, 4);
    // Ten lock times, so that a switch which was merely late would show as well.
    scheduler.run_until(10 * Rcc::kPllLockTime);
    EXPECT_EQ(rcc.system_clock_source(), Rcc::Source::Hsisys);
    EXPECT_EQ(rcc.hz(ClockId::Hclk), 16'000'000u);
}

TEST_F(RccTest, UnmodelledBitsAreReportedOnce) {
    diag.set_strict(true);
    set(kCfgr, 1u << 24);  // MCOSEL: clock output not modelled
    set(kCfgr, 1u << 24);
    rcc.write(0x58, 1, 4);  // no register there
    // Two reports from three writes: the repeated CFGR bit adds none, and the offset without a
    // register adds its own. In strict mode they also request a stop.
    ASSERT_EQ(diag.unimplemented_accesses().size(), 2u);
    EXPECT_NE(diag.unimplemented_accesses()[0].text.find("CFGR"), std::string::npos);
    EXPECT_TRUE(diag.stop_requested());
    EXPECT_EQ(rcc.register_name(0x0C), "PLLCFGR");
}

TEST_F(RccTest, SubWordAccessesUseTheirByteLanes) {
    // Byte 3 of the register holds bits 31:24, so 0x01 there is bit 24, PLLON. Reading byte 1
    // returns bits 15:8 moved down, 0x0500 giving 0x05, which also shows that the byte write left
    // HSION alone.
    rcc.write(kCr + 3, 0x01, 1);  // PLLON through the top byte
    EXPECT_NE(rcc.read(kCr, 4) & kPllon, 0u);
    EXPECT_EQ(rcc.read(kCr + 1, 1), 0x05u);  // HSION | HSIRDY
}

}  // namespace
