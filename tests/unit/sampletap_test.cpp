// sampletap on the host register blocks: the loop's passes against a small stand-in for the
// converter and its DMA channel, the start prompt, and the bring-up's writes in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/program.h"
#include "platform/device.h"
#include "sampletap/adc_sample.h"

namespace {

using platform::Access;

const std::string prompt = "Press 'a' to start and any key sto stop\r\n";

// The characters written to USART1->TDR in the log.
std::string sent(const std::vector<Access>& log) {
    std::string text;
    for (const Access& a : log) {
        if (a.kind == Access::Kind::write && a.reg == "USART1->TDR") {
            text += static_cast<char>(a.value);
        }
    }
    return text;
}

// ADSTART starts one conversion of `input`. It ends on the second poll of DMA1->ISR: only
// then do DR and, through the DMA, myAdcData take the new reading and TCIF1 rise. A program
// that read DR earlier would get the previous conversion.
class Sampler : public ::testing::Test {
protected:
    void SetUp() override {
        device.reset();
        myAdcData = 0;
        device.on_write(ADC1->CR, [this](std::uint32_t, std::uint32_t written) {
            if ((written & ADC_CR_ADSTART) != 0) {
                ++conversions;
                polls_until_done = 2;
            }
            return written & ~ADC_CR_ADSTART;  // cleared again at the end of the conversion
        });
        device.on_read(DMA1->ISR, [this](std::uint32_t stored) {
            if (polls_until_done > 0 && --polls_until_done == 0) {
                ADC1->DR.poke(input);
                myAdcData = input;
                stored |= DMA_ISR_TCIF1;
                DMA1->ISR.poke(stored);
            }
            return stored;
        });
        device.on_write(DMA1->IFCR, [](std::uint32_t, std::uint32_t written) {
            DMA1->ISR.poke(DMA1->ISR.peek() & ~written);
            return 0U;
        });
    }

    // One pass of the loop with `c` as the last character received.
    void pass(char c) {
        USART1->RDR.poke(static_cast<unsigned char>(c));
        device.clear_log();
        main_loop_pass();
    }

    platform::HostDevice& device = platform::host_device();
    std::uint16_t input = 0;
    int conversions = 0;
    int polls_until_done = 0;
};

TEST_F(Sampler, EachReportingPassShowsItsOwnFreshConversionMinus1300) {
    struct Case {
        std::uint16_t reading;
        std::uint16_t value;
        const char* line;
    };
    // Successive passes, the input changing between them.
    const std::vector<Case> cases = {
        {0, 64236, "Value: 64236\r\n"},  // wraps: the output stays high
        {1300, 0, "Value: 0\r\n"},       // constantly low; the shortest line, 10 characters
        {1299, 65535, "Value: 65535\r\n"}, {4095, 2795, "Value: 2795\r\n"},  // 23.8 % duty
        {4095, 2795, "Value: 2795\r\n"},   {2000, 700, "Value: 700\r\n"},
    };
    int pass_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reading " << c.reading);
        input = c.reading;
        pass('a');
        EXPECT_EQ(conversions, ++pass_number);
        EXPECT_EQ(device.writes_to(TIM1->CCR1), (std::vector<std::uint32_t>{c.value}));
        EXPECT_EQ(sent(device.log()), c.line);
        // The DMA's raw copy is overwritten by the value shown, and stays so.
        EXPECT_EQ(myAdcData, c.value);
    }
}

TEST_F(Sampler, APassWaitsForTheDmaBeforeReadingAndReportsThenPulsesPb8) {
    input = 3000;
    pass('a');
    std::vector<Access> steps;
    for (const Access& a : device.log()) {
        if (a.reg != "USART1->TDR") {
            steps.push_back(a);
        }
    }
    EXPECT_EQ(steps, (std::vector<Access>{
                         Access::read("USART1->RDR", 'a'),
                         Access::read("ADC1->CR", 0),
                         Access::write("ADC1->CR", ADC_CR_ADSTART),
                         Access::read("DMA1->ISR", 0),
                         Access::read("DMA1->ISR", DMA_ISR_TCIF1),
                         Access::write("DMA1->IFCR", DMA_IFCR_CTCIF1),
                         Access::read("ADC1->DR", 3000),
                         Access::write("TIM1->CCR1", 1700),
                         Access::read("GPIOB->BSRR", 0),
                         Access::write("GPIOB->BSRR", GPIO_BSRR_BS8),
                         Access::read("GPIOB->BRR", 0),
                         Access::write("GPIOB->BRR", GPIO_BRR_BR8),
                     }));
    // The whole line leaves before the indicator pulse.
    const auto& log = device.log();
    const auto last_character =
        std::find(log.rbegin(), log.rend(), Access::write("USART1->TDR", '\n'));
    const auto pulse =
        std::find(log.begin(), log.end(), Access::write("GPIOB->BSRR", GPIO_BSRR_BS8));
    EXPECT_LT(last_character.base() - log.begin(), pulse - log.begin());
}

