#pragma once
#include <cstdint>

// Opens USART1 at 9600 baud, 8 data bits, no parity, 1 stop bit (the frame format is the
// reset state). The caller has enabled the USART1 clock and set up its pins. With
// `receive_interrupt`, every received character raises USART1_IRQn, at NVIC priority 1.
void usart1_init(bool receive_interrupt);

// Sends `count` characters and returns once the last one has completely left the pin. Blocks
// for 1.042 ms per character; there is no time-out.
void usart1_send(const char* data, std::uint8_t count);
