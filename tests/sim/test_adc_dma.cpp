// ADC1 -> DMAMUX1 -> DMA1 wired as on the chip, with the DMA reading ADC1->DR over the bus.
#include <gtest/gtest.h>

#include <array>

#include "adc_dma_test_support.h"
#include "soc/adc.h"
#include "soc/diagnostics.h"
#include "soc/dma.h"
#include "soc/dma_links.h"
#include "soc/dmamux.h"
#include "soc/scheduler.h"

namespace {

namespace adc = sim::adc_reg;
namespace dma = sim::dma_reg;
using sim::Picos;
using sim::kPicosPerMicro;

// Wires the request path adc1 to mux to dma1, and maps adc1 on the bus so that the DMA's load from
// DR has the same side effects as a program's. No mux channel is selected here: a test that wants
// data moved must write the DMAMUX register itself.
class AdcDmaTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kAdcBase = 0x40012400;
    static constexpr std::uint32_t kVariable = sim_test::TestBus::kSram + 0x1F0;  // a uint16_t

    AdcDmaTest() {
        bus.map(kAdcBase, 0x400, adc1);
        sim::connect_dma_requests(adc1, mux);
        sim::connect_dma_requests(mux, dma1);
        pin = {true, 0.0, 1000.0};
    }

    std::uint32_t adc_rd(std::uint32_t o) { return adc1.read(o, 4); }
    // ORs into what the register reads back, so it can add bits but not clear them; a flag is
    // cleared with a plain write instead.
    void adc_set(std::uint32_t o, std::uint32_t bits) { adc1.write(o, adc_rd(o) | bits, 4); }
    std::uint32_t dma_rd(std::uint32_t o) { return dma1.read(o, 4); }
    void dma_set(std::uint32_t o, std::uint32_t bits) { dma1.write(o, dma_rd(o) | bits, 4); }
    void run_for(Picos d) { s.run_until(s.now() + d); }
    std::uint16_t variable() { return static_cast<std::uint16_t>(bus.word(kVariable) & 0xFFFF); }

    // The converter's set-up of the sampling demo, with the converter clock on PCLK/2.
    void adc_bring_up(std::uint32_t cfgr1_dma) {
        // The clock mode comes first because it may only change while the converter is disabled.
        adc1.write(adc::kCfgr2, 1u << adc::kCkmodePos, 4);
        adc_set(adc::kCr, adc::kAdvregen);
        // The voltage regulator needs its start-up time before the converter is enabled or
        // calibrated.
        run_for(20 * kPicosPerMicro);
        adc_set(adc::kChselr, 1u << 1);
        adc_set(adc::kSmpr, 1u << 2);  // SMP1 = 19.5 cycles
        adc_set(adc::kCr, adc::kAden);
        while ((adc_rd(adc::kIsr) & adc::kAdrdy) == 0) run_for(31250);
        adc_set(adc::kCfgr1, cfgr1_dma);
    }
    void dma_bring_up(std::uint32_t count, std::uint32_t ccr) {
        dma1.write(dma::cpar(1), kAdcBase + adc::kDr, 4);
        dma1.write(dma::cmar(1), kVariable, 4);
        dma1.write(dma::cndtr(1), count, 4);
        dma_set(dma::ccr(1), ccr);
        // EN goes in last, by itself: the address and count registers are write-protected while
        // the channel is enabled, so `ccr` must not contain it.
        dma_set(dma::ccr(1), dma::kEn);
    }

    sim::Scheduler s;
    sim_test::TestClocks clocks;
    sim::Diagnostics diag;
    sim_test::TestBus bus;
    sim::AnalogInput pin{};
    // The lambda reads `pin` when it is called, so a test can change pin.volts between
    // conversions.
    sim::Adc adc1{s, clocks, diag, [this](int ch) { return ch == 1 ? pin : sim::AnalogInput{false, 0, -1}; }};
    sim::DmaMux mux{diag};
    sim::Dma dma1{s, clocks, diag, bus};
};

// A conversion of channel 1 at 32 MHz: 2 clocks to start, 19.5 sampling, 12.5 conversion;
// then four AHB clocks until the DMA has moved it.
constexpr Picos kStartToStored = 34 * 31250 + 4 * 15625;

