#pragma once
// FLASH: the flash interface (wait states, prefetch, instruction cache).
#include "platform/register.h"

// ECCR2 and the words up to SECR belong to flash banks and options the G031 does not have.
// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_FLASH_REGISTERS(R, A, G)                                                   \
    R(ACR) G(RESERVED0, 1) R(KEYR) R(OPTKEYR) R(SR) R(CR) R(ECCR) G(RESERVED1, 1) R(OPTR)  \
    R(PCROP1ASR) R(PCROP1AER) R(WRP1AR) R(WRP1BR) R(PCROP1BSR) R(PCROP1BER)                \
    G(RESERVED2, 17) R(SECR)
PLATFORM_BLOCK(FLASH_TypeDef, PLATFORM_FLASH_REGISTERS)

// ACR bit 10 has no name: it reads 1 after reset and the clock set-up writes it as 1.
#define PLATFORM_FLASH_FIELDS(F, S)                                                         \
    F(FLASH, ACR, LATENCY, 0, 3)                                                            \
    F(FLASH, ACR, PRFTEN, 8, 1)                                                             \
    F(FLASH, ACR, ICEN, 9, 1)                                                               \
    F(FLASH, ACR, ICRST, 11, 1)                                                             \
    F(FLASH, ACR, DBG_SWEN, 18, 1)
// clang-format on
PLATFORM_FLASH_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)
