// The host device that stands in for the chip in host tests: names in the log, hooks, reset.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/device.h"

namespace {

using platform::Access;

class HostDevice : public ::testing::Test {
protected:
    void SetUp() override { device.reset(); }
    platform::HostDevice& device = platform::host_device();
};

TEST_F(HostDevice, LogsEveryAccessInOrderByRegisterName) {
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL9_0;
    TIM1->CCR3 = 7;
    const std::uint32_t status = USART1->ISR;
    DMA1_Channel1->CPAR = platform::register_address(ADC1->DR);
    EXPECT_EQ(status, 0xC0U);  // reset value: transmitter idle
    EXPECT_EQ(device.log(), (std::vector<Access>{
                                Access::read("GPIOA->AFR[1]", 0),
                                Access::write("GPIOA->AFR[1]", 0x10),
                                Access::write("TIM1->CCR3", 7),
                                Access::read("USART1->ISR", 0xC0),
                                Access::write("DMA1_Channel1->CPAR", 0x40012440),
                            }));
    std::ostringstream printed;
    printed << device.log()[1];
    EXPECT_EQ(printed.str(), "write GPIOA->AFR[1] 0x00000010");
}

TEST_F(HostDevice, NamesEveryBlockAndRejectsForeignRegisters) {
    EXPECT_EQ(device.name_of(ADC->CCR), "ADC->CCR");
    EXPECT_EQ(device.name_of(DMAMUX1_Channel0->CCR), "DMAMUX1_Channel0->CCR");
    EXPECT_EQ(device.name_of(NVIC->IPR[7]), "NVIC->IPR[7]");
    EXPECT_EQ(device.name_of(RCC->RESERVED1[0]), "RCC->reserved+0x058");
    EXPECT_EQ(device.address_of(SCB->VTOR), 0xE000ED08U);
    platform::Register stray;
    EXPECT_THROW(device.name_of(stray), std::invalid_argument);
}

TEST_F(HostDevice, ReadHookEndsAWaitLoop) {
    // A calibration that ends after three polls: the hook clears ADCAL on the third read.
    int polls = 0;
    device.on_read(ADC1->CR, [&](std::uint32_t stored) {
        return ++polls >= 3 ? stored & ~ADC_CR_ADCAL : stored;
    });
    ADC1->CR = ADC_CR_ADCAL;
    for (int reads = 0; (ADC1->CR & ADC_CR_ADCAL) != 0; ++reads) {
        ASSERT_LT(reads, 10) << "the hook never ended the wait";
    }
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(ADC1->CR.peek(), ADC_CR_ADCAL);  // the hook shapes reads, not the stored value
}

TEST_F(HostDevice, WriteHookDecidesWhatIsStoredAndTheLogKeepsWhatWasWritten) {
    // Write 1 to clear, as an interrupt clear register does.
    device.on_write(DMA1->IFCR, [](std::uint32_t, std::uint32_t) { return 0U; });
    device.on_write(DMA1->ISR, [](std::uint32_t stored, std::uint32_t) { return stored; });
    DMA1->ISR.poke(DMA_ISR_TCIF1 | DMA_ISR_GIF1);
    DMA1->IFCR = DMA_IFCR_CTCIF1;
    DMA1->ISR = 0;  // read-only: the hook keeps the flags
    EXPECT_EQ(DMA1->IFCR.peek(), 0U);
    EXPECT_EQ(DMA1->ISR.peek(), DMA_ISR_TCIF1 | DMA_ISR_GIF1);
    EXPECT_EQ(device.writes_to(DMA1->IFCR), (std::vector<std::uint32_t>{DMA_IFCR_CTCIF1}));
}

TEST_F(HostDevice, ResetRestoresResetValuesAndDropsLogAndHooks) {
    device.on_read(TIM2->CNT, [](std::uint32_t) { return 42U; });
    GPIOB->MODER = 0;
    device.set_logging(false);
    TIM1->PSC = 63;
    EXPECT_TRUE(device.log().size() == 1);  // only the MODER write before logging stopped

    device.reset();
    EXPECT_TRUE(device.log().empty());
    EXPECT_EQ(static_cast<std::uint32_t>(TIM2->CNT), 0U);
    EXPECT_EQ(GPIOB->MODER.peek(), 0xFFFFFFFFU);
    EXPECT_EQ(GPIOA->MODER.peek(), 0xEBFFFFFFU);
    EXPECT_EQ(TIM1->PSC.peek(), 0U);
    EXPECT_EQ(device.log().size(), 1U);  // logging is on again
}

}  // namespace
