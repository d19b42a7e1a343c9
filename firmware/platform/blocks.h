#pragma once
// Every register block type of the chip, and the list of block instances with their base
// addresses that both the target names and the host device are built from.
#include "platform/adc.h"
#include "platform/core.h"
#include "platform/dma.h"
#include "platform/flash.h"
#include "platform/gpio.h"
#include "platform/memory_map.h"
#include "platform/rcc.h"
#include "platform/syscfg.h"
#include "platform/tim.h"
#include "platform/usart.h"

// Every block instance: X(name, type, base address).
// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_PERIPHERALS(X)                                                             \
    X(RCC, RCC_TypeDef, RCC_BASE)                                                           \
    X(FLASH, FLASH_TypeDef, FLASH_R_BASE)                                                   \
    X(SYSCFG, SYSCFG_TypeDef, SYSCFG_BASE)                                                  \
    X(GPIOA, GPIO_TypeDef, GPIOA_BASE)                                                      \
    X(GPIOB, GPIO_TypeDef, GPIOB_BASE)                                                      \
    X(TIM1, TIM_TypeDef, TIM1_BASE)                                                         \
    X(TIM2, TIM_TypeDef, TIM2_BASE)                                                         \
    X(TIM3, TIM_TypeDef, TIM3_BASE)                                                         \
    X(USART1, USART_TypeDef, USART1_BASE)                                                   \
    X(ADC1, ADC_TypeDef, ADC1_BASE)                                                         \
    X(ADC, ADC_Common_TypeDef, ADC1_COMMON_BASE)                                            \
    X(DMA1, DMA_TypeDef, DMA1_BASE)                                                         \
    X(DMA1_Channel1, DMA_Channel_TypeDef, DMA1_Channel1_BASE)                               \
    X(DMAMUX1_Channel0, DMAMUX_Channel_TypeDef, DMAMUX1_Channel0_BASE)                      \
    X(NVIC, NVIC_Type, NVIC_BASE)                                                           \
    X(SCB, SCB_Type, SCB_BASE)                                                              \
    X(SysTick, SysTick_Type, SysTick_BASE)
// clang-format on
