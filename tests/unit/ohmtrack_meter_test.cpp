// ohmtrack on the host register blocks: the conversion handler's accesses and lines, and the
// bring-up's writes in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/program.h"
#include "ohmtrack/meter_state.h"
#include "ohmtrack/resistance.h"
#include "platform/device.h"

namespace {

using platform::Access;

class Meter : public ::testing::Test {
protected:
    void SetUp() override {
        device.reset();
        myResistorValue = 0;
        myResistorValue_filtered = 0;
        // The transmitter is always ready again by the next status read.
        device.on_read(USART1->ISR, [](std::uint32_t v) { return v | USART_ISR_TC; });
    }

    // One end-of-conversion interrupt for `sample`; returns the line it sent.
    std::string convert(std::uint16_t sample) {
        ADC1->DR.poke(sample);
        ADC1_IRQHandler();
        std::string line;
        for (const Access& a : device.log()) {
            if (a.kind == Access::Kind::write && a.reg == "USART1->TDR") {
                line += static_cast<char>(a.value);
            }
        }
        device.clear_log();
        return line;
    }

    // The accesses logged after the first `from` and before the next `to`.
    std::vector<Access> between(const Access& from, const Access& to) const {
        const std::vector<Access>& log = device.log();
        auto start = std::find(log.begin(), log.end(), from);
        if (start == log.end()) {
            ADD_FAILURE() << "missing " << from;
            return {};
        }
        auto end = std::find(start + 1, log.end(), to);
        if (end == log.end()) {
            ADD_FAILURE() << "missing " << to << " after " << from;
            return {};
        }
        return {start + 1, end};
    }

