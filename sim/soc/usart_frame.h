#pragma once
// An asynchronous serial character as levels on a wire: a low start bit, 8 data bits least
// significant first, then the stop bits (high). Shared by the chip's USART and the bench's
// serial peer, so both ends agree on what a frame looks like.
#include <cstdint>

#include "base/time.h"

namespace sim {

inline constexpr unsigned kDataBits = 8;

// One character seen or sent on a line.
struct SerialFrame {
    Picos start = 0;  // the falling edge of the start bit
    Picos end = 0;    // when the character was complete (decoded, or its last stop bit sent)
    std::uint8_t value = 0;
    bool framing_error = false;  // a stop bit read low
    bool noise = false;          // the samples of some bit disagreed
};

// Bits in a frame with `stop_bits` stop bits.
constexpr unsigned frame_bits(unsigned stop_bits) {
    return 1 + kDataBits + stop_bits;
}

// The level during each bit time of a frame: bit i of the result is the level of bit time i.
// `stop_level` false makes the stop bits low, a framing error for the receiver.
constexpr std::uint32_t frame_levels(std::uint8_t value, unsigned stop_bits,
                                     bool stop_level = true) {
    std::uint32_t levels = static_cast<std::uint32_t>(value) << 1;  // bit 0: start, low
    if (stop_level) levels |= ((1u << stop_bits) - 1u) << (1 + kDataBits);
    return levels;
}

// An idle frame: the line stays high for a whole frame.
constexpr std::uint32_t idle_levels(unsigned bits) {
    return (1u << bits) - 1u;
}

}  // namespace sim
