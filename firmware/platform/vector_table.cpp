// The vector table: the initial stack pointer, then 47 handler addresses (exceptions 1..15,
// then IRQ 0..31). It goes in its own section, which the linker script puts at the start of
// flash. Every handler is a weak alias of Default_Handler, so a program installs one just by
// defining a function of that name; reserved slots point at Default_Handler too, so any
// unexpected exception ends in the same loop.
#include <cstdint>

#include "platform/handlers.h"

extern "C" {
// The top of the 1024-byte stack (g031.ld).
extern const std::uint32_t __stack_top[];

// A handler that was not defined: stop here, visibly to a debugger or the simulator.
void Default_Handler() {
    for (;;) {
        __asm__ volatile("");
    }
}

#define PLATFORM_WEAK_HANDLER(name) void name() __attribute__((weak, alias("Default_Handler")));
PLATFORM_WEAK_HANDLER(NMI_Handler)
PLATFORM_WEAK_HANDLER(HardFault_Handler)
PLATFORM_WEAK_HANDLER(SVC_Handler)
PLATFORM_WEAK_HANDLER(PendSV_Handler)
PLATFORM_WEAK_HANDLER(SysTick_Handler)
PLATFORM_WEAK_HANDLER(WWDG_IRQHandler)
PLATFORM_WEAK_HANDLER(PVD_IRQHandler)
PLATFORM_WEAK_HANDLER(RTC_TAMP_IRQHandler)
PLATFORM_WEAK_HANDLER(FLASH_IRQHandler)
PLATFORM_WEAK_HANDLER(RCC_IRQHandler)
PLATFORM_WEAK_HANDLER(EXTI0_1_IRQHandler)
PLATFORM_WEAK_HANDLER(EXTI2_3_IRQHandler)
PLATFORM_WEAK_HANDLER(EXTI4_15_IRQHandler)
PLATFORM_WEAK_HANDLER(DMA1_Channel1_IRQHandler)
PLATFORM_WEAK_HANDLER(DMA1_Channel2_3_IRQHandler)
PLATFORM_WEAK_HANDLER(DMA1_Ch4_5_DMAMUX1_OVR_IRQHandler)
PLATFORM_WEAK_HANDLER(ADC1_IRQHandler)
PLATFORM_WEAK_HANDLER(TIM1_BRK_UP_TRG_COM_IRQHandler)
PLATFORM_WEAK_HANDLER(TIM1_CC_IRQHandler)
PLATFORM_WEAK_HANDLER(TIM2_IRQHandler)
PLATFORM_WEAK_HANDLER(TIM3_IRQHandler)
PLATFORM_WEAK_HANDLER(LPTIM1_IRQHandler)
PLATFORM_WEAK_HANDLER(LPTIM2_IRQHandler)
PLATFORM_WEAK_HANDLER(TIM14_IRQHandler)
PLATFORM_WEAK_HANDLER(TIM16_IRQHandler)
PLATFORM_WEAK_HANDLER(TIM17_IRQHandler)
PLATFORM_WEAK_HANDLER(I2C1_IRQHandler)
PLATFORM_WEAK_HANDLER(I2C2_IRQHandler)
PLATFORM_WEAK_HANDLER(SPI1_IRQHandler)
PLATFORM_WEAK_HANDLER(SPI2_IRQHandler)
PLATFORM_WEAK_HANDLER(USART1_IRQHandler)
PLATFORM_WEAK_HANDLER(USART2_IRQHandler)
PLATFORM_WEAK_HANDLER(LPUART1_IRQHandler)
#undef PLATFORM_WEAK_HANDLER
}

namespace {

using Handler = void (*)();

struct VectorTable {
    const void* initial_stack_pointer;
    Handler handlers[47];
};

// Reserved slots.
constexpr Handler reserved = Default_Handler;

[[gnu::section(".isr_vector"), gnu::used]] constexpr VectorTable vector_table = {
    __stack_top,
    {
        Reset_Handler,      // 1
        NMI_Handler,        // 2
        HardFault_Handler,  // 3
        reserved,           // 4..10: ARMv6-M has no configurable faults
        reserved,
        reserved,
        reserved,
        reserved,
        reserved,
        reserved,
        SVC_Handler,  // 11
        reserved,     // 12, 13
        reserved,
        PendSV_Handler,   // 14
        SysTick_Handler,  // 15
        WWDG_IRQHandler,  // IRQ 0
        PVD_IRQHandler,
        RTC_TAMP_IRQHandler,
        FLASH_IRQHandler,
        RCC_IRQHandler,
        EXTI0_1_IRQHandler,  // IRQ 5
        EXTI2_3_IRQHandler,
        EXTI4_15_IRQHandler,
        reserved,  // IRQ 8
        DMA1_Channel1_IRQHandler,
        DMA1_Channel2_3_IRQHandler,  // IRQ 10
        DMA1_Ch4_5_DMAMUX1_OVR_IRQHandler,
        ADC1_IRQHandler,
        TIM1_BRK_UP_TRG_COM_IRQHandler,
        TIM1_CC_IRQHandler,
        TIM2_IRQHandler,  // IRQ 15
        TIM3_IRQHandler,
        LPTIM1_IRQHandler,
        LPTIM2_IRQHandler,
        TIM14_IRQHandler,
        reserved,  // IRQ 20
        TIM16_IRQHandler,
        TIM17_IRQHandler,
        I2C1_IRQHandler,
        I2C2_IRQHandler,
        SPI1_IRQHandler,  // IRQ 25
        SPI2_IRQHandler,
        USART1_IRQHandler,
        USART2_IRQHandler,
        LPUART1_IRQHandler,
        reserved,  // IRQ 30
        reserved,  // IRQ 31
    },
};

static_assert(sizeof(VectorTable) == 48 * 4, "48 words: initial SP, 15 exceptions, 32 IRQs");

}  // namespace
