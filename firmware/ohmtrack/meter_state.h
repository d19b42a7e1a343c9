#pragma once
// The meter's globals. Only ADC1_IRQHandler reads or writes them (tests reach them here).
#include <cstdint>

// Ohms computed from the latest sample processed.
extern std::uint32_t myResistorValue;
// The smoothed ohms, the value reported; starts at 0.
extern std::uint32_t myResistorValue_filtered;
// Divisor of the smoothing step, 200; initialised data, never written.
extern std::uint16_t capacity;
