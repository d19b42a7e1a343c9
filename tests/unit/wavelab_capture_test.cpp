// wavelab's meter: the capture step on the record (rising edges in CCR1, falling edges in
// CCR2), and the handler's register accesses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "wavelab/uart_interface.h"

namespace {

using platform::Access;

// One capture interrupt: which captures it found and the counter it read after them.
struct Interrupt {
    std::uint32_t status;  // TIM2->SR
    std::uint32_t rise;
    std::uint32_t fall;
    std::uint32_t now;
};

Interrupt rise_at(std::uint32_t r, std::uint32_t flags = 0) {
    return {TIM_SR_CC1IF | flags, r, 0, r + 40};
}
Interrupt fall_at(std::uint32_t f, std::uint32_t flags = 0) {
    return {TIM_SR_CC2IF | flags, 0, f, f + 40};
}
// Both edges found by one interrupt, `now` after both.
Interrupt both(std::uint32_t r, std::uint32_t f, std::uint32_t flags = 0) {
    return {TIM_SR_CC1IF | TIM_SR_CC2IF | flags, r, f, (r > f ? r : f) + 30};
}

struct Case {
    const char* name;
    std::vector<Interrupt> interrupts;
    std::uint32_t freq;
    std::uint32_t pulsewidth;
};

// A 1 kHz wave is 64000 counts a period.
TEST(CaptureStep, RisingEdgesMeasureThePeriodAndTheHighTimeFollowsEach) {
    const std::vector<Case> cases = {
        // 25 % high, high at the start: the first falling edge ends a pulse that began before
        // the meter saw it, and the first rising edge has no period before it.
        {"started high, 25 %",
         {fall_at(1000), rise_at(49000), fall_at(65000), rise_at(113000), fall_at(129000)},
         1000,
         16000},
        {"started low, 25 %", {rise_at(49000), fall_at(65000), rise_at(113000)}, 1000, 16000},
        {"no rising edge yet: nothing", {fall_at(1000), fall_at(65000)}, 0, 0},
        {"one rising edge: no period yet", {rise_at(1000), fall_at(17000)}, 0, 16000},
        // A phase shorter than the handler's latency: one interrupt finds both edges and takes
        // the older first.
        {"low for 9 counts, found together",
         {rise_at(0x100), both(0x100 + 64000, 0x100 + 64000 - 9)},
         1000,
         64000 - 9},
        {"high for 9 counts, found together",
         {rise_at(0x100), fall_at(0x109), both(0x100 + 64000, 0x100 + 64009)},
         1000,
         9},
        // Rising edges lost: no period across them; a falling edge before the rising one may
        // end a pulse a lost edge began, so it gives nothing either.
        {"rising edges lost",
         {rise_at(1000), fall_at(17000), both(193000, 177000, TIM_SR_CC1OF)},
         0,
         16000},
        {"rising edges lost, then measured again",
         {rise_at(1000), fall_at(17000), both(193000, 177000, TIM_SR_CC1OF), fall_at(209000),
          rise_at(257000)},
         1000,
         16000},
        // Lost falling edges cost nothing: the one found ends the pulse of the known rise.
        {"falling edges lost", {rise_at(1000), fall_at(145000, TIM_SR_CC2OF)}, 0, 144000},
        {"period across the counter's wrap", {rise_at(0xFFFFFF00U), rise_at(0x100U)}, 125000, 0},
        {"pulse across the counter's wrap", {rise_at(0xFFFFFFF0U), fall_at(0x10U)}, 0, 32},
        {"a period of 2^32 counts reads 0", {rise_at(5000), rise_at(5000)}, 0, 0},
        {"0.5 Hz is below 1 Hz", {rise_at(0), rise_at(128000000)}, 0, 0},
        {"one count per period", {rise_at(7), rise_at(8)}, 64000000, 0},
    };
    for (const Case& c : cases) {
        frequencyMeasure_HandleTypedef meter{};
        freqMeasure_init(&meter);
        for (const Interrupt& i : c.interrupts) {
            freqMeasure_on_capture(&meter, i.status, i.rise, i.fall, i.now);
        }
        EXPECT_EQ(meter.freq, c.freq) << c.name;
        EXPECT_EQ(meter.pulsewidth, c.pulsewidth) << c.name;
    }
}

TEST(CaptureStep, InitClearsTheStateButLeavesThePulseWidth) {
    frequencyMeasure_HandleTypedef meter;
    std::memset(static_cast<void*>(&meter), 0x5A, sizeof meter);
    freqMeasure_init(&meter);
    EXPECT_EQ(meter.edgeIndex, FREQ_NO_RISE);
    EXPECT_EQ(meter.freq, 0U);
    EXPECT_EQ(meter.timeStamp, 0U);
    EXPECT_EQ(meter.timeStampLast, 0U);
    EXPECT_EQ(meter.timeStampPulseWidth, 0U);
    EXPECT_EQ(meter.timeStampPulseWidthLast, 0U);
    EXPECT_EQ(meter.pulsewidth, 0x5A5A5A5AU);
}

// The handler reads the status, then only the capture registers it flags (a read clears the
// flag), then the counter, and clears exactly the over-captures it saw.
TEST(CaptureHandler, ReadsTheFlaggedCapturesOnceAndClearsTheOverCapturesItSaw) {
    struct HandlerCase {
        std::uint32_t status;
        std::vector<Access> reads;
        std::vector<std::uint32_t> sr_writes;
    };
    const std::vector<HandlerCase> cases = {
        // One edge, nothing lost: the common case needs no counter.
        {TIM_SR_CC1IF,
         {Access::read("TIM2->SR", TIM_SR_CC1IF), Access::read("TIM2->CCR1", 1000)},
         {}},
        {TIM_SR_CC2IF,
         {Access::read("TIM2->SR", TIM_SR_CC2IF), Access::read("TIM2->CCR2", 1010)},
         {}},
        // Otherwise the status is read again after the captures (the host's SR does not
        // change in between), then the counter.
        {TIM_SR_CC2IF | TIM_SR_CC1OF,
         {Access::read("TIM2->SR", TIM_SR_CC2IF | TIM_SR_CC1OF), Access::read("TIM2->CCR2", 1010),
          Access::read("TIM2->SR", TIM_SR_CC2IF | TIM_SR_CC1OF), Access::read("TIM2->CNT", 1040)},
         {0x1E5FU & ~TIM_SR_CC1OF}},
        {TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC2OF,
         {Access::read("TIM2->SR", TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC2OF),
          Access::read("TIM2->CCR1", 1000), Access::read("TIM2->CCR2", 1010),
          Access::read("TIM2->SR", TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC2OF),
          Access::read("TIM2->CNT", 1040)},
         {0x1E5FU & ~TIM_SR_CC2OF}},
    };
    auto& device = platform::host_device();
    for (const HandlerCase& c : cases) {
        device.reset();
        myFreq = {};
        freqMeasure_init(&myFreq);
        TIM2->SR.poke(c.status);
        TIM2->CCR1.poke(1000);
        TIM2->CCR2.poke(1010);
        TIM2->CNT.poke(1040);
        TIM2_IRQHandler();
        std::vector<Access> reads;
        for (const Access& a : device.log()) {
            if (a.kind == Access::Kind::read) reads.push_back(a);
        }
        EXPECT_EQ(reads, c.reads) << c.status;
        EXPECT_EQ(device.writes_to(TIM2->SR), c.sr_writes) << c.status;
    }
}

// Edges that come while the handler reads the captures of an interrupt that found both: the
// status read after them tells. A rising edge and overwritten falling edges flagged by then: the
// falling edge read may follow that unseen rising edge, so it ends no measured pulse. A rising
// edge overwritten by then: the next period is not measured from the one read, and the flag
// stays for the next interrupt.
TEST(CaptureHandler, EdgesFlaggedWhileReadingAreNotMeasuredAcross) {
    struct AfterCase {
        const char* name;
        std::uint32_t after;  // the second read of SR
        std::uint32_t pulsewidth;
        std::uint8_t edgeIndex;
        std::vector<std::uint32_t> sr_writes;
    };
    const std::vector<AfterCase> cases = {
        {"nothing new", TIM_SR_CC1IF | TIM_SR_CC2IF, 500, FREQ_RISE_KNOWN, {}},
        {"a rising edge", TIM_SR_CC1IF, 500, FREQ_RISE_KNOWN, {}},
        {"a rising edge and overwritten falling ones",
         TIM_SR_CC1IF | TIM_SR_CC2OF,
         0,
         FREQ_RISE_KNOWN,
         {}},
        // ...and the falling edge found with it may end a pulse a lost one began.
        {"overwritten rising edges", TIM_SR_CC1OF, 0, FREQ_RISE_KNOWN, {}},
    };
    auto& device = platform::host_device();
    for (const AfterCase& c : cases) {
        device.reset();
        myFreq = {};
        freqMeasure_init(&myFreq);
        // A rising edge at 1000 known; this interrupt finds the falling edge at 1500 and the
        // rising edge at 2000.
        freqMeasure_on_capture(&myFreq, TIM_SR_CC1IF, 1000, 0, 1040);
        int reads = 0;
        device.on_read(TIM2->SR,
                       [&](std::uint32_t stored) { return ++reads == 1 ? stored : c.after; });
        TIM2->SR.poke(TIM_SR_CC1IF | TIM_SR_CC2IF);
        TIM2->CCR1.poke(2000);
        TIM2->CCR2.poke(1500);
        TIM2->CNT.poke(2040);
        TIM2_IRQHandler();
        EXPECT_EQ(myFreq.pulsewidth, c.pulsewidth) << c.name;
        EXPECT_EQ(myFreq.edgeIndex, c.edgeIndex) << c.name;
        EXPECT_EQ(myFreq.timeStamp, 2000U) << c.name;
        // 64 MHz / 1000 counts, unless rising edges were lost
        EXPECT_EQ(myFreq.freq, (c.after & TIM_SR_CC1OF) != 0U ? 0U : 64000U) << c.name;
        EXPECT_EQ(device.writes_to(TIM2->SR), c.sr_writes) << c.name;
    }
}

}  // namespace
