// ADC1 through its registers, on the real scheduler with a test clock tree.
#include "soc/adc.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adc_dma_test_support.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"

namespace {

using namespace sim::adc_reg;
using sim::kPicosPerMicro;
using sim::kPicosPerMilli;
using sim::Picos;

constexpr std::uint32_t kPclkDiv2 = 1u << kCkmodePos;
constexpr Picos kClock32 = 31250;  // one clock of the 32 MHz converter clock
// Takes fractions because sampling and conversion times end in half clocks. Half a clock is 15625
// ps, a whole number, so the cast loses nothing: clocks(12.5) is 390625.
constexpr Picos clocks(double n) {
    return static_cast<Picos>(n * kClock32);
}

// Shared fixture: one ADC on a scheduler and a 64 MHz clock tree, with settable pins and recorded
// interrupt changes. The converter is left as constructed, so a test calls bring_up() or writes
// its own sequence.
class AdcTest : public ::testing::Test {
protected:
    AdcTest() {
        // Every pin starts in analog mode, driven to 0 V through 100 ohm, so a test sets just the
        // channels it looks at.
        pins.fill({true, 0.0, 100.0});
        adc.irq().connect(&nvic, 12);
        // Gives diagnostics the simulated time.
        diag.set_clock([this] { return s.now(); });
    }

