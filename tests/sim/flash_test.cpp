/*
 * Exercises the flash interface's registers next to a live clock tree. The fixture wires both to
 * one diagnostics sink, so a test can change wait states or HCLK in either order and count the
 * resulting warnings. Latency callbacks are collected in a vector, which shows when a write is
 * announced and when it is not.
 */
#include "soc/flash_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/scheduler.h"
#include "soc/rcc.h"

namespace {

using sim::FlashInterface;

constexpr std::uint32_t kAcr = 0x00;

struct FlashTest : ::testing::Test {
    // Declaration order matters: rcc is built from scheduler and diag, and flash from rcc.
    sim::Scheduler scheduler;
    sim::Diagnostics diag;
    sim::Rcc rcc{scheduler, diag};
    FlashInterface flash{rcc, diag};
    std::vector<unsigned> latencies;

    FlashTest() {
        flash.on_latency_change([this](unsigned ws) { latencies.push_back(ws); });
    }
    // The PLL takes HSI16 times 8, divided by 2: 16 * 8 / 2 = 64 MHz. HCLK is checked only after
    // the lock time has run on the scheduler.
    void switch_to_64mhz() {
        rcc.write(0x0C, 0x30000802, 4);
        rcc.write(0x00, rcc.read(0x00, 4) | (1u << 24), 4);
        rcc.write(0x08, 0x2, 4);
        scheduler.run_until(scheduler.now() + sim::Rcc::kPllLockTime);
        ASSERT_EQ(rcc.hz(sim::ClockId::Hclk), 64'000'000u);
    }
    // Matches on message text, so other warnings in the shared sink do not count.
    int rating_warnings() const {
        int n = 0;
        for (const auto& m : diag.warnings()) {
            n += m.text.find("flash wait state") != std::string::npos;
        }
        return n;
    }
};

TEST_F(FlashTest, LatencyReachesTheCpuAndBit10KeepsReadingOne) {
    EXPECT_EQ(flash.read(kAcr, 4), 0x00040600u);
    EXPECT_EQ(flash.latency(), 0u);
    EXPECT_TRUE(flash.icache_enabled());
    EXPECT_FALSE(flash.prefetch_enabled());

    flash.write(kAcr, 0x00040602, 4);  // the bring-up's write
    EXPECT_EQ(flash.read(kAcr, 4), 0x00040602u);
    EXPECT_EQ(latencies, std::vector<unsigned>{2});
    flash.write(kAcr, 0x00040602, 4);  // unchanged: nobody is told
    // Bits 9 and 18 do clear, so 0x1 reads back as 0x401.
    flash.write(kAcr, 0x00000001, 4);  // bit 10 cannot be cleared
    EXPECT_EQ(flash.read(kAcr, 4), 0x00000401u);
    EXPECT_EQ(latencies, (std::vector<unsigned>{2, 1}));
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
}

TEST_F(FlashTest, ClockTooFastForTheWaitStatesIsWarned) {
    flash.write(kAcr, 0x00040602, 4);
    switch_to_64mhz();
    EXPECT_EQ(rating_warnings(), 0);
    flash.write(kAcr, 0x00040601, 4);  // one wait state is good for 48 MHz only
    EXPECT_EQ(rating_warnings(), 1);
}

TEST_F(FlashTest, SwitchingUpWithoutWaitStatesIsWarnedAtTheSwitch) {
    // Latency is still 0 here, good for 24 MHz only.
    switch_to_64mhz();
    EXPECT_EQ(rating_warnings(), 1);
    flash.write(kAcr, 0x00040602, 4);
    EXPECT_EQ(rating_warnings(), 1);
}

TEST(FlashLimits, WaitStatesPerHclk) {
    EXPECT_EQ(FlashInterface::max_hclk_hz(0), 24'000'000u);
    EXPECT_EQ(FlashInterface::max_hclk_hz(1), 48'000'000u);
    EXPECT_EQ(FlashInterface::max_hclk_hz(2), 64'000'000u);
}

TEST_F(FlashTest, ProgrammingIsNotModelledAndReported) {
    flash.write(0x08, 0x45670123, 4);             // KEYR: the unlock sequence
    EXPECT_EQ(flash.read(0x14, 4), 0xC0000000u);  // CR stays locked
    EXPECT_EQ(flash.read(0x08, 4), 0u);           // write-only
    // The write and both reads leave a single entry.
    ASSERT_EQ(diag.unimplemented_accesses().size(), 1u);
    EXPECT_EQ(diag.unimplemented_accesses()[0].device, "FLASH");
}

}  // namespace
