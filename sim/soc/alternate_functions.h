#pragma once
// The chip's alternate-function map: which peripheral signal each AFSEL number selects on each
// port pin, for every entry this project knows (the timers, USART1/2 and the debug port). A pin
// in alternate-function mode whose AF number has no entry here is connected to nothing.
//
// The ADC input channels are listed too: which pad each analog channel samples.
#include <cstdint>
#include <span>
#include <string_view>

namespace sim {

struct AlternateFunction {
    char port;         // 'A' or 'B'
    std::uint8_t pin;  // 0..15
    std::uint8_t af;   // AFSEL value
    std::string_view signal;
};

std::span<const AlternateFunction> alternate_function_map();

// The signal that `af` selects on P<port><pin>, or empty when none is known.
std::string_view alternate_function(char port, int pin, int af);

// Signals of the debug port, selected at reset on PA13/PA14: known, not modelled, not reported.
bool is_debug_signal(std::string_view signal);

struct AnalogChannel {
    int channel;
    std::string_view pad;
};
std::span<const AnalogChannel> adc_channel_map();
// The pad ADC channel `channel` samples, or empty for an internal or absent channel.
std::string_view adc_channel_pad(int channel);

}  // namespace sim