    // Not free of side effects: reading DR clears EOC and can drop the interrupt line, so the
    // order of reads in a test matters.
    std::uint32_t rd(std::uint32_t offset) { return adc.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { adc.write(offset, value, 4); }
    // For control registers only. ISR flags are cleared by writing 1, so ISR goes through wr(); a
    // read-modify-write there would clear every flag that happened to be set.
    void set(std::uint32_t offset, std::uint32_t bits) { wr(offset, rd(offset) | bits); }
    void run_for(Picos d) { s.run_until(s.now() + d); }
    bool isr(std::uint32_t flag) { return (rd(kIsr) & flag) != 0; }

    // The converter on PCLK/2 = 32 MHz, regulator started, calibrated, enabled and ready.
    void bring_up() {
        // Each wait below covers a rule the model keeps: 20 us for the regulator, 82 clocks of
        // calibration plus 4 before ADEN (set sooner, ADEN is cleared again), then 14 clocks to
        // ADRDY.
        wr(kCfgr2, kPclkDiv2);
        set(kCr, kAdvregen);
        run_for(20 * kPicosPerMicro);
        set(kCr, kAdcal);
        run_for(clocks(82 + 4));
        set(kCr, kAden);
        run_for(clocks(14));
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_TRUE(isr(kAdrdy));
    }

    // From now on every result is taken from DR the moment it is ready, as the DMA would,
    // and recorded with its time.
    void record_results() {
        set(kCfgr1, kDmaen | kDmacfg);
        // Call after bring_up(): with DMAEN set, a calibration would send its factor here as if it
        // were a result. Falling levels are ignored, so each request adds one entry. Reading DR
        // clears EOC, which keeps later conversions from overrunning.
        adc.on_dma_request([this](bool level) {
            if (!level) return;
            results.emplace_back(s.now(), adc.read(kDr, 4));
            adc.dma_acknowledge(false);
        });
    }

    // Matches part of a warning's text, so tests need not repeat the whole message.
    bool warned(std::string_view needle) const {
        for (const auto& m : diag.warnings()) {
            if (m.text.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    // The ADC comes after everything it is handed, so those objects outlive it. Its callback looks
    // pins up when called, so assigning to pins takes effect for later conversions.
    sim::Scheduler s;
    sim_test::TestClocks clocks_tree;
    sim::Diagnostics diag;
    sim_test::TestNvic nvic{s};
    std::array<sim::AnalogInput, kChannels> pins{};
    sim::Adc adc{s, clocks_tree, diag,
                 [this](int ch) { return pins[static_cast<std::size_t>(ch)]; }};
    // When each result was taken, and the DR value, oldest first.
    std::vector<std::pair<Picos, std::uint32_t>> results;
};

// --- Clock choice, regulator, calibration -----------------------------------------------------

struct ClockCase {
    // Also the source of the test's name, after characters that are not allowed are replaced.
    const char* what;
    std::uint32_t cfgr2;
    std::uint32_t ccr;
    std::uint64_t kernel_hz;  // RCC's ADCSEL output
    double adc_hz;
    const char* warning;  // expected rating warning, or none at all
};

class AdcClock : public AdcTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(AdcClock, CalibrationLasts82ConverterClocksAndClearsAdcalByItself) {
    const ClockCase& c = GetParam();
    // The kernel clock matters to the asynchronous modes; the PCLK modes divide the clock tree's
    // 64 MHz instead.
    clocks_tree.set_hz(sim::ClockId::AdcKernel, c.kernel_hz);
    wr(kCfgr2, c.cfgr2);
    wr(kCcr, c.ccr);
    EXPECT_DOUBLE_EQ(adc.clock_hz(), c.adc_hz);

    set(kCr, kAdvregen);
    run_for(20 * kPicosPerMicro);
    set(kCr, kAdcal);
    // 82 clocks in picoseconds, with 0.5 added to round to the nearest: 2,562,500 at 32 MHz,
    // 7,687,500 at 64/6 MHz.
    const Picos duration = static_cast<Picos>(82.0 / c.adc_hz * 1e12 + 0.5);
    // ADCAL must still be set one picosecond before the end and clear at it.
    run_for(duration - 1);
    EXPECT_TRUE(rd(kCr) & kAdcal);
    EXPECT_FALSE(isr(kEocal));
    run_for(1);
    EXPECT_FALSE(rd(kCr) & kAdcal);
    EXPECT_TRUE(isr(kEocal));
    EXPECT_NE(rd(kCalfact), 0u);
    EXPECT_EQ(rd(kDr), rd(kCalfact));  // the factor also shows in DR

    // A row without a warning demands that there be none at all, not merely no rating warning.
    if (c.warning != nullptr) {
        EXPECT_TRUE(warned(c.warning));
    } else {
        EXPECT_TRUE(diag.warnings().empty()) << diag.warnings().front().text;
    }
}

// CKMODE 1, 2 and 3 select PCLK over 2, 4 and 1. CKMODE 0 takes the kernel clock through the
// prescaler, where code 3 divides by 6 and code 4 by 8. The last two rows run at the same 16 MHz /
// 8 = 2 MHz and differ in LFMEN alone, which is what silences the low-clock warning.
INSTANTIATE_TEST_SUITE_P(
    Modes, AdcClock,
    ::testing::Values(
        ClockCase{"reset: SYSCLK", 0, 0, 64'000'000, 64e6, "above the converter's 35 MHz rating"},
        ClockCase{"PCLK/2", 1u << kCkmodePos, 0, 64'000'000, 32e6, nullptr},
        ClockCase{"PCLK/4", 2u << kCkmodePos, 0, 64'000'000, 16e6, nullptr},
        ClockCase{"PCLK/1", 3u << kCkmodePos, 0, 64'000'000, 64e6, "above the converter's 35 MHz"},
        ClockCase{"async /6", 0, 3u << kPrescPos, 64'000'000, 64e6 / 6, nullptr},
        ClockCase{"async /8 low", 0, 4u << kPrescPos, 16'000'000, 2e6,
                  "below 3.5 MHz with LFMEN = 0"},
        ClockCase{"async /8 LFMEN", 0, (4u << kPrescPos) | kLfmen, 16'000'000, 2e6, nullptr}),
    [](const auto& info) {
        std::string n = info.param.what;
        // Test names may hold only letters, digits and underscores: "PCLK/2" becomes "PCLK_2". The
        // cast is needed because isalnum is undefined for negative char values.
        for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST_F(AdcTest, CalibratingOrEnablingBeforeTheRegulatorHasStartedIsReported) {
    wr(kCfgr2, kPclkDiv2);
    set(kCr, kAdvregen);
    run_for(1500 * 1000);  // 1.5 us, as a short busy-wait gives
    set(kCr, kAdcal);
    EXPECT_TRUE(warned("calibration started 1.50 us after ADVREGEN"));
    run_for(clocks(82));
    EXPECT_FALSE(rd(kCr) & kAdcal);  // it still completes
    run_for(clocks(4));
    set(kCr, kAden);
    // 1.5 us of waiting, 82 clocks (2.5625 us) and 4 clocks (0.125 us) add up to 4.1875 us,
    // reported as 4.19. The 4 clocks keep this apart from the rule about enabling too soon after
    // calibration.
    EXPECT_TRUE(warned("ADC enabled 4.19 us after ADVREGEN"));
}

TEST_F(AdcTest, CalibrationNeedsTheAdcDisabledAndEnableMustWaitAfterIt) {
    // Leaves ADEN set, which is the state in which ADCAL must be refused.
    bring_up();
    set(kCr, kAdcal);  // with ADEN = 1
    EXPECT_FALSE(rd(kCr) & kAdcal);
    EXPECT_TRUE(warned("ADCAL written while the ADC is enabled"));

    set(kCr, kAddis);
    EXPECT_EQ(rd(kCr) & (kAden | kAddis), 0u);
    // Clears the ADRDY left by bring_up(), so the checks below see only what the later enables
    // cause.
    wr(kIsr, kAdrdy);
    set(kCr, kAdcal);
    run_for(clocks(82));
    ASSERT_FALSE(rd(kCr) & kAdcal);
    set(kCr, kAden);  // at once: the calibration logic clears it again
    // Far beyond the 14 clocks an enable takes, so a missing ADRDY means the enable was dropped,
    // not that it is late.
    run_for(clocks(100));
    EXPECT_FALSE(rd(kCr) & kAden);
    EXPECT_FALSE(isr(kAdrdy));
    set(kCr, kAden);
    run_for(clocks(14));
    EXPECT_TRUE(isr(kAdrdy));
}

TEST_F(AdcTest, AdenRaisesAdrdyAfterTheStabilisationTimeAndItsInterrupt) {
    wr(kCfgr2, kPclkDiv2);
    set(kCr, kAdvregen);
    run_for(20 * kPicosPerMicro);
    set(kIer, kAdrdy);
    set(kCr, kAden);
    // Taken right after ADEN is written, as the stabilisation time counts from that write.
    const Picos t = s.now();
    EXPECT_TRUE(rd(kCr) & kAden);
    run_for(clocks(14) - 1);
    EXPECT_FALSE(isr(kAdrdy));
    run_for(1);
    EXPECT_TRUE(isr(kAdrdy));
    EXPECT_EQ(nvic.changes, (std::vector<sim_test::TestNvic::Change>{{t + clocks(14), 12, true}}));
    wr(kIsr, kAdrdy);  // write 1 to clear
    EXPECT_FALSE(isr(kAdrdy));
    EXPECT_FALSE(adc.irq().level());
}

// --- ohmtrack: TIM3 trigger every 11 ms, EOC interrupt, overrun -------------------------------

class OhmtrackConfig : public AdcTest {
protected:
    // The meter's bring-up register by register, with its converter clock and sampling time.
    void meter_bring_up() {
        // Unlike bring_up(), this polls the flags as a program does. ADSTART comes last and starts
        // no conversion by itself: with a trigger edge selected in CFGR1 it only arms the
        // converter.
        wr(kCfgr2, kPclkDiv2);
        set(kCr, kAdvregen);
        run_for(20 * kPicosPerMicro);
        set(kCr, kAdcal);
        sim_test::wait_for(
            s, [&] { return !(rd(kCr) & kAdcal); }, kClock32, clocks(1000),
            "end of the calibration");
        run_for(clocks(4));  // the register writes up to ADEN take longer than this
        set(kChselr, 1u << 1);
        // The field at bit 4 (SMP2) is 7, for 160.5 cycles, and bit 9 assigns channel 1 to it.
        // SMP1 stays 0, 1.5 cycles, for the other channels.
        wr(kSmpr, 0x00000270);
        set(kCfgr1, 1u << kExtenPos);
        set(kCfgr1, 0xC0);
        set(kIer, kEoc);
        set(kCr, kAden);
        sim_test::wait_for(
            s, [&] { return isr(kAdrdy); }, kClock32, clocks(1000), "ADRDY");
        set(kCr, kAdstart);
    }
    // A conversion on channel 1 with SMP2 = 160.5 cycles ends this long after its trigger.
    static constexpr Picos kTriggerToEoc = clocks(2 + 160.5 + 12.5);
};

TEST_F(OhmtrackConfig, EachTriggerConvertsChannelOneIntoDrWithTheEocInterrupt) {
    pins[1] = {true, 1.65, 4975.0};  // 9950 ohm against 9950 ohm: half scale
    meter_bring_up();
    EXPECT_EQ(rd(kSmpr), 0x00000270u);
    // 0x400 is the edge selection, EXTEN = 1; 0xC0 is EXTSEL = 3, the trigger input the loop below
    // fires.
    EXPECT_EQ(rd(kCfgr1), 0x000004C0u);
    EXPECT_EQ(rd(kChselr), 0x00000002u);
    EXPECT_TRUE(rd(kCr) & kAdstart);  // armed, waiting for TRG3

    // Empties the history so that pass k finds its changes at indexes 2k and 2k + 1.
    nvic.changes.clear();
    for (int k = 0; k < 3; ++k) {
        const Picos t = s.now();
        adc.trigger(2);  // another trigger input: nothing
        adc.trigger(3);
        // If this second pulse restarted the conversion or queued another, the timing or the count
        // of line changes below would be off.
        adc.trigger(3);  // while converting: ignored
        // 2 + 160.5 + 12.5 = 175 clocks, or 5.46875 us, from trigger to EOC.
        run_for(kTriggerToEoc - 1);
        EXPECT_FALSE(isr(kEoc));
        run_for(1);
        EXPECT_TRUE(isr(kEoc));
        EXPECT_TRUE(adc.irq().level());
        EXPECT_FALSE(adc.read_is_stable(kDr));  // the read would clear EOC
        // This read does the handler's work: it clears EOC and lets the interrupt line fall.
        EXPECT_EQ(rd(kDr), 2048u);
        EXPECT_FALSE(isr(kEoc));
        EXPECT_FALSE(adc.irq().level());
        EXPECT_TRUE(adc.read_is_stable(kDr));
        EXPECT_FALSE(isr(kOvr));
        EXPECT_TRUE(rd(kCr) & kAdstart);               // stays armed
        // One rise and one fall per pass. ASSERT, because the next check indexes into the vector.
        ASSERT_EQ(nvic.changes.size(), 2u * (k + 1));  // before the change is looked at
        EXPECT_EQ(nvic.changes[2 * k].time, t + kTriggerToEoc);
        // Counted from t, not from now, so the triggers stay exactly 11 ms apart whatever time the
        // checks used.
        s.run_until(t + 11 * kPicosPerMilli);
    }
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
    EXPECT_TRUE(diag.warnings().empty()) << diag.warnings().front().text;
}

class OhmtrackOverrun : public OhmtrackConfig, public ::testing::WithParamInterface<bool> {};

TEST_P(OhmtrackOverrun, AnUnreadResultCausesOverrunAndOvrmodDecidesWhichDataStays) {
    const bool overwrite = GetParam();
    meter_bring_up();
    // The suite runs both settings: false keeps the older data in DR, true lets the newest
    // overwrite it.
    if (overwrite) {
        set(kCr, kAdstp);  // CFGR1 is written with ADSTART = 0
        set(kCfgr1, kOvrmod);
        set(kCr, kAdstart);
    }
    // Waits the meter's full 11 ms period, far longer than the 5.5 us conversion, so each result
    // has settled on return.
    auto convert = [&](double volts) {
        pins[1] = {true, volts, 100.0};
        adc.trigger(3);
        run_for(11 * kPicosPerMilli);
    };
    convert(1.0);  // 1241, left unread (the handler is busy sending)
    convert(2.0);  // 2482 finds EOC still set
    EXPECT_TRUE(isr(kOvr));
    // Reading DR clears EOC but not OVR, and the next conversion depends on that difference.
    EXPECT_EQ(rd(kDr), overwrite ? 2482u : 1241u);
    convert(3.0);  // 3724, EOC was cleared by the read, OVR still set
    EXPECT_TRUE(isr(kEoc));
    // With the older data kept, a set OVR blocks DR even though EOC was clear: the third result is
    // dropped and 1241 is read again, while EOC is still raised.
    EXPECT_EQ(rd(kDr), overwrite ? 3724u : 1241u);
    // DR has just been read, so with OVR cleared as well the next result is stored normally in
    // both modes.
    wr(kIsr, kOvr);
    convert(0.5);  // 621
    EXPECT_FALSE(isr(kOvr));
    EXPECT_EQ(rd(kDr), 621u);
    // The firmware cleared OVR after a discard or two: nothing is wrong, nothing is warned.
    EXPECT_FALSE(warned("discarded"));
    // Left set, OVR discards every result from then on: that is warned about.
    for (int k = 0; k < 102; ++k) convert(1.0);
    // Of the 102 conversions the first fills DR, the second sets OVR, and the other 100 arrive
    // with OVR already set. With overwriting on nothing is discarded, so the warning must be
    // absent.
    EXPECT_EQ(warned("OVR stays set with OVRMOD = 0: the last 100 results were discarded"),
              !overwrite);
}

INSTANTIATE_TEST_SUITE_P(Ovrmod, OhmtrackOverrun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Overwrite" : "KeepOlder"; });

TEST_F(AdcTest, EveryEdgeSelectionConvertsOncePerTriggerPulse) {
    bring_up();
    set(kChselr, 1u << 1);
    record_results();
    for (std::uint32_t exten = 1; exten <= 3; ++exten) {
        // The edge field is cleared before the new value goes in; with set() alone, going from 1
        // to 2 would leave 3.
        wr(kCfgr1, (rd(kCfgr1) & ~(3u << kExtenPos)) | (exten << kExtenPos) | (3u << kExtselPos));
        set(kCr, kAdstart);
        adc.trigger(3);
        run_for(clocks(100));
        // One new result per round, so the total equals the round's number. EXTEN = 3, both edges,
        // still gives one per pulse. The stop that follows lets CFGR1 be rewritten with ADSTART =
        // 0.
        EXPECT_EQ(results.size(), exten) << "EXTEN " << exten;
        set(kCr, kAdstp);
    }
}

// --- Software start, sampling time, sequences, data format ------------------------------------

class SoftwareStart : public AdcTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SoftwareStart, SingleEndsWithAdstartClearedContinuousRunsUntilAdstp) {
    const bool cont = GetParam();
    bring_up();
    set(kChselr, 1u << 1);
    record_results();
    if (cont) set(kCfgr1, kCont);
    const Picos t0 = s.now();
    set(kCr, kAdstart);
    run_for(2 * kPicosPerMicro);
    // 2 clocks to start, then 1.5 + 12.5 clocks per conversion at 32 MHz.
    std::vector<Picos> expected = {t0 + clocks(16)};
    if (cont) {
        // The 2 us window is 64 clocks, so continuous mode ends conversions at 16, 30, 44 and 58;
        // the next, at 72, falls outside.
        for (int k = 1; expected.back() + clocks(14) <= t0 + 2 * kPicosPerMicro; ++k) {
            expected.push_back(t0 + clocks(16 + 14 * k));
        }
    }
    std::vector<Picos> times;
    for (auto& r : results) times.push_back(r.first);
    EXPECT_EQ(times, expected);
    EXPECT_TRUE(isr(kEos));
    EXPECT_EQ((rd(kCr) & kAdstart) != 0, cont);

    set(kCr, kAdstp);
    // The stop takes effect within the write: ADSTP is never seen set.
    EXPECT_FALSE(rd(kCr) & (kAdstart | kAdstp));
    const auto count = results.size();
    // In continuous mode a conversion was under way when the stop came. Its result must not turn
    // up either.
    run_for(2 * kPicosPerMicro);
    EXPECT_EQ(results.size(), count);
}

INSTANTIATE_TEST_SUITE_P(Cont, SoftwareStart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Continuous" : "Single"; });

// One SMPR value, the channel to convert, and the sampling time that channel should get.
struct SamplingCase {
    std::uint32_t smpr;
    int channel;
    double sampling_clocks;
};

class SamplingTime : public AdcTest, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(SamplingTime, SmpselPicksSmp1OrSmp2PerChannel) {
    const SamplingCase& c = GetParam();
    bring_up();
    wr(kSmpr, c.smpr);
    wr(kChselr, 1u << c.channel);
    record_results();
    const Picos t0 = s.now();
    set(kCr, kAdstart);
    // EOSMP marks the end of sampling, 12.5 clocks before the result is ready.
    const Picos sampled = t0 + clocks(2 + c.sampling_clocks);
    s.run_until(sampled - 1);
    EXPECT_FALSE(isr(kEosmp));
    s.run_until(sampled);
    EXPECT_TRUE(isr(kEosmp));
    // Much longer than one conversion, so a size of exactly 1 also shows that nothing repeats.
    run_for(kPicosPerMilli);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, t0 + clocks(2 + c.sampling_clocks + 12.5));
}

// The select bit of channel n is bit 8 + n: 0x270 has bit 9 set, for channel 1, and 0x2030 has bit
// 13, for channel 5. A set bit picks SMP2 at bits 4 to 6, a clear one SMP1 at bits 0 to 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingTime,
    ::testing::Values(SamplingCase{0x00000070, 1, 1.5},     // SMP1 written as is
                      SamplingCase{0x00000270, 1, 160.5},   // SMPSEL1 -> SMP2
                      SamplingCase{0x00000270, 2, 1.5},     // other channels keep SMP1
                      SamplingCase{0x00000004, 1, 19.5},    // SMP1 = 100
                      SamplingCase{0x00002030, 5, 12.5}));  // SMPSEL5 -> SMP2 = 011

TEST_F(AdcTest, ShortSamplingThroughAHighSourceImpedanceReadsLowAndIsReported) {
    bring_up();
    set(kChselr, 1u << 1);
    record_results();
    pins[1] = {true, 1.65, 4975.0};
    wr(kSmpr, 0x00000070);  // 1.5 cycles: 47 ns against a 30 ns time constant
    set(kCr, kAdstart);
    // 1 us is 32 clocks, enough for this 16-clock conversion to finish before SMPR is changed for
    // the second.
    run_for(kPicosPerMicro);
    wr(kSmpr, 0x00000270);  // 160.5 cycles: 5 us
    set(kCr, kAdstart);
    run_for(10 * kPicosPerMicro);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_GT(results[0].second, 1400u);  // the capacitor reached about 80 % of the input
    EXPECT_LT(results[0].second, 1800u);
    EXPECT_EQ(results[1].second, 2048u);
    EXPECT_TRUE(warned("channel 1: sampling for 46.9 ns is too short"));
    // The second, long sampling adds no warning of its own.
    EXPECT_EQ(diag.warnings().size(), 1u);
}

TEST_F(AdcTest, PinsOutsideAnalogModeOrUndrivenReadAsTheChipWould) {
    bring_up();
    set(kChselr, (1u << 2) | (1u << 3));
    record_results();
    // Channels convert in ascending order, so this pin gives results[0] and the next results[1]. A
    // negative impedance stands for a pin that nothing drives.
    pins[2] = {false, 3.3, 40.0};  // a push-pull output driving high
    pins[3] = {true, 1.0, -1.0};   // analog mode, nothing connected
    // The longest sampling, 160.5 cycles. Both conversions take 2 + 2 * 173 = 348 clocks, about
    // 10.9 us of the 20 allowed.
    wr(kSmpr, 0x00000007);
    set(kCr, kAdstart);
    run_for(20 * kPicosPerMicro);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].second, 4095u);  // the switch still sees the pad's voltage
    EXPECT_EQ(results[1].second, 0u);     // the discharged capacitor
    EXPECT_TRUE(warned("channel 2 converted while its pin is not in analog mode"));
    EXPECT_FALSE(warned("channel 3 converted"));
}

// Which channels CHSELR selects under a CFGR1 setting, and the order they should come out in.
struct SequenceCase {
    const char* what;
    std::uint32_t cfgr1;
    std::uint32_t chselr;
    std::vector<int> order;
};

class Sequence : public AdcTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequence, ConvertsTheSelectedChannelsInOrderWithEosAtTheEnd) {
    const SequenceCase& c = GetParam();
    // Channel n gets n * 0.1 V, so each result tells which channel it came from.
    for (int ch = 0; ch < kChannels; ++ch)
        pins[static_cast<std::size_t>(ch)] = {true, 0.1 * ch, 10.0};
    bring_up();
    set(kCfgr1, c.cfgr1);
    // Written after CFGR1, because CHSELRMOD decides whether these bits are a channel mask or a
    // list of channel numbers.
    wr(kChselr, c.chselr);
    record_results();
    set(kIer, kEos);
    set(kCr, kAdstart);
    std::vector<int> channels;
    // Checked at every poll: EOS must stay clear while results are missing. The sequence counts as
    // over when the converter clears ADSTART itself.
    auto sequence_ended = [&] {
        if (results.size() < c.order.size()) {
            EXPECT_FALSE(isr(kEos));
        }
        return !(rd(kCr) & kAdstart);
    };
    sim_test::wait_for(s, sequence_ended, kClock32, kPicosPerMilli, "end of the sequence");
    for (auto& r : results)
        channels.push_back(static_cast<int>((r.second * 3.3 / 4096 + 0.05) / 0.1));
    EXPECT_EQ(channels, c.order);
    EXPECT_TRUE(isr(kEos));
    EXPECT_TRUE(adc.irq().level());
}

// The "sq" value is read four bits at a time from the low end: 4, 9, 1, then 0xF, which ends the
// list. Its order is neither ascending nor descending, so a mask reading could not produce it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sequence,
    ::testing::Values(SequenceCase{"up", 0, (1u << 1) | (1u << 4) | (1u << 7), {1, 4, 7}},
                      SequenceCase{"down", kScandir, (1u << 1) | (1u << 4) | (1u << 7), {7, 4, 1}},
                      SequenceCase{"sq", kChselrmod, 0xFFFFF194u, {4, 9, 1}}),
    [](const auto& info) { return std::string(info.param.what); });

// A CFGR1 format setting and an input voltage, with the DR value and conversion time they should
// give.
struct FormatCase {
    std::uint32_t cfgr1;
    double volts;
    std::uint32_t dr;
    double conversion_clocks;  // after the sampling time
};

class DataFormat : public AdcTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DataFormat, ResolutionAndAlignmentShapeDrAndTheConversionTime) {
    const FormatCase& c = GetParam();
    bring_up();
    set(kChselr, 1u << 1);
    set(kCfgr1, c.cfgr1);
    record_results();
    pins[1] = {true, c.volts, 10.0};
    const Picos t0 = s.now();
    set(kCr, kAdstart);
    run_for(kPicosPerMicro);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, c.dr);
    // Sampling stays at 1.5 clocks, so the resolution alone moves the end: 16 clocks at 12 bits,
    // 10 at 6 bits.
    EXPECT_EQ(results[0].first, t0 + clocks(2 + 1.5 + c.conversion_clocks));
}

