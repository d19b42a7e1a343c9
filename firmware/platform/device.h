#pragma once
// The platform interface the programs use: register blocks and field constants, memory map,
// interrupt numbers, NVIC helpers and the handler names of the vector table.
#include "platform/handlers.h"
#include "platform/irq.h"
#include "platform/memory_map.h"
#include "platform/nvic.h"
#include "platform/peripherals.h"

// Every field constant list, for the register-interface test.
// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_ALL_FIELDS(F, S)                                                           \
    PLATFORM_RCC_FIELDS(F, S)                                                               \
    PLATFORM_FLASH_FIELDS(F, S)                                                             \
    PLATFORM_SYSCFG_FIELDS(F, S)                                                            \
    PLATFORM_GPIO_FIELDS(F, S)                                                              \
    PLATFORM_TIM_FIELDS(F, S)                                                               \
    PLATFORM_USART_FIELDS(F, S)                                                             \
    PLATFORM_ADC_FIELDS(F, S)                                                               \
    PLATFORM_DMA_FIELDS(F, S)                                                               \
    PLATFORM_CORE_FIELDS(F, S)
// clang-format on
