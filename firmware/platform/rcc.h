/*
 * Describes the reset and clock control registers as a struct, with bit constants for the fields
 * and ready-made values for the system clock switch. Clock set-up works through CR, PLLCFGR and
 * CFGR: a source is turned on, its ready flag is awaited, and only then is it selected. The enable
 * registers gate the clock of each port or peripheral, and that clock must be on before the
 * peripheral's own registers are used. Since one enable register serves several peripherals, set a
 * bit with |= so that the others keep running.
 */
#pragma once
// RCC: reset and clock control (clock sources, PLL, system clock switch, peripheral clocks).
#include "platform/register.h"

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_RCC_REGISTERS(R, A, G)                                                     \
    R(CR) R(ICSCR) R(CFGR) R(PLLCFGR) G(RESERVED0, 2) R(CIER) R(CIFR) R(CICR) R(IOPRSTR)    \
    R(AHBRSTR) R(APBRSTR1) R(APBRSTR2) R(IOPENR) R(AHBENR) R(APBENR1) R(APBENR2)           \
    R(IOPSMENR) R(AHBSMENR) R(APBSMENR1) R(APBSMENR2) R(CCIPR) G(RESERVED1, 1) R(BDCR)      \
    R(CSR)
// The reserved words hold later registers in place. RESERVED0 fills 0x10 and 0x14 so that CIER
// lands at 0x18 and APBENR1 at 0x3C; without it, everything after PLLCFGR would move down 8 bytes
// and a write to APBENR1 would hit IOPENR at 0x34. Gaps are left out of the layout table, so the
// host device reports an access to one as reserved plus its offset.
PLATFORM_BLOCK(RCC_TypeDef, PLATFORM_RCC_REGISTERS)

#define PLATFORM_RCC_FIELDS(F, S)                                                           \
    F(RCC, CR, HSION, 8, 1)                                                                 \
    F(RCC, CR, HSIRDY, 10, 1)                                                               \
    F(RCC, CR, HSIDIV, 11, 3)                                                               \
    F(RCC, CR, PLLON, 24, 1)                                                                \
    F(RCC, CR, PLLRDY, 25, 1)                                                               \
    F(RCC, CFGR, SW, 0, 3)                                                                  \
    F(RCC, CFGR, SWS, 3, 3)                                                                 \
    F(RCC, CFGR, HPRE, 8, 4)                                                                \
    F(RCC, CFGR, PPRE, 12, 3)                                                               \
    F(RCC, CFGR, MCOSEL, 24, 3)                                                             \
    F(RCC, CFGR, MCOPRE, 28, 3)                                                             \
    F(RCC, PLLCFGR, PLLSRC, 0, 2)                                                           \
    F(RCC, PLLCFGR, PLLM, 4, 3)                                                             \
    F(RCC, PLLCFGR, PLLN, 8, 7)                                                             \
    F(RCC, PLLCFGR, PLLPEN, 16, 1)                                                          \
    F(RCC, PLLCFGR, PLLP, 17, 5)                                                            \
    F(RCC, PLLCFGR, PLLQEN, 24, 1)                                                          \
    F(RCC, PLLCFGR, PLLQ, 25, 3)                                                            \
    F(RCC, PLLCFGR, PLLREN, 28, 1)                                                          \
    F(RCC, PLLCFGR, PLLR, 29, 3)                                                            \
    F(RCC, IOPENR, GPIOAEN, 0, 1)                                                           \
    F(RCC, IOPENR, GPIOBEN, 1, 1)                                                           \
    F(RCC, IOPENR, GPIOCEN, 2, 1)                                                           \
    F(RCC, IOPENR, GPIODEN, 3, 1)                                                           \
    F(RCC, IOPENR, GPIOFEN, 5, 1)                                                           \
    F(RCC, AHBENR, DMA1EN, 0, 1)                                                            \
    F(RCC, AHBENR, FLASHEN, 8, 1)                                                           \
    F(RCC, AHBENR, CRCEN, 12, 1)                                                            \
    F(RCC, APBENR1, TIM2EN, 0, 1)                                                           \
    F(RCC, APBENR1, TIM3EN, 1, 1)                                                           \
    F(RCC, APBENR1, PWREN, 28, 1)                                                           \
    F(RCC, APBENR2, SYSCFGEN, 0, 1)                                                         \
    F(RCC, APBENR2, TIM1EN, 11, 1)                                                          \
    F(RCC, APBENR2, USART1EN, 14, 1)                                                        \
    F(RCC, APBENR2, ADCEN, 20, 1)                                                           \
    F(RCC, CCIPR, USART1SEL, 0, 2)                                                          \
    F(RCC, CCIPR, ADCSEL, 30, 2)
// clang-format on
PLATFORM_RCC_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)

// Values of the clock switch fields.
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0U << RCC_CFGR_SW_Pos;
// SW is the request. Clear the whole 3-bit field before setting this value, since OR alone would
// merge it with the old selection, and have the PLL ready (PLLRDY) first.
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 2U << RCC_CFGR_SW_Pos;
// This value is 0, so ANDing it with CFGR can never show that HSI is in use; mask with
// RCC_CFGR_SWS and compare for equality.
inline constexpr std::uint32_t RCC_CFGR_SWS_HSI = 0U << RCC_CFGR_SWS_Pos;
// SWS is the hardware's answer to SW, three bits higher: 2 << 3 = 0x10. Wait until the masked
// field equals this before relying on the new clock. In a host build a write to SW does not change
// SWS by itself, so such a wait needs a hook or a poked value to end.
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL = 2U << RCC_CFGR_SWS_Pos;