// With CIRC and a count of one, the count reloads and the address returns to its start after each
// item, so MINC never moves the target on. The expected delay is 34 * 31250 + 4 * 15625 =
// 1,125,000 ps.
TEST_F(AdcDmaTest, EachConversionLandsInTheVariableThroughCircularDmaWithCountOne) {
    adc_bring_up(adc::kDmaen | adc::kDmacfg);
    dma_bring_up(1, 0x5A0);  // CIRC, MINC, 16-bit peripheral and memory
    // DMAMUX channels count from 0 and DMA channels from 1, so ccr(0) feeds DMA channel 1.
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    // A marker in the upper half of the word, which a 32-bit store would overwrite.
    bus.write(kVariable + 2, 0x7777, 2);

    const std::array<double, 3> volts = {0.4, 1.65, 3.3};
    // 12-bit codes on a 3.3 V full scale: 0.4 / 3.3 * 4095 is about 496.
    const std::array<std::uint16_t, 3> codes = {496, 2048, 4095};
    for (std::size_t k = 0; k < volts.size(); ++k) {
        pin.volts = volts[k];
        const Picos t = s.now();
        adc_set(adc::kCr, adc::kAdstart);
        // Stopping one picosecond short and then exactly on time pins the transfer to a single
        // instant.
        s.run_until(t + kStartToStored - 1);
        EXPECT_TRUE(adc_rd(adc::kIsr) & adc::kEoc);  // converted, not yet moved
        s.run_until(t + kStartToStored);
        EXPECT_EQ(variable(), codes[k]);
        EXPECT_FALSE(adc_rd(adc::kIsr) & adc::kEoc);  // the DMA's read of DR cleared it
        EXPECT_EQ(dma_rd(dma::kIsr) & dma::kTcif, dma::kTcif);
        EXPECT_EQ(dma_rd(dma::cndtr(1)), 1u);
        EXPECT_EQ(adc_rd(adc::kDr), codes[k]);  // the program's own read still sees the data
        // Cleared so that the next round's TCIF check needs a new transfer.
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
    EXPECT_EQ(variable(), 0u);
    // EOC stays up because nobody has read DR.
    EXPECT_TRUE(adc_rd(adc::kIsr) & adc::kEoc);

    // Selecting the request later lets the still-pending request through.
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    run_for(kPicosPerMicro);
    EXPECT_EQ(variable(), 2048u);
    mux.write(sim::dmamux_reg::ccr(1), 5, 4);  // DMAMUX channel 1 feeds DMA channel 2, disabled
    // Deselected again, so the next results stay unread in DR.
    mux.write(sim::dmamux_reg::ccr(0), 0, 4);
    adc_set(adc::kCr, adc::kAdstart);
    run_for(10 * kPicosPerMicro);
    // The previous result is still unread when this conversion ends, and that raises OVR.
    adc_set(adc::kCr, adc::kAdstart);
    run_for(10 * kPicosPerMicro);
    EXPECT_TRUE(adc_rd(adc::kIsr) & adc::kOvr);
}

// Continuous conversion takes about 1 us per result, so 20 us would hold far more than three.
// ADSTART clear and no OVR show that the converter stopped by itself when the count ran out.
TEST_F(AdcDmaTest, OneShotDmaModeStopsTheConverterAfterTheLastItem) {
    adc_bring_up(adc::kDmaen | adc::kCont);  // DMACFG = 0
    dma_bring_up(3, dma::kMinc | dma::kPsize16 | dma::kMsize16 | dma::kTcie);  // not circular
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    pin.volts = 1.65;
    adc_set(adc::kCr, adc::kAdstart);
    run_for(20 * kPicosPerMicro);
    EXPECT_EQ(dma_rd(dma::cndtr(1)), 0u);
    EXPECT_FALSE(adc_rd(adc::kCr) & adc::kAdstart);
    EXPECT_FALSE(adc_rd(adc::kIsr) & adc::kOvr);
    // 1.65 V is code 2048 = 0x800; MINC puts the three items in consecutive halfwords, two in this
    // word and one in the next.
    EXPECT_EQ(bus.word(kVariable), 0x08000800u);
    EXPECT_EQ(bus.word(kVariable + 4) & 0xFFFF, 0x0800u);
    EXPECT_TRUE(dma1.irq(1).level());
}

// Does its own set-up instead of calling adc_bring_up, because calibration has to run with ADEN
// still 0. No conversion is started, so the one item moved is the factor.
TEST_F(AdcDmaTest, TheCalibrationFactorGoesToTheDmaWhenDmaenIsSet) {
    adc1.write(adc::kCfgr2, 1u << adc::kCkmodePos, 4);
    adc_set(adc::kCfgr1, adc::kDmaen);
    dma_bring_up(1, 0x5A0);
    mux.write(sim::dmamux_reg::ccr(0), 5, 4);
    adc_set(adc::kCr, adc::kAdvregen);
    run_for(20 * kPicosPerMicro);
    adc_set(adc::kCr, adc::kAdcal);
    run_for(10 * kPicosPerMicro);
    EXPECT_EQ(variable(), adc_rd(adc::kCalfact));
    // Rules out a match of two zeros, which the comparison above would accept even if nothing had
    // been moved.
    EXPECT_NE(variable(), 0u);
}

}  // namespace
