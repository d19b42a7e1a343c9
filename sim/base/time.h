#pragma once
// Simulated time. One clock for the whole board: picoseconds since reset. Every clock the
// firmware uses (16 MHz, 64 MHz and their integer divisions) has a whole-picosecond period, so
// timer counts and serial bit times derived from it are exact.
#include <cstdint>

namespace sim {

using Picos = std::uint64_t;  // 2^64 ps is about 213 days of simulated time

inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;
inline constexpr Picos kPicosPerMilli = 1'000'000'000ULL;
inline constexpr Picos kPicosPerMicro = 1'000'000ULL;
inline constexpr Picos kNever = ~Picos{0};

// Period of a clock of `hz`, rounded to the nearest picosecond (exact for the chip's clocks).
constexpr Picos period_ps(std::uint64_t hz) {
    return (kPicosPerSecond + hz / 2) / hz;
}

constexpr double to_seconds(Picos t) {
    return static_cast<double>(t) / 1e12;
}
constexpr Picos from_seconds(double s) {
    return static_cast<Picos>(s * 1e12 + 0.5);
}

}  // namespace sim
