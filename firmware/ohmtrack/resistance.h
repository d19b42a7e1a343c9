#pragma once
// The meter's arithmetic, apart from the registers: a converter sample to ohms, and the
// jump-and-smooth rule that turns successive readings into the value reported.
#include <cstdint>

// The resistor under test from a 12-bit sample of the divider it forms with the 9950 ohm
// reference to the supply: 9950 x s / (4096 - s), computed as 9950 / (4096 / s - 1) in the
// precision of each step (see resistance.cpp). Sample 0 gives 0, 2048 gives 9950, 4095 gives
// 40745248.
std::uint32_t resistance_from_sample(std::uint16_t sample);

// Readings further than this from the smoothed value replace it at once.
inline constexpr std::int32_t resistance_jump_threshold = 3000;

// The smoothed value after one more reading: a reading more than 3000 ohms away (as a signed
// 32-bit difference) is taken over, then the value always moves by
// ((reading - smoothed) << 5) / capacity >> 5, at most 15 ohms either way for a capacity of
// 200. `capacity` must not be 0.
std::uint32_t smooth_resistance(std::uint32_t smoothed, std::uint32_t reading,
                                std::uint16_t capacity);
