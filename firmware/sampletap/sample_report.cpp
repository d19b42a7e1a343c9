/*
 * Converts readings and formats the serial texts without touching any register.
 */
#include "sampletap/sample_report.h"

#include <cstdio>

std::uint16_t value_from_sample(std::uint32_t data_register) {
    // The subtraction runs in int: 1000 gives -300, which the cast wraps to 65236.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(data_register) - sample_offset);
}

int format_value_report(char (&text)[text_buffer_size], std::uint16_t value) {
    // The returned length leaves out the terminating null, so it isn't sent.
    return std::snprintf(text, sizeof text, "Value: %d\r\n", static_cast<int>(value));
}

int format_start_prompt(char (&text)[text_buffer_size]) {
    // The wording is the program's own, "sto" included.
    return std::snprintf(text, sizeof text, "Press 'a' to start and any key sto stop\r\n");
}
