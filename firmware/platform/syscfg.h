#pragma once
// SYSCFG: system configuration, here the PA11/PA12 pad remap.
#include "platform/register.h"

#define PLATFORM_SYSCFG_REGISTERS(R, A, G) R(CFGR1) G(RESERVED0, 5) R(CFGR2)
PLATFORM_BLOCK(SYSCFG_TypeDef, PLATFORM_SYSCFG_REGISTERS)

// PA11_RMP: the PA11 pad works as PA9; PA12_RMP: the PA12 pad works as PA10.
// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_SYSCFG_FIELDS(F, S)                                                        \
    F(SYSCFG, CFGR1, MEM_MODE, 0, 2)                                                        \
    F(SYSCFG, CFGR1, PA11_RMP, 3, 1)                                                        \
    F(SYSCFG, CFGR1, PA12_RMP, 4, 1)
// clang-format on
PLATFORM_SYSCFG_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)
