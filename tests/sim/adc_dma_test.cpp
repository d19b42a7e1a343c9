// ADC1 -> DMAMUX1 -> DMA1 wired as on the chip, with the DMA reading ADC1->DR over the bus.
#include <gtest/gtest.h>

#include <array>

#include "adc_dma_test_support.h"
#include "base/bus.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "soc/adc.h"
#include "soc/dma.h"
#include "soc/dma_links.h"
#include "soc/dmamux.h"

namespace {

namespace adc = sim::adc_reg;
namespace dma = sim::dma_reg;
using sim::kPicosPerMicro;
using sim::Picos;

// Drives conversions from the ADC model through the request mux and the DMA model into SRAM, and
// checks the stored value together with the flags on both sides. A result moves once three things
// are in place: the converter is up with DMAEN set, DMA channel 1 is enabled, and mux channel 0
// selects request 5. All models share one scheduler, so a test can look one picosecond before a
// transfer and again at it. The last test builds the same chain by hand on the chip's own bus,
// where the program and the DMA go through the same address map.
class AdcDmaTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kAdcBase = 0x40012400;
    static constexpr std::uint32_t kVariable = sim_test::TestBus::kSram + 0x1F0;  // a uint16_t

    // Only the ADC is mapped on the bus, because the DMA fetches DR by address. The tests reach
    // the DMA and mux registers by direct calls.
    AdcDmaTest() {
        bus.map(kAdcBase, 0x400, adc1);
        sim::connect_dma_requests(adc1, mux);
        sim::connect_dma_requests(mux, dma1);
        pin = {true, 0.0, 1000.0};
    }

    std::uint32_t adc_rd(std::uint32_t o) { return adc1.read(o, 4); }
    // Read-modify-write: setting ADSTART must keep ADVREGEN and ADEN, which are already on in the
    // same register.
    void adc_set(std::uint32_t o, std::uint32_t bits) { adc1.write(o, adc_rd(o) | bits, 4); }
    std::uint32_t dma_rd(std::uint32_t o) { return dma1.read(o, 4); }
    void dma_set(std::uint32_t o, std::uint32_t bits) { dma1.write(o, dma_rd(o) | bits, 4); }
    void run_for(Picos d) { s.run_until(s.now() + d); }
    std::uint16_t variable() { return static_cast<std::uint16_t>(bus.word(kVariable) & 0xFFFF); }

    // The converter's set-up of the sampling demo, with the converter clock on PCLK/2.
    void adc_bring_up(std::uint32_t cfgr1_dma) {
        // The clock mode is chosen first, while the converter is off: 64 MHz PCLK / 2 gives the
        // 31250 ps clock the timings below count in. The 20 us wait then lets the regulator start
        // before ADEN.
        adc1.write(adc::kCfgr2, 1u << adc::kCkmodePos, 4);
        adc_set(adc::kCr, adc::kAdvregen);
        run_for(20 * kPicosPerMicro);
        adc_set(adc::kChselr, 1u << 1);
        adc_set(adc::kSmpr, 1u << 2);  // SMP1 = 19.5 cycles
        adc_set(adc::kCr, adc::kAden);
        // Polls once per converter clock. A timeout is recorded as a failure, but the bring-up
        // still goes on.
        sim_test::wait_for(
            s, [&] { return (adc_rd(adc::kIsr) & adc::kAdrdy) != 0; }, 31250, kPicosPerMicro * 40,
            "ADRDY");
        adc_set(adc::kCfgr1, cfgr1_dma);
    }
    void dma_bring_up(std::uint32_t count, std::uint32_t ccr) {
        // Addresses, count and mode are all in place before the separate write that sets EN, so
        // the channel never starts half configured. CPAR holds DR's bus address, so each transfer
        // has the side effects of a real read of DR.
        dma1.write(dma::cpar(1), kAdcBase + adc::kDr, 4);
        dma1.write(dma::cmar(1), kVariable, 4);
        dma1.write(dma::cndtr(1), count, 4);
        dma_set(dma::ccr(1), ccr);
        dma_set(dma::ccr(1), dma::kEn);
    }