// Each step of RES drops two bits and two clocks. Left alignment puts the top bit at bit 15, so
// ten bits of full scale, 0x3FF, become 0xFFC0. Six-bit results are the exception and align within
// the low byte: 0x3F becomes 0xFC.
INSTANTIATE_TEST_SUITE_P(Cases, DataFormat,
                         ::testing::Values(FormatCase{0, 1.65, 2048, 12.5},
                                           FormatCase{0, 3.3, 4095, 12.5},  // full scale clamps
                                           FormatCase{0, 0.4, 496, 12.5},
                                           FormatCase{kAlign, 1.65, 0x8000, 12.5},
                                           FormatCase{1u << kResPos, 1.65, 512, 10.5},
                                           FormatCase{(1u << kResPos) | kAlign, 3.3, 0xFFC0, 10.5},
                                           FormatCase{(2u << kResPos) | kAlign, 1.65, 0x8000, 8.5},
                                           FormatCase{3u << kResPos, 1.65, 32, 6.5},
                                           FormatCase{(3u << kResPos) | kAlign, 3.3, 0xFC, 6.5}));

// --- What the model does not implement ---------------------------------------------------------

struct UnimplementedCase {
    // A register write the model does not support, and part of the report it should cause.
    std::uint32_t offset;
    std::uint32_t value;
    const char* report;
};

