#include "common/usart1.h"

#include "platform/device.h"

namespace {
// 64 MHz kernel clock, oversampling by 16: 64 000 000 / 6668 = 9598.08 baud.
constexpr std::uint32_t baud_divisor = 6668U;
constexpr std::uint32_t receive_priority = 1U;  // below the programs' priority-0 timers
}  // namespace

void usart1_init(bool receive_interrupt) {
    // BRR can only be written while UE is 0.
    USART1->BRR = baud_divisor;
    USART1->CR1 |= USART_CR1_RE;
    USART1->CR1 |= USART_CR1_TE;
    USART1->CR1 |= USART_CR1_UE;
    if (receive_interrupt) {
        USART1->CR1 |= USART_CR1_RXNEIE_RXFNEIE;
        // The line is enabled only once the USART is fully set up.
        NVIC_EnableIRQ(USART1_IRQn);
        NVIC_SetPriority(USART1_IRQn, receive_priority);
    }
}

void usart1_send(const char* data, std::uint8_t count) {
    for (std::uint8_t i = 0; i < count; i++) {
        // Writing TDR clears TC; TC returns once the whole frame, stop bit included, is out.
        USART1->TDR = static_cast<std::uint8_t>(data[i]);
        while ((USART1->ISR & USART_ISR_TC) != USART_ISR_TC) {}
    }
}
