// wavelab's meter: the capture step on the record, the first edge's kind, and the handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "wavelab/uart_interface.h"

namespace {

using platform::Access;

// A record as start-up and freqMeasure_init leave it, with edgeIndex chosen for the first
// edge of an input that is high (or low) when capture starts: its first edge leaves it low
// (or high).
frequencyMeasure_HandleTypedef started_meter(bool input_high) {
    frequencyMeasure_HandleTypedef meter{};
    freqMeasure_init(&meter);
    meter.edgeIndex = freqMeasure_edge_index(!input_high);
    return meter;
}

struct Step {
    std::uint32_t capture;
    std::uint32_t freq;
    std::uint32_t pulsewidth;
    std::uint8_t edgeIndex;  // after the step
};

void expect_steps(frequencyMeasure_HandleTypedef& meter, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        freqMeasure_on_capture(&meter, s.capture);
        EXPECT_EQ(meter.freq, s.freq) << "capture " << s.capture;
        EXPECT_EQ(meter.pulsewidth, s.pulsewidth) << "capture " << s.capture;
        EXPECT_EQ(meter.edgeIndex, s.edgeIndex) << "capture " << s.capture;
    }
}

// A 1 kHz wave, high for 25 % of each period (16000 of 64000 counts): rising edges at
// 49000 and 113000, falling edges at 1000, 65000 and 129000.
TEST(CaptureStep, QuarterDutyWaveStartedHighMeasuresTheHighTime) {
    auto meter = started_meter(true);
    expect_steps(meter, {
                            {1000, 0, 1000, 1},      // falling: pulse end, a start-up value
                            {49000, 1306, 1000, 0},  // rising: period from count 0, start-up
                            {65000, 1306, 16000, 1},
                            {113000, 1000, 16000, 0},
                            {129000, 1000, 16000, 1},
                        });
    EXPECT_EQ(meter.timeStamp, 113000U);
    EXPECT_EQ(meter.timeStampLast, 49000U);
    EXPECT_EQ(meter.timeStampPulseWidthLast, 113000U);
    EXPECT_EQ(meter.timeStampPulseWidth, 129000U);
}

TEST(CaptureStep, QuarterDutyWaveStartedLowMeasuresTheHighTimeToo) {
    // The same wave, low when capture starts: its first edge is the rising one at 49000.
    auto meter = started_meter(false);
    expect_steps(meter, {
                            {49000, 1306, 0, 0},  // rising: a period edge, start-up value
                            {65000, 1306, 16000, 1},
                            {113000, 1000, 16000, 0},
                            {129000, 1000, 16000, 1},
                        });
}

struct Sequence {
    const char* name;
    std::vector<std::uint32_t> captures;  // from a period edge on
    std::uint32_t freq;
    std::uint32_t pulsewidth;
};

TEST(CaptureStep, DifferencesAcrossTheWrapAndDegeneratePeriods) {
    const std::vector<Sequence> cases = {
        {"period across the wrap", {0xFFFFFF00U, 0xFFFFFF80U, 0x100U}, 125000, 0x80},
        {"pulse across the wrap", {0xFFFFFFF0U, 0x10U}, 0, 32},
        {"period of 2^32 counts reads P = 0", {5000, 6000, 5000}, 0, 1000},
        {"0.5 Hz is below 1 Hz", {0, 64000000, 128000000}, 0, 64000000},
        {"one count per period", {7, 7, 8}, 64000000, 0},
    };
    for (const Sequence& c : cases) {
        auto meter = started_meter(false);
        for (const std::uint32_t capture : c.captures) {
            freqMeasure_on_capture(&meter, capture);
        }
        EXPECT_EQ(meter.freq, c.freq) << c.name;
        EXPECT_EQ(meter.pulsewidth, c.pulsewidth) << c.name;
    }
}

TEST(CaptureStep, InitClearsTheStateButLeavesThePulseWidth) {
    frequencyMeasure_HandleTypedef meter;
    std::memset(static_cast<void*>(&meter), 0x5A, sizeof meter);
    freqMeasure_init(&meter);
    EXPECT_EQ(meter.edgeIndex, 0U);
    EXPECT_EQ(meter.freq, 0U);
    EXPECT_EQ(meter.timeStamp, 0U);
    EXPECT_EQ(meter.timeStampLast, 0U);
    EXPECT_EQ(meter.timeStampPulseWidth, 0U);
    EXPECT_EQ(meter.timeStampPulseWidthLast, 0U);
    EXPECT_EQ(meter.pulsewidth, 0x5A5A5A5AU);
}

TEST(CaptureHandler, ReadsTheCaptureRegisterOnceAndTheInputsLevel) {
    auto& device = platform::host_device();
    device.reset();
    myFreq = {};
    freqMeasure_init(&myFreq);
    TIM2->CCR2.poke(1000);
    TIM2_IRQHandler();  // PA1 low after the edge: it fell and ends a pulse
    EXPECT_EQ(device.log(), (std::vector<Access>{Access::read("TIM2->CCR2", 1000),
                                                 Access::read("GPIOA->IDR", 0)}));
    EXPECT_EQ(myFreq.pulsewidth, 1000U);
    EXPECT_EQ(myFreq.edgeIndex, 1U);
}

// Each capture takes its kind from PA1's level right after the edge. A quarter-duty 1 kHz wave
// gives the high time whichever edge comes first, and again two edges after one was lost (the
// alternation alone would measure the low time from then on).
TEST(CaptureHandler, EachEdgesKindFollowsTheLevelItLeftTheInputAt) {
    struct Edge {
        std::uint32_t capture;
        bool rose;
    };
    struct Case {
        const char* name;
        std::vector<Edge> edges;
    };
    const std::vector<Case> cases = {
        {"first edge falls",
         {{1000, false}, {49000, true}, {65000, false}, {113000, true}, {129000, false}}},
        {"first edge rises", {{49000, true}, {65000, false}, {113000, true}, {129000, false}}},
        {"the falling edge at 65000 lost",
         {{1000, false},
          {49000, true},
          {113000, true},
          {129000, false},
          {177000, true},
          {193000, false}}},
    };
    auto& device = platform::host_device();
    for (const Case& c : cases) {
        device.reset();
        myFreq = {};
        freqMeasure_init(&myFreq);
        for (const Edge& e : c.edges) {
            TIM2->CCR2.poke(e.capture);
            GPIOA->IDR.poke(e.rose ? GPIO_IDR_ID1 : ~GPIO_IDR_ID1);  // only PA1 counts
            TIM2_IRQHandler();
        }
        EXPECT_EQ(myFreq.freq, 1000U) << c.name;
        EXPECT_EQ(myFreq.pulsewidth, 16000U) << c.name;
    }
}

}  // namespace