    platform::HostDevice& device = platform::host_device();
};

TEST_F(Meter, HandlerReadsTheSampleThenClearsOverrunBeforeItReports) {
    ADC1->DR.poke(2048);
    ADC1_IRQHandler();
    const std::vector<Access>& log = device.log();
    ASSERT_GE(log.size(), 3U);
    EXPECT_EQ(log[0], Access::read("ADC1->DR", 2048));
    // Without this, OVR (set by the conversions that end while a line is being sent) would
    // make the converter discard every later result and freeze the reading.
    EXPECT_EQ(log[1], Access::write("ADC1->ISR", ADC_ISR_OVR));
    EXPECT_EQ(log[2], Access::write("USART1->TDR", 'R'));
    // Nothing else of the converter is touched.
    for (std::size_t i = 2; i < log.size(); ++i) {
        EXPECT_EQ(log[i].reg.rfind("ADC1->", 0), std::string::npos) << log[i];
    }
}

TEST_F(Meter, SuccessiveConversionsJumpThenSmoothAndEachSendsItsLine) {
    struct Run {
        std::uint16_t sample;
        std::uint32_t reading;
        const char* line;
    };
    const std::vector<Run> runs = {
        {2048, 9950, "Resistor value: 9950 ohm\r\n"},   // from 0: jumps
        {2100, 10468, "Resistor value: 9952 ohm\r\n"},  // 518 above: +2
        {2000, 9494, "Resistor value: 9949 ohm\r\n"},   // 458 below: -3
        {4095, 40745248, "Resistor value: 40745248 ohm\r\n"}, {0, 0, "Resistor value: 0 ohm\r\n"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(testing::Message() << "sample " << r.sample);
        EXPECT_EQ(convert(r.sample), r.line);
        EXPECT_EQ(myResistorValue, r.reading);
    }
}

TEST_F(Meter, BringUpWritesInOrder) {
    // Calibration ends at the first poll, and the converter is ready at once.
    device.on_read(ADC1->CR, [](std::uint32_t v) { return v & ~ADC_CR_ADCAL; });
    device.on_read(ADC1->ISR, [](std::uint32_t v) { return v | ADC_ISR_ADRDY; });
    bring_up();

    const std::vector<Access> expected = {
        // pin remap, port and USART clocks, 64 MHz, PA9/PA10 as USART1, USART1 without interrupt
        Access::write("RCC->APBENR2", RCC_APBENR2_SYSCFGEN),
        Access::write("SYSCFG->CFGR1", 0x08),
        Access::write("SYSCFG->CFGR1", 0x18),
        Access::write("RCC->IOPENR", RCC_IOPENR_GPIOAEN),
        Access::write("RCC->APBENR2", RCC_APBENR2_SYSCFGEN | RCC_APBENR2_USART1EN),
        Access::write("FLASH->ACR", 0x00040602),
        Access::write("RCC->PLLCFGR", 0x30000802),
        Access::write("RCC->CR", 0x01000500),
        Access::write("RCC->CFGR", 0x00000012),
        Access::write("GPIOA->MODER", 0xEBFBFFFF),
        Access::write("GPIOA->AFR[1]", 0x010),
        Access::write("GPIOA->MODER", 0xEBEBFFFF),
        Access::write("GPIOA->AFR[1]", 0x110),
        Access::write("USART1->BRR", 6668),
        Access::write("USART1->CR1", 0x4),
        Access::write("USART1->CR1", 0xC),
        Access::write("USART1->CR1", 0xD),
        // the converter: clock first, while still disabled (CKMODE 01, PCLK/2 = 32 MHz)
        Access::write("RCC->APBENR2",
                      RCC_APBENR2_SYSCFGEN | RCC_APBENR2_USART1EN | RCC_APBENR2_ADCEN),
        Access::write("ADC1->CFGR2", 0x40000000),
        Access::write("ADC1->CR", ADC_CR_ADVREGEN),
        Access::write("ADC1->CR", ADC_CR_ADVREGEN | ADC_CR_ADCAL),
        Access::write("ADC1->CHSELR", 0x00000002),
        // SMP2 = 160.5 cycles, and SMPSEL1 puts channel 1 on it
        Access::write("ADC1->SMPR", 0x00000270),
        Access::write("ADC1->CFGR1", 0x00000400),
        Access::write("ADC1->CFGR1", 0x000004C0),
        Access::write("ADC1->IER", ADC_IER_EOCIE),
        Access::write("ADC1->CR", ADC_CR_ADVREGEN | ADC_CR_ADEN),
        Access::write("ADC1->CR", ADC_CR_ADVREGEN | ADC_CR_ADEN | ADC_CR_ADSTART),
        Access::write("NVIC->ISER", 1U << 12),
        Access::write("NVIC->IPR[3]", 0x00000000),  // line 12's lane: priority 0
        // TIM3: TRGO on every update, every 11 ms
        Access::write("RCC->APBENR1", RCC_APBENR1_TIM3EN),
        Access::write("TIM3->PSC", 63999),
        Access::write("TIM3->ARR", 10),
        Access::write("TIM3->CR2", TIM_CR2_MMS_1),
        Access::write("TIM3->CR1", TIM_CR1_CEN),
    };
    EXPECT_EQ(device.writes(), expected);
}

TEST_F(Meter, BringUpWaitsForTheCalibrationAndTheReadyFlag) {
    // ADCAL reads 1 for two more polls, ADRDY comes on the third poll of ISR.
    int cal_polls = 0;
    int ready_polls = 0;
    device.on_read(ADC1->CR, [&](std::uint32_t v) {
        if ((v & ADC_CR_ADCAL) != 0 && ++cal_polls == 3) {
            ADC1->CR.poke(v & ~ADC_CR_ADCAL);
            return v & ~ADC_CR_ADCAL;
        }
        return v;
    });
    device.on_read(ADC1->ISR,
                   [&](std::uint32_t v) { return ++ready_polls >= 3 ? v | ADC_ISR_ADRDY : v; });
    bring_up();

    // Nothing is configured before the calibration has ended, nor started before ADRDY.
    const std::uint32_t on = ADC_CR_ADVREGEN;
    EXPECT_EQ(
        between(Access::write("ADC1->CR", on | ADC_CR_ADCAL), Access::write("ADC1->CHSELR", 0x2)),
        (std::vector<Access>{
            Access::read("ADC1->CR", on | ADC_CR_ADCAL),
            Access::read("ADC1->CR", on | ADC_CR_ADCAL),
            Access::read("ADC1->CR", on),
            Access::read("ADC1->CHSELR", 0),
        }));
    EXPECT_EQ(between(Access::write("ADC1->CR", on | ADC_CR_ADEN),
                      Access::write("ADC1->CR", on | ADC_CR_ADEN | ADC_CR_ADSTART)),
              (std::vector<Access>{
                  Access::read("ADC1->ISR", 0),
                  Access::read("ADC1->ISR", 0),
                  Access::read("ADC1->ISR", ADC_ISR_ADRDY),
                  Access::read("ADC1->CR", on | ADC_CR_ADEN),
              }));
}

}  // namespace