class Unimplemented : public AdcTest, public ::testing::WithParamInterface<UnimplementedCase> {};

TEST_P(Unimplemented, IsReportedOnceAndStopsAStrictRun) {
    const UnimplementedCase& c = GetParam();
    // Strict mode turns a report into a request to stop, checked at the end.
    diag.set_strict(true);
    wr(c.offset, c.value);
    // The same write again must not add a second report.
    wr(c.offset, c.value);
    ASSERT_EQ(diag.unimplemented_accesses().size(), 1u);
    EXPECT_NE(diag.unimplemented_accesses()[0].text.find(c.report), std::string::npos)
        << diag.unimplemented_accesses()[0].text;
    EXPECT_TRUE(diag.stop_requested());
}

// Covers unsupported feature bits, reserved bits and an offset with no register behind it. Where a
// row names bits, the report must give them as a mask: kDiscen appears as 0x00010000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unimplemented,
    ::testing::Values(UnimplementedCase{kCfgr1, kDiscen, "CFGR1: bits 0x00010000: not modelled"},
                      UnimplementedCase{kCfgr1, kAwd1en, "not modelled"},
                      UnimplementedCase{kCfgr1, kAutoff | kWait, "not modelled"},
                      UnimplementedCase{kCfgr2, kOvse, "CFGR2: bits 0x00000001"},
                      UnimplementedCase{kAwd2cr, 1u << 1, "not modelled"},
                      UnimplementedCase{kIer, 1u << 7, "IER: bits 0x00000080"},
                      UnimplementedCase{kChselr, 1u << 20, "reserved bits"},
                      UnimplementedCase{0x050, 1, "no register"}));

}  // namespace
