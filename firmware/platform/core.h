#pragma once
// The Cortex-M0+ core blocks: NVIC, SCB and SysTick.
#include "platform/register.h"

// ARMv6-M has one word of each enable and pending register (IRQ 0..31) and eight priority
// words, one byte per IRQ. The priority words accept only whole-word accesses.
// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_NVIC_REGISTERS(R, A, G)                                                    \
    R(ISER) G(RESERVED0, 31) R(ICER) G(RESERVED1, 31) R(ISPR) G(RESERVED2, 31) R(ICPR)     \
    G(RESERVED3, 95) A(IPR, 8)
PLATFORM_BLOCK(NVIC_Type, PLATFORM_NVIC_REGISTERS)

// SHPR[0] is SHPR2 (SVCall), SHPR[1] is SHPR3 (PendSV, SysTick).
#define PLATFORM_SCB_REGISTERS(R, A, G)                                                     \
    R(CPUID) R(ICSR) R(VTOR) R(AIRCR) R(SCR) R(CCR) G(RESERVED0, 1) A(SHPR, 2)
PLATFORM_BLOCK(SCB_Type, PLATFORM_SCB_REGISTERS)

#define PLATFORM_SYSTICK_REGISTERS(R, A, G) R(CSR) R(RVR) R(CVR) R(CALIB)
PLATFORM_BLOCK(SysTick_Type, PLATFORM_SYSTICK_REGISTERS)

#define PLATFORM_CORE_FIELDS(F, S)                                                          \
    F(SCB, ICSR, VECTACTIVE, 0, 9)                                                          \
    F(SCB, ICSR, PENDSTSET, 26, 1)                                                          \
    F(SCB, ICSR, PENDSVSET, 28, 1)                                                          \
    F(SCB, VTOR, TBLOFF, 7, 25)                                                             \
    F(SCB, AIRCR, SYSRESETREQ, 2, 1)                                                        \
    F(SCB, AIRCR, VECTKEY, 16, 16)                                                          \
    F(SCB, SCR, SLEEPONEXIT, 1, 1)                                                          \
    F(SCB, SCR, SLEEPDEEP, 2, 1)                                                            \
    F(SysTick, CSR, ENABLE, 0, 1)                                                           \
    F(SysTick, CSR, TICKINT, 1, 1)                                                          \
    F(SysTick, CSR, CLKSOURCE, 2, 1)                                                        \
    F(SysTick, CSR, COUNTFLAG, 16, 1)                                                       \
    F(SysTick, RVR, RELOAD, 0, 24)                                                          \
    F(SysTick, CVR, CURRENT, 0, 24)
// clang-format on
PLATFORM_CORE_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)

// NVIC priority bits implemented per interrupt: priority p is stored as p << (8 - 2).
inline constexpr std::uint32_t __NVIC_PRIO_BITS = 2U;
