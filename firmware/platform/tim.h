/*
 * Describes the timer block as two macro lists, one of registers and one of bit fields, and
 * expands each once to produce the register structure and the field constants. Both lists take the
 * macros to apply as parameters, so the entries are written once whatever is generated from them.
 * In the register list the order of the entries carries the meaning, while a field entry spells
 * out its register, name and bit numbers. The motor controller depends on this layout in its
 * control tick: it reads the encoder count from TIM2->CNT and writes the drive level to CCR2 or
 * CCR3 of TIM1.
 */
#pragma once
// TIM1 (advanced-control, 16-bit), TIM2 (32-bit) and TIM3 (16-bit) share one layout; the
// registers past DMAR that TIM2 and TIM3 lack (RCR, BDTR, CCMR3, CCR5, CCR6, AF2) are reserved
// words there.
#include "platform/register.h"

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_TIM_REGISTERS(R, A, G)                                                     \
    R(CR1) R(CR2) R(SMCR) R(DIER) R(SR) R(EGR) R(CCMR1) R(CCMR2) R(CCER) R(CNT) R(PSC)     \
    R(ARR) R(RCR) R(CCR1) R(CCR2) R(CCR3) R(CCR4) R(BDTR) R(DCR) R(DMAR) R(OR1) R(CCMR3)   \
    R(CCR5) R(CCR6) R(AF1) R(AF2) R(TISEL)
// Entry order sets the addresses: with one 32-bit word per register, CNT, the tenth, lies at 9 * 4
// = 0x24 and CCR3, the sixteenth, at 15 * 4 = 0x3C, so an entry added or removed shifts those
// after it. In the field list, F gives lowest bit and width: CMS, 5, 2 is mask 0x60. S is for a
// mode whose fourth bit lies apart from its low three: OC1M, 4, 16 takes bits 4 to 6 and bit 16,
// so mode 6 is 0x60 and mode 8 is 0x10000. IC1F covers 0xF0 and overlaps OC1M; CC1S selects the
// view, 0 meaning output.
PLATFORM_BLOCK(TIM_TypeDef, PLATFORM_TIM_REGISTERS)

// CCMR1/CCMR2 have an output view (OCx...) and an input view (ICx...) of the same bits.
#define PLATFORM_TIM_FIELDS(F, S)                                                           \
    F(TIM, CR1, CEN, 0, 1)                                                                  \
    F(TIM, CR1, UDIS, 1, 1)                                                                 \
    F(TIM, CR1, URS, 2, 1)                                                                  \
    F(TIM, CR1, OPM, 3, 1)                                                                  \
    F(TIM, CR1, DIR, 4, 1)                                                                  \
    F(TIM, CR1, CMS, 5, 2)                                                                  \
    F(TIM, CR1, ARPE, 7, 1)                                                                 \
    F(TIM, CR1, CKD, 8, 2)                                                                  \
    F(TIM, CR2, MMS, 4, 3)                                                                  \
    S(TIM, SMCR, SMS, 0, 16)                                                                \
    F(TIM, DIER, UIE, 0, 1)                                                                 \
    F(TIM, DIER, CC1IE, 1, 1)                                                               \
    F(TIM, DIER, CC2IE, 2, 1)                                                               \
    F(TIM, DIER, CC3IE, 3, 1)                                                               \
    F(TIM, DIER, CC4IE, 4, 1)                                                               \
    F(TIM, SR, UIF, 0, 1)                                                                   \
    F(TIM, SR, CC1IF, 1, 1)                                                                 \
    F(TIM, SR, CC2IF, 2, 1)                                                                 \
    F(TIM, SR, CC3IF, 3, 1)                                                                 \
    F(TIM, SR, CC4IF, 4, 1)                                                                 \
    F(TIM, SR, TIF, 6, 1)                                                                   \
    F(TIM, SR, CC1OF, 9, 1)                                                                 \
    F(TIM, SR, CC2OF, 10, 1)                                                                \
    F(TIM, SR, CC3OF, 11, 1)                                                                \
    F(TIM, SR, CC4OF, 12, 1)                                                                \
    F(TIM, EGR, UG, 0, 1)                                                                   \
    F(TIM, CCMR1, CC1S, 0, 2)                                                               \
    F(TIM, CCMR1, OC1FE, 2, 1)                                                              \
    F(TIM, CCMR1, OC1PE, 3, 1)                                                              \
    S(TIM, CCMR1, OC1M, 4, 16)                                                              \
    F(TIM, CCMR1, CC2S, 8, 2)                                                               \
    F(TIM, CCMR1, OC2FE, 10, 1)                                                             \
    F(TIM, CCMR1, OC2PE, 11, 1)                                                             \
    S(TIM, CCMR1, OC2M, 12, 24)                                                             \
    F(TIM, CCMR1, IC1PSC, 2, 2)                                                             \
    F(TIM, CCMR1, IC1F, 4, 4)                                                               \
    F(TIM, CCMR1, IC2PSC, 10, 2)                                                            \
    F(TIM, CCMR1, IC2F, 12, 4)                                                              \
    F(TIM, CCMR2, CC3S, 0, 2)                                                               \
    F(TIM, CCMR2, OC3PE, 3, 1)                                                              \
    S(TIM, CCMR2, OC3M, 4, 16)                                                              \
    F(TIM, CCMR2, CC4S, 8, 2)                                                               \
    F(TIM, CCMR2, OC4PE, 11, 1)                                                             \
    S(TIM, CCMR2, OC4M, 12, 24)                                                             \
    F(TIM, CCER, CC1E, 0, 1)                                                                \
    F(TIM, CCER, CC1P, 1, 1)                                                                \
    F(TIM, CCER, CC1NP, 3, 1)                                                               \
    F(TIM, CCER, CC2E, 4, 1)                                                                \
    F(TIM, CCER, CC2P, 5, 1)                                                                \
    F(TIM, CCER, CC2NP, 7, 1)                                                               \
    F(TIM, CCER, CC3E, 8, 1)                                                                \
    F(TIM, CCER, CC3P, 9, 1)                                                                \
    F(TIM, CCER, CC3NP, 11, 1)                                                              \
    F(TIM, CCER, CC4E, 12, 1)                                                               \
    F(TIM, CCER, CC4P, 13, 1)                                                               \
    F(TIM, BDTR, MOE, 15, 1)
// clang-format on
PLATFORM_TIM_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)
