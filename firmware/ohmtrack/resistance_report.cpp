#include "ohmtrack/resistance_report.h"

#include <cstdio>

std::uint8_t format_resistance_report(char (&line)[resistance_report_size], std::uint32_t ohms) {
    // The smoothed value never exceeds the largest reading, far below 2^31, so %d prints it
    // as a plain positive number.
    const int length =
        std::snprintf(line, sizeof line, "Resistor value: %d ohm\r\n", static_cast<int>(ohms));
    if (length < 0) {
        return 0;
    }
    const auto written = static_cast<std::size_t>(length);
    return static_cast<std::uint8_t>(written < sizeof line ? written : sizeof line - 1);
}
