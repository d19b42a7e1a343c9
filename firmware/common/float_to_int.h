#pragma once
// Float-to-integer conversions that truncate toward zero and saturate, written with
// comparisons so that the host and the target give the same result for every input. (A plain
// static_cast is undefined outside the integer's range, and x86 and the Arm run-time library
// then return different values.)
#include <cstdint>

// Toward zero; beyond the range the nearest limit, 2147483647 or -2147483648; NaN gives 0.
constexpr std::int32_t float_to_int32(float x) {
    if (x != x) {
        return 0;
    }
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(x);
}

// Toward zero; negative values give 0, values from 2^32 on give 4294967295; NaN gives 0.
constexpr std::uint32_t float_to_uint32(float x) {
    if (x != x || x <= 0.0f) {
        return 0;
    }
    if (x >= 4294967296.0f) {
        return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(x);
}
