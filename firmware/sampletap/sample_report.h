#pragma once
// What sampletap makes of a converter reading, and the texts it sends.
#include <cstddef>
#include <cstdint>

// The character that starts the reports; any other one stops them.
inline constexpr int start_character = 'a';
// Subtracted from every reading before it becomes the PWM compare value.
inline constexpr std::uint16_t sample_offset = 1300;
// The size of both text buffers.
inline constexpr std::size_t text_buffer_size = 64;

// The compare value and reported value for a data-register read: its low 16 bits minus 1300,
// modulo 65536, so readings below 1300 wrap to 64236 and above (0 gives 64236, 4095 gives
// 2795).
std::uint16_t value_from_sample(std::uint32_t data_register);

// Formats "Value: <value>\r\n" (10 to 14 characters) and returns its length.
int format_value_report(char (&text)[text_buffer_size], std::uint16_t value);

// Formats the start prompt, 41 characters, and returns its length.
int format_start_prompt(char (&text)[text_buffer_size]);
