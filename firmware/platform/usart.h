/*
 * Describes the serial port's registers and bit fields as two macro lists and expands them into
 * the register structure and masks such as USART_CR1_UE. The command interpreter works through
 * these names: received characters are taken from RDR, and the speed reply swaps the pins with
 * SWAP in CR2. That bit may change only while UE in CR1 is 0, so the reply clears UE, changes SWAP
 * and sets UE again, once before sending and once after. The S parameter of the field list goes
 * unused because no field here is declared as split.
 */
#pragma once
// USART1. The names carry both meanings where the FIFO mode renames a flag (RXNE_RXFNE).
#include "platform/register.h"

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_USART_REGISTERS(R, A, G)                                                   \
    R(CR1) R(CR2) R(CR3) R(BRR) R(GTPR) R(RTOR) R(RQR) R(ISR) R(ICR) R(RDR) R(TDR) R(PRESC)
// The order of the entries fixes the offsets, at one 32-bit word each: ISR, the eighth, lies at 7
// * 4 = 0x1C and TDR, the eleventh, at 10 * 4 = 0x28. The flags in ISR are read-only and are
// cleared by writing 1 to the same bit of ICR, so the positions must agree: TC and TCCF are both
// bit 6, mask 0x40. The word length is spread over two separate fields, M0 at bit 12 and M1 at bit
// 28, and both must be set together to choose it. RDR and TDR are 9 bits wide, so a reader of
// 8-bit characters masks with 0xFF.
PLATFORM_BLOCK(USART_TypeDef, PLATFORM_USART_REGISTERS)

#define PLATFORM_USART_FIELDS(F, S)                                                         \
    F(USART, CR1, UE, 0, 1)                                                                 \
    F(USART, CR1, RE, 2, 1)                                                                 \
    F(USART, CR1, TE, 3, 1)                                                                 \
    F(USART, CR1, IDLEIE, 4, 1)                                                             \
    F(USART, CR1, RXNEIE_RXFNEIE, 5, 1)                                                     \
    F(USART, CR1, TCIE, 6, 1)                                                               \
    F(USART, CR1, TXEIE_TXFNFIE, 7, 1)                                                      \
    F(USART, CR1, PCE, 10, 1)                                                               \
    F(USART, CR1, M0, 12, 1)                                                                \
    F(USART, CR1, OVER8, 15, 1)                                                             \
    F(USART, CR1, M1, 28, 1)                                                                \
    F(USART, CR1, FIFOEN, 29, 1)                                                            \
    F(USART, CR2, STOP, 12, 2)                                                              \
    F(USART, CR2, SWAP, 15, 1)                                                              \
    F(USART, CR3, EIE, 0, 1)                                                                \
    F(USART, CR3, OVRDIS, 12, 1)                                                            \
    F(USART, ISR, PE, 0, 1)                                                                 \
    F(USART, ISR, FE, 1, 1)                                                                 \
    F(USART, ISR, NE, 2, 1)                                                                 \
    F(USART, ISR, ORE, 3, 1)                                                                \
    F(USART, ISR, IDLE, 4, 1)                                                               \
    F(USART, ISR, RXNE_RXFNE, 5, 1)                                                         \
    F(USART, ISR, TC, 6, 1)                                                                 \
    F(USART, ISR, TXE_TXFNF, 7, 1)                                                          \
    F(USART, ISR, BUSY, 16, 1)                                                              \
    F(USART, ISR, TEACK, 21, 1)                                                             \
    F(USART, ISR, REACK, 22, 1)                                                             \
    F(USART, ICR, PECF, 0, 1)                                                               \
    F(USART, ICR, FECF, 1, 1)                                                               \
    F(USART, ICR, NECF, 2, 1)                                                               \
    F(USART, ICR, ORECF, 3, 1)                                                              \
    F(USART, ICR, IDLECF, 4, 1)                                                             \
    F(USART, ICR, TCCF, 6, 1)                                                               \
    F(USART, RDR, RDR, 0, 9)                                                                \
    F(USART, TDR, TDR, 0, 9)                                                                \
    F(USART, PRESC, PRESCALER, 0, 4)
// clang-format on
PLATFORM_USART_FIELDS(PLATFORM_DEFINE_FIELD, PLATFORM_DEFINE_SPLIT_FIELD)
