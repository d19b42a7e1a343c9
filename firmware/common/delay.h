#pragma once
#include <cstdint>

// Busy-waits for `time` + 1 passes of a counting loop (none for a negative `time`), about 9
// core clock cycles each: 0.14 us per pass at 64 MHz. No calibrated unit.
void delay(std::int32_t time);
