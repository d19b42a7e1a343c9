#pragma once
// Float-to-integer conversions that truncate toward zero and saturate, computed from the
// float's bits so that the host and the target give the same result for every input. (A plain
// static_cast is undefined outside the integer's range, and x86 and the Arm run-time library
// then return different values.) Working on the bits also keeps them cheap on the target,
// where each floating-point comparison is a call into the software floating-point library:
// the motor controller's tick converts five values every millisecond.
#include <bit>
#include <cstdint>

namespace float_bits {

struct Parts {
    bool negative;
    bool nan;
    std::int32_t exponent;      // unbiased; meaningful for finite values
    std::uint32_t significand;  // with the implicit leading 1 (24 bits) for normal values
};

constexpr Parts split(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t biased = (bits >> 23) & 0xFFU;
    const std::uint32_t fraction = bits & 0x7FFFFFU;
    return {(bits >> 31) != 0U, biased == 0xFFU && fraction != 0U,
            static_cast<std::int32_t>(biased) - 127, fraction | 0x800000U};
}

// The whole part of |x| for 0 <= exponent < 32: the significand shifted into place.
constexpr std::uint32_t whole_part(const Parts& p) {
    const std::int32_t shift = p.exponent - 23;
    return shift >= 0 ? p.significand << shift : p.significand >> -shift;
}

}  // namespace float_bits

// Toward zero; beyond the range the nearest limit, 2147483647 or -2147483648; NaN gives 0.
constexpr std::int32_t float_to_int32(float x) {
    const float_bits::Parts p = float_bits::split(x);
    if (p.nan || p.exponent < 0) {
        return 0;  // NaN, or |x| < 1 (zero and subnormal values included)
    }
    if (p.exponent >= 31) {
        return p.negative ? INT32_MIN : INT32_MAX;  // |x| >= 2^31, infinities included
    }
    const auto magnitude = static_cast<std::int32_t>(float_bits::whole_part(p));
    return p.negative ? -magnitude : magnitude;
}

// Toward zero; negative values give 0, values from 2^32 on give 4294967295; NaN gives 0.
constexpr std::uint32_t float_to_uint32(float x) {
    const float_bits::Parts p = float_bits::split(x);
    if (p.nan || p.negative || p.exponent < 0) {
        return 0;
    }
    if (p.exponent >= 32) {
        return UINT32_MAX;
    }
    return float_bits::whole_part(p);
}
