/*
 * Gives base addresses and memory sizes as integer constants, each register block's address being
 * built from its bus base plus an offset. They are integers, not pointers, so they can serve in
 * constant expressions and as template arguments.
 */
#pragma once
// Where the STM32G031's memories and register blocks sit in its address space.
#include <cstdint>

inline constexpr std::uint32_t FLASH_BASE = 0x08000000U;  // main flash, 64 KB
// A size in bytes, so the first address past flash is 0x08000000 + 0x10000 = 0x08010000.
inline constexpr std::uint32_t FLASH_SIZE = 64U * 1024U;
inline constexpr std::uint32_t SRAM_BASE = 0x20000000U;  // SRAM, 8 KB
inline constexpr std::uint32_t SRAM_SIZE = 8U * 1024U;

inline constexpr std::uint32_t PERIPH_BASE = 0x40000000U;
inline constexpr std::uint32_t APBPERIPH_BASE = PERIPH_BASE;
inline constexpr std::uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x00020000U;
inline constexpr std::uint32_t IOPORT_BASE = 0x50000000U;

// APB
inline constexpr std::uint32_t TIM2_BASE = APBPERIPH_BASE + 0x00000000U;
inline constexpr std::uint32_t TIM3_BASE = APBPERIPH_BASE + 0x00000400U;
inline constexpr std::uint32_t SYSCFG_BASE = APBPERIPH_BASE + 0x00010000U;
inline constexpr std::uint32_t ADC1_BASE = APBPERIPH_BASE + 0x00012400U;
// Points at the CCR word itself, 0x308 bytes above ADC1_BASE, so CCR has offset 0 from this base.
inline constexpr std::uint32_t ADC1_COMMON_BASE = APBPERIPH_BASE + 0x00012708U;  // CCR
inline constexpr std::uint32_t TIM1_BASE = APBPERIPH_BASE + 0x00012C00U;
inline constexpr std::uint32_t USART1_BASE = APBPERIPH_BASE + 0x00013800U;

// AHB
inline constexpr std::uint32_t DMA1_BASE = AHBPERIPH_BASE + 0x00000000U;
// Skips the two words, ISR and IFCR, that all channels share.
inline constexpr std::uint32_t DMA1_Channel1_BASE = DMA1_BASE + 0x00000008U;
inline constexpr std::uint32_t DMAMUX1_BASE = AHBPERIPH_BASE + 0x00000800U;
inline constexpr std::uint32_t DMAMUX1_Channel0_BASE = DMAMUX1_BASE + 0x00000000U;
inline constexpr std::uint32_t RCC_BASE = AHBPERIPH_BASE + 0x00001000U;
// The registers that control the flash, at 0x40022000; FLASH_BASE is the memory itself.
inline constexpr std::uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x00002000U;  // flash interface

// IOPORT
inline constexpr std::uint32_t GPIOA_BASE = IOPORT_BASE + 0x00000000U;
inline constexpr std::uint32_t GPIOB_BASE = IOPORT_BASE + 0x00000400U;

// Cortex-M0+ private peripheral bus
inline constexpr std::uint32_t SCS_BASE = 0xE000E000U;
inline constexpr std::uint32_t SysTick_BASE = SCS_BASE + 0x0010U;
inline constexpr std::uint32_t NVIC_BASE = SCS_BASE + 0x0100U;
inline constexpr std::uint32_t SCB_BASE = SCS_BASE + 0x0D00U;
