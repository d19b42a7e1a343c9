#pragma once
// The meter's report line, "Resistor value: <ohms> ohm\r\n".
#include <cstddef>
#include <cstdint>

// Room for the longest line: an eight-digit value (the largest reading, 40745248 ohms for
// sample 4095) makes 30 characters, plus the terminating zero.
inline constexpr std::size_t resistance_report_size = 31;

// Formats the line for `ohms` into `line` and returns its length, which is what gets sent
// (the terminating zero is not). A value too long for the buffer is cut short, never written
// past it.
std::uint8_t format_resistance_report(char (&line)[resistance_report_size], std::uint32_t ohms);
