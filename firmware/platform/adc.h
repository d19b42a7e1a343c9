/*
 * Describes the converter's registers as macro lists that take the macros to apply as parameters,
 * so one list can serve several expansions. The register lists become the block types through
 * PLATFORM_BLOCK, and blocks.h ties those types to the ADC1 and ADC instances. The field list
 * names a register, a field, its lowest bit and its width per entry; it is expanded at the end of
 * the file into the constants that converter_init uses, and again through PLATFORM_ALL_FIELDS in
 * device.h. An edit to an entry therefore reaches both uses. Channel entries compute their bit
 * from the channel number: channel 1 gives CHSEL1 at bit 1 and SMPSEL1 at bit 8 + 1 = 9.
 */
#pragma once
// ADC1, and the ADC common block (CCR) that sits at ADC1 + 0x308.
#include "platform/register.h"

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_ADC_REGISTERS(R, A, G)                                                     \
    R(ISR) R(IER) R(CR) R(CFGR1) R(CFGR2) R(SMPR) G(RESERVED0, 2) R(AWD1TR) R(AWD2TR)      \
    R(CHSELR) R(AWD3TR) G(RESERVED1, 4) R(DR) G(RESERVED2, 23) R(AWD2CR) R(AWD3CR)         \
    G(RESERVED3, 3) R(CALFACT)
// The order of the list is the memory layout, and each G entry holds open a gap counted in 32-bit
// words. The six registers ISR to SMPR fill 0x00 to 0x14, the 2-word gap puts AWD1TR at 0x20 and
// CHSELR at 0x28, and the 4-word gap after AWD3TR puts DR at 0x40. The 23-word gap then leads to
// AWD2CR at 0xA0, and the last 3 words to CALFACT at 0xB4. A register added inside a gap must
// shorten that gap by one word, or everything behind it moves: ADC1_IRQHandler would then read the
// wrong address for DR, and EOC would stay set.
PLATFORM_BLOCK(ADC_TypeDef, PLATFORM_ADC_REGISTERS)

#define PLATFORM_ADC_COMMON_REGISTERS(R, A, G) R(CCR)
PLATFORM_BLOCK(ADC_Common_TypeDef, PLATFORM_ADC_COMMON_REGISTERS)

// CHSELR (channel bitmap mode) and SMPR's SMPSEL have one bit per channel 0..18.
#define PLATFORM_ADC_CHANNEL_FIELDS(F, x)                                                   \
    F(ADC, CHSELR, CHSEL##x, (x), 1)                                                        \
    F(ADC, SMPR, SMPSEL##x, 8 + (x), 1)

#define PLATFORM_ADC_FIELDS(F, S)                                                           \
    F(ADC, ISR, ADRDY, 0, 1)                                                                \
    F(ADC, ISR, EOSMP, 1, 1)                                                                \
    F(ADC, ISR, EOC, 2, 1)                                                                  \
    F(ADC, ISR, EOS, 3, 1)                                                                  \
    F(ADC, ISR, OVR, 4, 1)                                                                  \
    F(ADC, ISR, EOCAL, 11, 1)                                                               \
    F(ADC, ISR, CCRDY, 13, 1)                                                               \
    F(ADC, IER, ADRDYIE, 0, 1)                                                              \
    F(ADC, IER, EOCIE, 2, 1)                                                                \
    F(ADC, IER, EOSIE, 3, 1)                                                                \
    F(ADC, IER, OVRIE, 4, 1)                                                                \
    F(ADC, CR, ADEN, 0, 1)                                                                  \
    F(ADC, CR, ADDIS, 1, 1)                                                                 \
    F(ADC, CR, ADSTART, 2, 1)                                                               \
    F(ADC, CR, ADSTP, 4, 1)                                                                 \
    F(ADC, CR, ADVREGEN, 28, 1)                                                             \
    F(ADC, CR, ADCAL, 31, 1)                                                                \
    F(ADC, CFGR1, DMAEN, 0, 1)                                                              \
    F(ADC, CFGR1, DMACFG, 1, 1)                                                             \
    F(ADC, CFGR1, SCANDIR, 2, 1)                                                            \
    F(ADC, CFGR1, RES, 3, 2)                                                                \
    F(ADC, CFGR1, ALIGN, 5, 1)                                                              \
    F(ADC, CFGR1, EXTSEL, 6, 3)                                                             \
    F(ADC, CFGR1, EXTEN, 10, 2)                                                             \
    F(ADC, CFGR1, OVRMOD, 12, 1)                                                            \
    F(ADC, CFGR1, CONT, 13, 1)                                                              \
    F(ADC, CFGR1, WAIT, 14, 1)                                                              \
    F(ADC, CFGR1, AUTOFF, 15, 1)                                                            \
    F(ADC, CFGR1, DISCEN, 16, 1)                                                            \
    F(ADC, CFGR1, CHSELRMOD, 21, 1)                                                         \
    F(ADC, CFGR2, OVSE, 0, 1)                                                               \
    F(ADC, CFGR2, OVSR, 2, 3)                                                               \
    F(ADC, CFGR2, OVSS, 5, 4)                                                               \
    F(ADC, CFGR2, TOVS, 9, 1)                                                               \
    F(ADC, CFGR2, LFTRIG, 29, 1)                                                            \
    F(ADC, CFGR2, CKMODE, 30, 2)                                                            \
    F(ADC, SMPR, SMP1, 0, 3)                                                                \
    F(ADC, SMPR, SMP2, 4, 3)                                                                \
    F(ADC, SMPR, SMPSEL, 8, 19)                                                             \
    F(ADC, CHSELR, CHSEL, 0, 19)                                                            \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 0) PLATFORM_ADC_CHANNEL_FIELDS(F, 1)                     \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 2) PLATFORM_ADC_CHANNEL_FIELDS(F, 3)                     \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 4) PLATFORM_ADC_CHANNEL_FIELDS(F, 5)                     \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 6) PLATFORM_ADC_CHANNEL_FIELDS(F, 7)                     \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 8) PLATFORM_ADC_CHANNEL_FIELDS(F, 9)                     \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 10) PLATFORM_ADC_CHANNEL_FIELDS(F, 11)                   \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 12) PLATFORM_ADC_CHANNEL_FIELDS(F, 13)                   \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 14) PLATFORM_ADC_CHANNEL_FIELDS(F, 15)                   \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 16) PLATFORM_ADC_CHANNEL_FIELDS(F, 17)                   \
    PLATFORM_ADC_CHANNEL_FIELDS(F, 18)                                                      \
    F(ADC, DR, DATA, 0, 16)                                                                 \
    F(ADC, CCR, PRESC, 18, 4)                                                               \
    F(ADC, CCR, VREFEN, 22, 1)                                                              \
    F(ADC, CCR, TSEN, 23, 1)                                                                \
    F(ADC, CCR, VBATEN, 24, 1)
// clang-format on
PLATFORM_ADC_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)
