/*
 * Holds two constant tables, pin signals by alternate function and pads by ADC channel, and
 * answers lookups by scanning them linearly. Both have static storage, so the returned spans and
 * string views stay valid for the whole run.
 */
#include "soc/alternate_functions.h"

namespace sim {

namespace {

// Each port, pin and AF triple must stay unique, since the lookup returns the first match. A
// signal may repeat: TIM2_CH1 is on PA0, PA5 and PA15.
constexpr AlternateFunction kMap[] = {
    {'A', 0, 2, "TIM2_CH1"},   {'A', 1, 2, "TIM2_CH2"},   {'A', 2, 1, "USART2_TX"},
    {'A', 2, 2, "TIM2_CH3"},   {'A', 3, 1, "USART2_RX"},  {'A', 3, 2, "TIM2_CH4"},
    {'A', 5, 2, "TIM2_CH1"},   {'A', 6, 1, "TIM3_CH1"},   {'A', 6, 2, "TIM1_BK"},
    {'A', 7, 1, "TIM3_CH2"},   {'A', 7, 2, "TIM1_CH1N"},  {'A', 8, 2, "TIM1_CH1"},
    {'A', 9, 1, "USART1_TX"},  {'A', 9, 2, "TIM1_CH2"},   {'A', 10, 1, "USART1_RX"},
    {'A', 10, 2, "TIM1_CH3"},  {'A', 11, 2, "TIM1_CH4"},  {'A', 11, 5, "TIM1_BK2"},
    {'A', 12, 2, "TIM1_ETR"},  {'A', 13, 0, "SWDIO"},     {'A', 14, 0, "SWCLK"},
    {'A', 14, 1, "USART2_TX"}, {'A', 15, 1, "USART2_RX"}, {'A', 15, 2, "TIM2_CH1"},
    {'B', 0, 1, "TIM3_CH3"},   {'B', 0, 2, "TIM1_CH2N"},  {'B', 1, 1, "TIM3_CH4"},
    {'B', 1, 2, "TIM1_CH3N"},  {'B', 3, 1, "TIM1_CH2"},   {'B', 3, 2, "TIM2_CH2"},
    {'B', 4, 1, "TIM3_CH1"},   {'B', 5, 1, "TIM3_CH2"},   {'B', 6, 0, "USART1_TX"},
    {'B', 6, 1, "TIM1_CH3"},   {'B', 7, 0, "USART1_RX"},
};

// These are pads, not port pins: with PA11 remapped, channel 15 still samples pad PA11, but
// Chip::analog_input checks the mode of port pin PA9. The names must match those Chip::find_pad
// compares.
constexpr AnalogChannel kAdc[] = {
    {0, "PA0"},   {1, "PA1"},   {2, "PA2"},   {3, "PA3"},   {4, "PA4"},  {5, "PA5"},
    {6, "PA6"},   {7, "PA7"},   {8, "PB0"},   {9, "PB1"},   {10, "PB2"}, {11, "PB7"},
    {15, "PA11"}, {16, "PA12"}, {17, "PA13"}, {18, "PA14"},
};

}  // namespace

std::span<const AlternateFunction> alternate_function_map() {
    return kMap;
}

std::string_view alternate_function(char port, int pin, int af) {
    for (const auto& e : kMap) {
        if (e.port == port && e.pin == pin && e.af == af) return e.signal;
    }
    return {};
}

bool is_debug_signal(std::string_view signal) {
    return signal == "SWDIO" || signal == "SWCLK";
}

std::span<const AnalogChannel> adc_channel_map() {
    return kAdc;
}

std::string_view adc_channel_pad(int channel) {
    for (const auto& c : kAdc) {
        if (c.channel == channel) return c.pad;
    }
    // Channels 12 to 14 end here, as do out-of-range numbers; Chip::analog_input then reports an
    // unconnected, undriven input.
    return {};
}

}  // namespace sim