TEST_F(Sampler, WaitingPassesOnlyLookAtTheReceiver) {
    for (const char c : {'\0', 'A', 'b', ' '}) {
        SCOPED_TRACE(testing::Message() << "character " << static_cast<int>(c));
        pass(c);
        EXPECT_EQ(
            device.log(),
            (std::vector<Access>{Access::read("USART1->RDR", static_cast<unsigned char>(c))}));
    }
    EXPECT_EQ(conversions, 0);
}

TEST_F(Sampler, BringUpWritesInOrderAndSendsThePrompt) {
    device.on_read(ADC1->ISR, [](std::uint32_t v) { return v | ADC_ISR_ADRDY; });
    bring_up();

    std::vector<Access> expected = {
        Access::write("RCC->IOPENR", RCC_IOPENR_GPIOBEN),
        Access::write("RCC->IOPENR", RCC_IOPENR_GPIOBEN | RCC_IOPENR_GPIOAEN),
        Access::write("RCC->APBENR2", RCC_APBENR2_USART1EN),
        Access::write("FLASH->ACR", 0x00040602),
        Access::write("RCC->PLLCFGR", 0x30000802),
        Access::write("RCC->CR", 0x01000500),
        Access::write("RCC->CFGR", 0x00000012),
        // PB6, PB7 alternate function (AF0); PB8 11 -> 01 output, push-pull, no pull
        Access::write("GPIOB->MODER", 0xFFFFEFFF),
        Access::write("GPIOB->MODER", 0xFFFFAFFF),
        Access::write("GPIOB->MODER", 0xFFFFAFFF),
        Access::write("GPIOB->MODER", 0xFFFDAFFF),
        Access::write("GPIOB->OTYPER", 0),
        Access::write("GPIOB->PUPDR", 0),
        // TIM1: counter first, then output enable, PWM mode 1 buffered, CH1 on, 11721 clocks
        Access::write("RCC->APBENR2", RCC_APBENR2_USART1EN | RCC_APBENR2_TIM1EN),
        Access::write("TIM1->CR1", TIM_CR1_CEN),
        Access::write("TIM1->BDTR", TIM_BDTR_MOE),
        Access::write("TIM1->CCMR1", 0x68),
        Access::write("TIM1->CCER", 0x00000001),
        Access::write("TIM1->ARR", 11720),
        // PA8: AF2 (AFR[1] written whole), alternate function, push-pull, very high speed
        Access::write("GPIOA->AFR[1]", 0x00000002),
        Access::write("GPIOA->MODER", 0xEBFEFFFF),
        Access::write("GPIOA->OTYPER", 0),
        Access::write("GPIOA->OSPEEDR", 0x0C030000),
        Access::write("USART1->CR3", USART_CR3_OVRDIS),
        Access::write("USART1->BRR", 6668),
        Access::write("USART1->CR1", 0x4),
        Access::write("USART1->CR1", 0xC),
        Access::write("USART1->CR1", 0xD),
        // the converter: PCLK/2 = 32 MHz chosen while it is still disabled, no calibration
        Access::write("RCC->APBENR2",
                      RCC_APBENR2_USART1EN | RCC_APBENR2_TIM1EN | RCC_APBENR2_ADCEN),
        Access::write("ADC1->CFGR2", 0x40000000),
        Access::write("ADC1->CR", ADC_CR_ADVREGEN),
        Access::write("ADC1->CHSELR", 0x00000002),
        Access::write("ADC1->SMPR", 0x00000004),
        Access::write("ADC1->CR", ADC_CR_ADVREGEN | ADC_CR_ADEN),
    };
    for (const char c : prompt) {
        expected.push_back(Access::write("USART1->TDR", static_cast<unsigned char>(c)));
    }
    const std::vector<Access> dma = {
        Access::write("RCC->AHBENR", RCC_AHBENR_DMA1EN),
        Access::write("ADC1->CFGR1", 0x3),  // DMAEN, DMACFG (circular); software start
        Access::write("DMA1_Channel1->CPAR", 0x40012440),  // ADC1->DR
        Access::write("DMA1_Channel1->CMAR", platform::memory_address(&myAdcData)),
        Access::write("DMA1_Channel1->CNDTR", 1),
        Access::write("DMA1_Channel1->CCR", 0x5A0),
        Access::write("DMA1_Channel1->CCR", 0x5A1),
        Access::write("DMAMUX1_Channel0->CCR", 5),
    };
    expected.insert(expected.end(), dma.begin(), dma.end());
    EXPECT_EQ(device.writes(), expected);

    // The prompt is 41 characters; the transmit status is never read.
    EXPECT_EQ(prompt.size(), 41U);
    EXPECT_EQ(sent(device.log()), prompt);
    for (const Access& a : device.log()) {
        EXPECT_NE(a.reg, "USART1->ISR");
    }
    EXPECT_EQ(myAdcData, 0);
    EXPECT_EQ(conversions, 0) << "no conversion before the first reporting pass";
}

}  // namespace
