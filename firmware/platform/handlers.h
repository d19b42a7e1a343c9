#pragma once
// The exception and interrupt handlers of the vector table. Each is a weak alias of one
// default handler that loops forever; a program replaces one simply by defining it. These
// declarations give the definitions C linkage, so the linker matches them with the table.
extern "C" {
[[noreturn]] void Reset_Handler();
void Default_Handler();
void NMI_Handler();
void HardFault_Handler();
void SVC_Handler();
void PendSV_Handler();
void SysTick_Handler();
void WWDG_IRQHandler();
void PVD_IRQHandler();
void RTC_TAMP_IRQHandler();
void FLASH_IRQHandler();
void RCC_IRQHandler();
void EXTI0_1_IRQHandler();
void EXTI2_3_IRQHandler();
void EXTI4_15_IRQHandler();
void DMA1_Channel1_IRQHandler();
void DMA1_Channel2_3_IRQHandler();
void DMA1_Ch4_5_DMAMUX1_OVR_IRQHandler();
void ADC1_IRQHandler();
void TIM1_BRK_UP_TRG_COM_IRQHandler();
void TIM1_CC_IRQHandler();
void TIM2_IRQHandler();
void TIM3_IRQHandler();
void LPTIM1_IRQHandler();
void LPTIM2_IRQHandler();
void TIM14_IRQHandler();
void TIM16_IRQHandler();
void TIM17_IRQHandler();
void I2C1_IRQHandler();
void I2C2_IRQHandler();
void SPI1_IRQHandler();
void SPI2_IRQHandler();
void USART1_IRQHandler();
void USART2_IRQHandler();
void LPUART1_IRQHandler();

// Points the vector table at flash; the first thing Reset_Handler does.
void SystemInit();
}
