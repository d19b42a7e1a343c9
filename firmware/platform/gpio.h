/*
 * Describes a GPIO port as a struct of registers and generates bit constants for its 16 pins. One
 * macro holds the fields that follow the same pattern for each pin, and the field list applies it
 * to pins 0 to 15, so a position is computed from the pin number instead of typed in. The
 * alternate function fields need two more macros because their 4-bit entries are split over two
 * registers. For pin 9, MODE9 starts at bit 18 and AFSEL9 at bit 4 * (9 - 8) = 4.
 */
#pragma once
// GPIO ports A and B. AFR[0] is AFRL (pins 0..7), AFR[1] is AFRH (pins 8..15).
#include "platform/register.h"

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_GPIO_REGISTERS(R, A, G)                                                    \
    R(MODER) R(OTYPER) R(OSPEEDR) R(PUPDR) R(IDR) R(ODR) R(BSRR) R(LCKR) A(AFR, 2) R(BRR)
// AFR is one array member, yet its field constants are named after AFRL and AFRH, so
// GPIO_AFRH_AFSEL9 (0xF0) belongs with AFR[1]. The array takes offsets 0x20 and 0x24, which puts
// BRR at 0x28. BSRR and BRR act only on bits written as 1, so a pin can be changed with a plain
// assignment: BS9 is bit 9 of BSRR, while BR9 is bit 25 there and bit 9 in BRR.
PLATFORM_BLOCK(GPIO_TypeDef, PLATFORM_GPIO_REGISTERS)

// The per-pin fields of pin y.
#define PLATFORM_GPIO_PIN_FIELDS(F, y)                                                      \
    F(GPIO, MODER, MODE##y, 2 * (y), 2)                                                     \
    F(GPIO, OTYPER, OT##y, (y), 1)                                                          \
    F(GPIO, OSPEEDR, OSPEED##y, 2 * (y), 2)                                                 \
    F(GPIO, PUPDR, PUPD##y, 2 * (y), 2)                                                     \
    F(GPIO, IDR, ID##y, (y), 1)                                                             \
    F(GPIO, ODR, OD##y, (y), 1)                                                             \
    F(GPIO, BSRR, BS##y, (y), 1)                                                            \
    F(GPIO, BSRR, BR##y, 16 + (y), 1)                                                       \
    F(GPIO, BRR, BR##y, (y), 1)
#define PLATFORM_GPIO_AFRL_FIELD(F, y) F(GPIO, AFRL, AFSEL##y, 4 * (y), 4)
#define PLATFORM_GPIO_AFRH_FIELD(F, y) F(GPIO, AFRH, AFSEL##y, 4 * ((y) - 8), 4)

#define PLATFORM_GPIO_FIELDS(F, S)                                                          \
    PLATFORM_GPIO_PIN_FIELDS(F, 0) PLATFORM_GPIO_PIN_FIELDS(F, 1)                           \
    PLATFORM_GPIO_PIN_FIELDS(F, 2) PLATFORM_GPIO_PIN_FIELDS(F, 3)                           \
    PLATFORM_GPIO_PIN_FIELDS(F, 4) PLATFORM_GPIO_PIN_FIELDS(F, 5)                           \
    PLATFORM_GPIO_PIN_FIELDS(F, 6) PLATFORM_GPIO_PIN_FIELDS(F, 7)                           \
    PLATFORM_GPIO_PIN_FIELDS(F, 8) PLATFORM_GPIO_PIN_FIELDS(F, 9)                           \
    PLATFORM_GPIO_PIN_FIELDS(F, 10) PLATFORM_GPIO_PIN_FIELDS(F, 11)                         \
    PLATFORM_GPIO_PIN_FIELDS(F, 12) PLATFORM_GPIO_PIN_FIELDS(F, 13)                         \
    PLATFORM_GPIO_PIN_FIELDS(F, 14) PLATFORM_GPIO_PIN_FIELDS(F, 15)                         \
    PLATFORM_GPIO_AFRL_FIELD(F, 0) PLATFORM_GPIO_AFRL_FIELD(F, 1)                           \
    PLATFORM_GPIO_AFRL_FIELD(F, 2) PLATFORM_GPIO_AFRL_FIELD(F, 3)                           \
    PLATFORM_GPIO_AFRL_FIELD(F, 4) PLATFORM_GPIO_AFRL_FIELD(F, 5)                           \
    PLATFORM_GPIO_AFRL_FIELD(F, 6) PLATFORM_GPIO_AFRL_FIELD(F, 7)                           \
    PLATFORM_GPIO_AFRH_FIELD(F, 8) PLATFORM_GPIO_AFRH_FIELD(F, 9)                           \
    PLATFORM_GPIO_AFRH_FIELD(F, 10) PLATFORM_GPIO_AFRH_FIELD(F, 11)                         \
    PLATFORM_GPIO_AFRH_FIELD(F, 12) PLATFORM_GPIO_AFRH_FIELD(F, 13)                         \
    PLATFORM_GPIO_AFRH_FIELD(F, 14) PLATFORM_GPIO_AFRH_FIELD(F, 15)
// clang-format on
PLATFORM_GPIO_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)