    // Declaration order matters: the models below keep using the scheduler, clocks, diagnostics
    // and bus handed to their constructors, so those must be built first and destroyed last.
    sim::Scheduler s;
    sim_test::TestClocks clocks;
    sim::Diagnostics diag;
    sim_test::TestBus bus;
    sim::AnalogInput pin{};
    // The callback reads pin when the model asks for it, so a test changes the input by assigning
    // pin.volts. Channels other than 1 look like undriven pins outside analog mode.
    sim::Adc adc1{s, clocks, diag, [this](int ch) {
                      return ch == 1 ? pin : sim::AnalogInput{false, 0, -1};
                  }};
    sim::DmaMux mux{diag};
    sim::Dma dma1{s, clocks, diag, bus};
};

// A conversion of channel 1 at 32 MHz: 2 clocks to start, 19.5 sampling, 12.5 conversion;
// then four AHB clocks until the DMA has moved it.
constexpr Picos kStartToStored = 34 * 31250 + 4 * 15625;

TEST_F(AdcDmaTest, EachConversionLandsInTheVariableThroughCircularDmaWithCountOne) {
    adc_bring_up(adc::kDmaen | adc::kDmacfg);
    dma_bring_up(1, 0x5A0);  // CIRC, MINC, 16-bit peripheral and memory
    // Mux channel 0 feeds DMA channel 1: the mux counts from 0, the DMA from 1.
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    // A marker in the halfword just above the variable: a 32-bit store would overwrite it.
    bus.write(kVariable + 2, 0x7777, 2);

    const std::array<double, 3> volts = {0.4, 1.65, 3.3};
    // Code = volts * 4096 / 3.3, rounded: 0.4 V gives 496.5 less a little, so 496; 1.65 V gives
    // 2048; 3.3 V would give 4096 and is clamped to 4095.
    const std::array<std::uint16_t, 3> codes = {496, 2048, 4095};
    for (std::size_t k = 0; k < volts.size(); ++k) {
        pin.volts = volts[k];
        const Picos t = s.now();
        adc_set(adc::kCr, adc::kAdstart);
        // The transfer is due 1,062,500 + 62,500 ps = 1.125 us after the start. One picosecond
        // earlier the conversion is over but the DMA has not yet read DR.
        s.run_until(t + kStartToStored - 1);
        EXPECT_TRUE(adc_rd(adc::kIsr) & adc::kEoc);  // converted, not yet moved
        s.run_until(t + kStartToStored);
        EXPECT_EQ(variable(), codes[k]);
        EXPECT_FALSE(adc_rd(adc::kIsr) & adc::kEoc);  // the DMA's read of DR cleared it
        EXPECT_EQ(dma_rd(dma::kIsr) & dma::kTcif, dma::kTcif);
        // Circular mode reloads the count of one at once, so the channel is ready for the next
        // pass without being set up again.
        EXPECT_EQ(dma_rd(dma::cndtr(1)), 1u);
        EXPECT_EQ(adc_rd(adc::kDr), codes[k]);  // the program's own read still sees the data
        // Cleared here so that the next pass's TCIF check can only be met by its own transfer.
        dma1.write(dma::kIfcr, dma::flag(1, dma::kTcif), 4);
        run_for(10 * kPicosPerMicro);
    }
    EXPECT_EQ(bus.word(kVariable) >> 16, 0x7777u);  // a 16-bit store, nothing more
    EXPECT_FALSE(adc_rd(adc::kIsr) & adc::kOvr);
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
}

