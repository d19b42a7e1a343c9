// NVIC helpers on the host NVIC block: the line's bit, and the priority in its byte lane,
// stored as p << 6 by one whole-word write.
#include <gtest/gtest.h>

#include <vector>

#include "platform/device.h"

namespace {

using platform::Access;

class Nvic : public ::testing::Test {
protected:
    void SetUp() override { device.reset(); }
    platform::HostDevice& device = platform::host_device();
};

struct PriorityCase {
    IRQn_Type irq;
    std::uint32_t priority;
    int word;
    std::uint32_t lane_value;  // the whole word's contribution from this IRQ
};

TEST_F(Nvic, SetPriorityWritesOnlyTheLineLaneOfItsWordAsOneWholeWord) {
    const std::vector<PriorityCase> cases = {
        {ADC1_IRQn, 0, 3, 0x00000000U},   {ADC1_IRQn, 3, 3, 0x000000C0U},
        {TIM2_IRQn, 0, 3, 0x00000000U},   {TIM2_IRQn, 2, 3, 0x80000000U},
        {TIM3_IRQn, 1, 4, 0x00000040U},   {USART1_IRQn, 1, 6, 0x40000000U},
        {WWDG_IRQn, 3, 0, 0x000000C0U},   {LPUART1_IRQn, 2, 7, 0x00008000U},
        {USART1_IRQn, 5, 6, 0x40000000U},  // only the two priority bits are kept
    };
    for (const PriorityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "IRQ " << c.irq << " priority " << c.priority);
        device.reset();
        // Neighbouring lanes hold priorities already; they must survive.
        const std::uint32_t lane_mask = 0xFFU << ((c.irq % 4) * 8);
        const std::uint32_t before = 0xC0C0C0C0U;
        NVIC->IPR[c.word].poke(before);
        device.clear_log();

        NVIC_SetPriority(c.irq, c.priority);

        const std::string word = "NVIC->IPR[" + std::to_string(c.word) + "]";
        EXPECT_EQ(device.log(), (std::vector<Access>{
                                    Access::read(word, before),
                                    Access::write(word, (before & ~lane_mask) | c.lane_value),
                                }));
        for (int other = 0; other < 8; ++other) {
            if (other != c.word) {
                EXPECT_EQ(NVIC->IPR[other].peek(), 0U) << "IPR[" << other << "]";
            }
        }
    }
}

TEST_F(Nvic, EnableAndDisableWriteTheLineBitWithoutReading) {
    NVIC_EnableIRQ(USART1_IRQn);
    NVIC_EnableIRQ(ADC1_IRQn);
    NVIC_DisableIRQ(TIM3_IRQn);
    EXPECT_EQ(device.log(), (std::vector<Access>{
                                Access::write("NVIC->ISER", 1U << 27),
                                Access::write("NVIC->ISER", 1U << 12),
                                Access::write("NVIC->ICER", 1U << 16),
                            }));
}

TEST_F(Nvic, CoreExceptionsUseTheSystemHandlerPriorityWordsAndHaveNoEnableBit) {
    NVIC_SetPriority(SysTick_IRQn, 2);
    NVIC_SetPriority(PendSV_IRQn, 3);
    NVIC_SetPriority(SVCall_IRQn, 1);
    NVIC_SetPriority(HardFault_IRQn, 1);  // fixed priority: nothing to write
    NVIC_EnableIRQ(SysTick_IRQn);
    EXPECT_EQ(SCB->SHPR[1].peek(), 0x80C00000U);  // SHPR3: SysTick [31:24], PendSV [23:16]
    EXPECT_EQ(SCB->SHPR[0].peek(), 0x40000000U);  // SHPR2: SVCall [31:24]
    EXPECT_EQ(device.writes().size(), 3U);
}

}  // namespace
