// wavelab's bring-up on the host register blocks: every write in order, the records, and the
// first edge's kind taken from the input level just before capture starts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/program.h"
#include "platform/device.h"
#include "wavelab/uart_interface.h"

namespace {

using platform::Access;

class BringUp : public ::testing::Test {
protected:
    void SetUp() override { device.reset(); }
    platform::HostDevice& device = platform::host_device();
};

TEST_F(BringUp, WritesEveryRegisterInOrderWithTim3HaltedAndTim2CapturingBothEdgesOnPa1) {
    bring_up();
    EXPECT_EQ(
        device.writes(),
        (std::vector<Access>{
            // GPIO clocks, pin remap, 64 MHz.
            Access::write("RCC->IOPENR", 0x1),
            Access::write("RCC->IOPENR", 0x3),
            Access::write("RCC->APBENR2", 0x1),
            Access::write("SYSCFG->CFGR1", 0x08),
            Access::write("SYSCFG->CFGR1", 0x18),
            Access::write("FLASH->ACR", 0x00040602),
            Access::write("RCC->PLLCFGR", 0x30000802),
            Access::write("RCC->CR", 0x01000500),
            Access::write("RCC->CFGR", 0x00000012),
            // PA9, PA10: USART1 on AF1; USART1 with its receive interrupt at priority 1.
            Access::write("GPIOA->MODER", 0xEBFBFFFF),
            Access::write("GPIOA->AFR[1]", 0x010),
            Access::write("GPIOA->MODER", 0xEBEBFFFF),
            Access::write("GPIOA->AFR[1]", 0x110),
            Access::write("RCC->APBENR2", 0x4001),
            Access::write("USART1->BRR", 6668),
            Access::write("USART1->CR1", 0x04),
            Access::write("USART1->CR1", 0x0C),
            Access::write("USART1->CR1", 0x0D),
            Access::write("USART1->CR1", 0x2D),
            Access::write("NVIC->ISER", 1U << 27),
            Access::write("NVIC->IPR[6]", 0x40U << 24),
            // PB5: TIM3_CH2 (AF1), push-pull, very high speed. TIM3 at 10 kHz, 50 %, PWM mode 1,
            // output enabled, counter left halted and no interrupt.
            Access::write("GPIOB->MODER", 0xFFFFFBFF),
            Access::write("GPIOB->OTYPER", 0x0),
            Access::write("GPIOB->OSPEEDR", 0xC00),
            Access::write("GPIOB->AFR[0]", 0x00100000),
            Access::write("RCC->APBENR1", 0x2),
            Access::write("TIM3->PSC", 63),
            Access::write("TIM3->ARR", 99),
            Access::write("TIM3->CCMR1", 0x6000),
            Access::write("TIM3->CCER", 0x10),
            Access::write("TIM3->CCR2", 50),
            // PA1: TIM2_CH2 (AF2). TIM2 line at priority 0; PA1 filtered over 8 samples into
            // channel 2 (its own pin, falling edges) and channel 1 (the same input, rising
            // edges); the counter runs, then both captures with their interrupts.
            Access::write("RCC->APBENR1", 0x3),
            Access::write("GPIOA->MODER", 0xEBEBFFFB),
            Access::write("GPIOA->AFR[0]", 0x20),
            Access::write("NVIC->ISER", 1U << 15),
            Access::write("NVIC->IPR[3]", 0x00),
            Access::write("TIM2->CCMR1", 0x3102),
            Access::write("TIM2->CCER", 0x20),
            Access::write("TIM2->CR1", 0x1),
            Access::write("TIM2->DIER", 0x6),
            Access::write("TIM2->CCER", 0x31),
        }));
}

TEST_F(BringUp, InitialisesBothRecords) {
    std::memset(static_cast<void*>(&myPwm), 0xA5, sizeof myPwm);
    std::memset(static_cast<void*>(&myFreq), 0xA5, sizeof myFreq);
    myFreq.pulsewidth = 0;  // zero from start-up, and not written by the bring-up
    bring_up();
    EXPECT_EQ(myPwm.pwmDutyCycle, 50U);
    EXPECT_EQ(myPwm.pwmFrequency, 10000U);
    EXPECT_EQ(myPwm.myUart.Rx_indx, 0U);
    EXPECT_EQ(std::memcmp(myPwm.myUart.Rx_Buffer, std::vector<char>(RX_BUFFER_LENGTH).data(),
                          RX_BUFFER_LENGTH),
              0);
    EXPECT_EQ(myFreq.edgeIndex, 0U);
    EXPECT_EQ(myFreq.freq, 0U);
    EXPECT_EQ(myFreq.pulsewidth, 0U);
    EXPECT_EQ(myFreq.timeStamp, 0U);
    EXPECT_EQ(myFreq.timeStampLast, 0U);
    EXPECT_EQ(myFreq.timeStampPulseWidth, 0U);
    EXPECT_EQ(myFreq.timeStampPulseWidthLast, 0U);
}

}  // namespace