TEST_F(AdcDmaTest, WithoutTheMuxSelectingRequestFiveNothingMovesAndTheNextResultOverruns) {
    adc_bring_up(adc::kDmaen | adc::kDmacfg);
    dma_bring_up(1, 0x5A0);
    pin.volts = 1.65;
    adc_set(adc::kCr, adc::kAdstart);
    run_for(10 * kPicosPerMicro);
    // SRAM starts zeroed, so zero means no store took place. EOC stays set because nobody has read
    // DR.
    EXPECT_EQ(variable(), 0u);
    EXPECT_TRUE(adc_rd(adc::kIsr) & adc::kEoc);

    // Selecting the request later lets the still-pending request through.
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    // 1 us is ample: the move itself takes four AHB clocks, 62.5 ns.
    run_for(kPicosPerMicro);
    EXPECT_EQ(variable(), 2048u);
    mux.write(sim::dmamux_reg::ccr(1), 5, 4);  // DMAMUX channel 1 feeds DMA channel 2, disabled
    // With channel 0 deselected and DMA channel 2 disabled, nothing reads DR. The first conversion
    // below leaves EOC set and the second finds it so, which raises OVR.
    mux.write(sim::dmamux_reg::ccr(0), 0, 4);
    adc_set(adc::kCr, adc::kAdstart);
    run_for(10 * kPicosPerMicro);
    adc_set(adc::kCr, adc::kAdstart);
    run_for(10 * kPicosPerMicro);
    EXPECT_TRUE(adc_rd(adc::kIsr) & adc::kOvr);
}

TEST_F(AdcDmaTest, OneShotDmaModeStopsTheConverterAfterTheLastItem) {
    adc_bring_up(adc::kDmaen | adc::kCont);                                    // DMACFG = 0
    dma_bring_up(3, dma::kMinc | dma::kPsize16 | dma::kMsize16 | dma::kTcie);  // not circular
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    pin.volts = 1.65;
    adc_set(adc::kCr, adc::kAdstart);
    // At 32 clocks per conversion, 20 us has room for about nineteen, so exactly three stored
    // items show that the end of the DMA's count stopped the converter.
    run_for(20 * kPicosPerMicro);
    EXPECT_EQ(dma_rd(dma::cndtr(1)), 0u);
    EXPECT_FALSE(adc_rd(adc::kCr) & adc::kAdstart);
    EXPECT_FALSE(adc_rd(adc::kIsr) & adc::kOvr);
    // MINC steps the address by two bytes per item: 2048 = 0x0800 lands at offsets 0, 2 and 4.
    EXPECT_EQ(bus.word(kVariable), 0x08000800u);
    EXPECT_EQ(bus.word(kVariable + 4) & 0xFFFF, 0x0800u);
    EXPECT_TRUE(dma1.irq(1).level());
}

TEST_F(AdcDmaTest, TheCalibrationFactorGoesToTheDmaWhenDmaenIsSet) {
    adc1.write(adc::kCfgr2, 1u << adc::kCkmodePos, 4);
    // DMAEN has to be set before the calibration ends, as it is what sends the factor out as a DMA
    // request.
    adc_set(adc::kCfgr1, adc::kDmaen);
    dma_bring_up(1, 0x5A0);
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    adc_set(adc::kCr, adc::kAdvregen);
    run_for(20 * kPicosPerMicro);
    adc_set(adc::kCr, adc::kAdcal);
    run_for(10 * kPicosPerMicro);
    EXPECT_EQ(variable(), adc_rd(adc::kCalfact));
    // Without this the comparison above would also pass if both sides were still zero.
    EXPECT_NE(variable(), 0u);
}

