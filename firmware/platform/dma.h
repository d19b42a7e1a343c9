/*
 * Describes the DMA registers as structs and bit constants. Each register list goes through
 * PLATFORM_BLOCK, which turns it into a struct of 4-byte registers plus a table of their names and
 * offsets, while the field list yields position and mask constants. A transfer involves three
 * blocks: the mux channel selects the request, the DMA channel holds the addresses, count and
 * control bits, and the DMA block reports and clears the flags. Constants for the mux channel's
 * CCR member carry the prefix DMAMUX_CxCR.
 */
#pragma once
// DMA1 (interrupt status and clear for all channels), its channel 1, and DMAMUX1 channel 0,
// which routes a peripheral request to DMA1 channel 1.
#include "platform/register.h"

// The order of the list sets the offsets: ISR at 0, IFCR at 4. A flag and its clear bit share a
// position, so TCIF1 (bit 1, 0x2) in ISR is cleared by writing CTCIF1 (0x2) to IFCR; zero bits in
// that write leave their flags alone.
#define PLATFORM_DMA_REGISTERS(R, A, G) R(ISR) R(IFCR)
// The struct is 8 bytes long and channel 1 begins at offset 0x08, so a word added here would
// overlap that channel's CCR on the target.
PLATFORM_BLOCK(DMA_TypeDef, PLATFORM_DMA_REGISTERS)

// Channel n's registers start at DMA1 + 0x08 + 0x14 * (n - 1).
#define PLATFORM_DMA_CHANNEL_REGISTERS(R, A, G) R(CCR) R(CNDTR) R(CPAR) R(CMAR)
PLATFORM_BLOCK(DMA_Channel_TypeDef, PLATFORM_DMA_CHANNEL_REGISTERS)

#define PLATFORM_DMAMUX_CHANNEL_REGISTERS(R, A, G) R(CCR)
PLATFORM_BLOCK(DMAMUX_Channel_TypeDef, PLATFORM_DMAMUX_CHANNEL_REGISTERS)

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_DMA_FIELDS(F, S)                                                           \
    F(DMA, ISR, GIF1, 0, 1)                                                                 \
    F(DMA, ISR, TCIF1, 1, 1)                                                                \
    F(DMA, ISR, HTIF1, 2, 1)                                                                \
    F(DMA, ISR, TEIF1, 3, 1)                                                                \
    F(DMA, IFCR, CGIF1, 0, 1)                                                               \
    F(DMA, IFCR, CTCIF1, 1, 1)                                                              \
    F(DMA, IFCR, CHTIF1, 2, 1)                                                              \
    F(DMA, IFCR, CTEIF1, 3, 1)                                                              \
    F(DMA, CCR, EN, 0, 1)                                                                   \
    F(DMA, CCR, TCIE, 1, 1)                                                                 \
    F(DMA, CCR, HTIE, 2, 1)                                                                 \
    F(DMA, CCR, TEIE, 3, 1)                                                                 \
    F(DMA, CCR, DIR, 4, 1)                                                                  \
    F(DMA, CCR, CIRC, 5, 1)                                                                 \
    F(DMA, CCR, PINC, 6, 1)                                                                 \
    F(DMA, CCR, MINC, 7, 1)                                                                 \
    F(DMA, CCR, PSIZE, 8, 2)                                                                \
    F(DMA, CCR, MSIZE, 10, 2)                                                               \
    F(DMA, CCR, PL, 12, 2)                                                                  \
    F(DMA, CCR, MEM2MEM, 14, 1)                                                             \
    F(DMA, CNDTR, NDT, 0, 16)                                                               \
    F(DMAMUX, CxCR, DMAREQ_ID, 0, 8)                                                        \
    F(DMAMUX, CxCR, SOIE, 8, 1)                                                             \
    F(DMAMUX, CxCR, EGE, 9, 1)
// clang-format on
PLATFORM_DMA_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)

// DMAMUX request numbers.
inline constexpr std::uint32_t DMAMUX_REQ_ADC1 = 5U;
