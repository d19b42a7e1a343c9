// quadrive's start: every register write of the bring-up in order, the state it leaves, the
// tick handler and the main loop's stop-at-rest writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/program.h"
#include "platform/device.h"
#include "quadrive/dc_library.h"

extern "C" void TIM3_IRQHandler();
extern "C" void USART1_IRQHandler();

namespace {

using platform::Access;

class QuadriveStart : public ::testing::Test {
protected:
    void SetUp() override {
        device.reset();
        myMotor = motorControl_HandleTypeDef{};  // zero-filled, as after reset
    }
    platform::HostDevice& device = platform::host_device();
};

TEST_F(QuadriveStart, BringUpWritesTheRegistersInOrder) {
    bring_up();
    const std::vector<Access> expected = {
        // Pin remap: the PA11/PA12 pads carry PA9/PA10.
        Access::write("RCC->APBENR2", 0x00000001),
        Access::write("SYSCFG->CFGR1", 0x00000008),
        Access::write("SYSCFG->CFGR1", 0x00000018),
        // Clocks of the ports, USART1 and TIM2.
        Access::write("RCC->IOPENR", 0x00000002),
        Access::write("RCC->IOPENR", 0x00000003),
        Access::write("RCC->APBENR2", 0x00004001),
        Access::write("RCC->APBENR1", 0x00000001),
        // 64 MHz.
        Access::write("FLASH->ACR", 0x00040602),
        Access::write("RCC->PLLCFGR", 0x30000802),
        Access::write("RCC->CR", 0x01000500),
        Access::write("RCC->CFGR", 0x00000012),
        // PB7: USART1_RX.
        Access::write("GPIOB->MODER", 0xFFFFBFFF),
        // USART1, the receive interrupt enabled before the USART, then its NVIC line.
        Access::write("USART1->BRR", 6668),
        Access::write("USART1->CR1", 0x00000004),
        Access::write("USART1->CR1", 0x0000000C),
        Access::write("USART1->CR1", 0x0000002C),
        Access::write("USART1->CR1", 0x0000002D),
        Access::write("NVIC->ISER", 1U << 27),
        Access::write("NVIC->IPR[6]", 0x40000000),
        // TIM2: encoder mode 3.
        Access::write("TIM2->SMCR", 0x00000003),
        Access::write("TIM2->CR1", 0x00000001),
        // TIM1: PWM mode 1 on channels 3 and 2, 1 MHz, period 101.
        Access::write("RCC->APBENR2", 0x00004801),
        Access::write("TIM1->CR1", 0x00000001),
        Access::write("TIM1->BDTR", 0x00008000),
        Access::write("TIM1->CCMR2", 0x00000060),
        Access::write("TIM1->CCER", 0x00000100),
        Access::write("TIM1->CCMR1", 0x00006000),
        Access::write("TIM1->CCER", 0x00000110),
        Access::write("TIM1->PSC", 63),
        Access::write("TIM1->ARR", 100),
        // PA10, PA9, PA1, PA15: alternate function 2.
        Access::write("GPIOA->MODER", 0xEBEFFFFF),
        Access::write("GPIOA->AFR[1]", 0x00000200),
        Access::write("GPIOA->MODER", 0xEBEBFFFF),
        Access::write("GPIOA->AFR[1]", 0x00000220),
        Access::write("GPIOA->MODER", 0xEBEBFFFB),
        Access::write("GPIOA->MODER", 0xABEBFFFB),
        Access::write("GPIOA->AFR[0]", 0x00000020),
        Access::write("GPIOA->AFR[1]", 0x20000220),
        Access::write("TIM1->CCR3", 0),
        // The tick: NVIC line 16 at priority 0, then TIM3 centre-aligned before it counts.
        Access::write("NVIC->ISER", 1U << 16),
        Access::write("NVIC->IPR[4]", 0x00000000),
        Access::write("RCC->APBENR1", 0x00000003),
        Access::write("TIM3->PSC", 63),
        Access::write("TIM3->ARR", 1000),
        Access::write("TIM3->DIER", 0x00000001),
        Access::write("TIM3->CR1", 0x00000020),
        Access::write("TIM3->CR1", 0x00000021),
    };
    EXPECT_EQ(device.writes(), expected);
}

TEST_F(QuadriveStart, AfterBringUpTheMotorIsIdleWithBothOutputsLow) {
    bring_up();
    EXPECT_EQ(TIM1->CCR2.peek(), 0U);
    EXPECT_EQ(TIM1->CCR3.peek(), 0U);
    EXPECT_EQ(myMotor.speedControl.bools.motorIsRunning, 0);
    EXPECT_EQ(myMotor.speedControl.bools.motorStoped, 0);
    EXPECT_EQ(myMotor.speedControl.setSpeed, 30);
    EXPECT_EQ(myMotor.speedControl.direction, 1);
    EXPECT_EQ(myMotor.adc.rcFilterCapacity, 2);
}

TEST_F(QuadriveStart, TickClearsTheTimerFlagsThenRunsTheSpeedLoop) {
    bring_up();
    device.clear_log();
    TIM3->SR.poke(TIM_SR_UIF);
    TIM3_IRQHandler();
    ASSERT_GE(device.log().size(), 2U);
    EXPECT_EQ(device.log()[0], Access::write("TIM3->SR", 0));
    EXPECT_EQ(device.log()[1], Access::read("TIM2->CNT", 0));
}

TEST_F(QuadriveStart, MainLoopZeroesTheOutputsOnlyForAStopAtRest) {
    struct Case {
        float filtered;
        std::uint8_t stop_requested;
        std::uint8_t running;
        bool writes;
    };
    const std::vector<Case> cases = {
        {0.0f, 1, 0, true},   // stop command with the motor at rest
        {0.0f, 1, 1, true},   // stop right after a start
        {0.0f, 0, 1, false},  // running: nothing, whatever the speed
        {0.0f, 0, 0, false}, {1.0f, 1, 1, false}, {250.0f, 0, 1, false},
    };
    for (const Case& c : cases) {
        device.reset();
        myMotor.speedControl.filteredRpm = c.filtered;
        myMotor.speedControl.bools.motorStoped = c.stop_requested;
        myMotor.speedControl.bools.motorIsRunning = c.running;
        main_loop_pass();
        const std::vector<Access> expected =
            c.writes ? std::vector<Access>{Access::write("TIM1->CCR3", 0),
                                           Access::write("TIM1->CCR2", 0)}
                     : std::vector<Access>{};
        EXPECT_EQ(device.writes(), expected) << c.filtered << " " << int{c.stop_requested};
    }
}

// A character the receiver flags with a framing or noise error, or a byte with bit 7 set (what
// it decodes when it comes back from a reply in the middle of a frame), is not stored and drops
// the line it would have joined; its flags are cleared, and the next command is understood.
TEST_F(QuadriveStart, ReceiveErrorsDropTheLineAndTheNextCommandWorks) {
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::uint8_t character;
        std::vector<std::uint32_t> icr_writes;
    };
    const std::vector<Case> cases = {
        {"framing error", USART_ISR_FE, 'S', {USART_ICR_FECF | USART_ICR_NECF}},
        {"noise", USART_ISR_NE, 'S', {USART_ICR_FECF | USART_ICR_NECF}},
        {"bit 7 set", 0, 0xE1, {}},
        {"bit 7 set at the start of a line", 0, 0xF8, {}},
    };
    auto receive = [](std::uint8_t c, std::uint32_t flags = 0) {
        USART1->ISR.poke(USART_ISR_TC | USART_ISR_RXNE_RXFNE | flags);
        USART1->RDR.poke(c);
        USART1_IRQHandler();
    };
    for (const Case& c : cases) {
        device.reset();
        motorControl_Init(&myMotor);
        if (std::string_view(c.name) != "bit 7 set at the start of a line") {
            for (const char ch : std::string_view("SETSPD 1"))
                receive(static_cast<std::uint8_t>(ch));
        }
        device.clear_log();
        receive(c.character, c.flags);
        EXPECT_EQ(myMotor.uart.Rx_indx, 0) << c.name;
        EXPECT_EQ(myMotor.uart.Rx_Buffer[0], 0) << c.name;
        EXPECT_EQ(device.writes_to(USART1->ICR), c.icr_writes) << c.name;
        int rdr_reads = 0;
        for (const Access& a : device.log()) rdr_reads += a.reg == "USART1->RDR" ? 1 : 0;
        EXPECT_EQ(rdr_reads, 1) << c.name;  // read once: RXNE is cleared
        for (const char ch : std::string_view("SETSPD 321\n"))
            receive(static_cast<std::uint8_t>(ch));
        EXPECT_EQ(myMotor.speedControl.setSpeed, 321) << c.name;
    }
}

}  // namespace