// The sampling demo's per-pass order on the chip's own bus: start one conversion, wait for
// the DMA's transfer-complete flag, clear it, then read DR.
TEST(AdcDmaOnTheBus, StartWaitForTcifClearThenReadDrSeesOneConversionEverywhere) {
    sim::Scheduler s;
    sim_test::TestClocks clocks;
    sim::Diagnostics diag;
    sim::Bus bus;
    sim::AnalogInput pin{true, 1.65, 5000.0};
    sim::Adc adc1(s, clocks, diag, [&](int) { return pin; });
    sim::DmaMux mux(diag);
    // Wraps the same bus the rd and wr helpers use, so the DMA and the program see one SRAM and
    // one DR.
    sim::BusMemoryPort<sim::Bus> port(bus);
    sim::Dma dma1(s, clocks, diag, port);
    sim::connect_dma_requests(adc1, mux);
    sim::connect_dma_requests(mux, dma1);
    bus.map(0x40012400, 0x400, adc1, [&] { return clocks.enabled(sim::ClockGate::Adc); });
    bus.map(0x40020000, 0x400, dma1, [&] { return clocks.enabled(sim::ClockGate::Dma1); });
    // The mux is gated by DMA1's clock, having no gate of its own here.
    bus.map(0x40020800, 0x400, mux, [&] { return clocks.enabled(sim::ClockGate::Dma1); });
    auto rd = [&](std::uint32_t a) {
        std::uint32_t v = 0;
        EXPECT_TRUE(bus.read(a, 4, v));
        return v;
    };
    auto wr = [&](std::uint32_t a, std::uint32_t v) { EXPECT_TRUE(bus.write(a, v, 4)); };
    auto set = [&](std::uint32_t a, std::uint32_t bits) { wr(a, rd(a) | bits); };
    constexpr std::uint32_t kAdc = 0x40012400, kDma = 0x40020000, kVar = 0x20000400;

    wr(kAdc + adc::kCfgr2, 1u << adc::kCkmodePos);
    set(kAdc + adc::kCr, adc::kAdvregen);
    s.run_until(s.now() + 20 * kPicosPerMicro);
    set(kAdc + adc::kChselr, 1u << 1);
    set(kAdc + adc::kSmpr, 1u << 2);
    set(kAdc + adc::kCr, adc::kAden);
    sim_test::wait_for(
        s, [&] { return (rd(kAdc + adc::kIsr) & adc::kAdrdy) != 0; }, 1000, 40 * kPicosPerMicro,
        "ADRDY");
    wr(kAdc + adc::kCfgr1, rd(kAdc + adc::kCfgr1) | adc::kDmaen | adc::kDmacfg);
    wr(kDma + dma::cpar(1), kAdc + adc::kDr);
    wr(kDma + dma::cmar(1), kVar);
    wr(kDma + dma::cndtr(1), 1);
    set(kDma + dma::ccr(1), 0x5A0);
    set(kDma + dma::ccr(1), dma::kEn);
    set(0x40020800, 5);

    // Two different voltages, so a result left over from the first pass cannot satisfy the second.
    for (double volts : {1.65, 0.4}) {
        pin.volts = volts;
        set(kAdc + adc::kCr, adc::kAdstart);
        // The wait is on TCIF, not EOC: the DMA's read of DR clears EOC, so a program polling EOC
        // could miss it.
        auto transferred = [&] { return (rd(kDma + dma::kIsr) & dma::flag(1, dma::kTcif)) != 0; };
        sim_test::wait_for(s, transferred, 1000, 40 * kPicosPerMicro, "TCIF of the transfer");
        // Must come before the next start, or the second pass's wait would end at once on the old
        // flag.
        wr(kDma + dma::kIfcr, dma::flag(1, dma::kTcif));
        const std::uint32_t dr = rd(kAdc + adc::kDr) & 0xFFFF;
        std::uint32_t stored = 0;
        ASSERT_TRUE(bus.read(kVar, 2, stored));
        EXPECT_EQ(dr, volts > 1 ? 2048u : 496u);
        EXPECT_EQ(stored, dr);
        EXPECT_FALSE(rd(kAdc + adc::kCr) & adc::kAdstart);  // no other conversion runs
    }
    // The streamed text is evaluated only on failure, when the list is not empty, so front() is
    // valid.
    EXPECT_TRUE(diag.warnings().empty()) << diag.warnings().front().text;
}

}  // namespace
