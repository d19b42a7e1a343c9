#include "ohmtrack/resistance.h"

#include "common/float_to_int.h"

std::uint32_t resistance_from_sample(std::uint16_t sample) {
    // Each step in the precision written, rounded on its own (no contraction): single, then
    // double for the divisions, single again for the product. For sample 0 the first division
    // gives +infinity and the reciprocal 0, so a shorted input reads 0 ohms.
    const double x = static_cast<double>(static_cast<float>(sample));
    double q = 4096.0 / x;
    q = q - 1.0;
    const double r = 1.0 / q;
    const float p = static_cast<float>(r) * 9950.0f;
    return float_to_uint32(p);
}

std::uint32_t smooth_resistance(std::uint32_t smoothed, std::uint32_t reading,
                                std::uint16_t capacity) {
    // Differences are taken modulo 2^32 and read as signed.
    const auto d = static_cast<std::int32_t>(reading - smoothed);
    if (d > resistance_jump_threshold || d < -resistance_jump_threshold) {
        smoothed = reading;
    }
    // Fixed point with 5 fraction bits; the division truncates toward zero, the shift rounds
    // toward minus infinity, which makes the step asymmetric (see the README).
    const std::int32_t tmp_0 = static_cast<std::int32_t>(reading - smoothed) << 5;
    std::int32_t tmp_1 = tmp_0 / capacity;
    tmp_1 = tmp_1 >> 5;
    return smoothed + static_cast<std::uint32_t>(tmp_1);
}
