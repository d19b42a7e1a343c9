#pragma once
// Turns Thumb halfwords into pre-decoded operations (op.h). Pure: the same halfwords at the same
// address always give the same Op.
#include <cstdint>

#include "core/op.h"

namespace sim::core {

struct DecodeContext {
    std::uint32_t addr = 0;         // address of the first halfword
    std::uint32_t region_base = 0;  // relative branches only within [base, base+size)
    std::uint32_t region_size = 0;
    // Read-only memory whose words may be folded into LDR (literal) at decode time (flash).
    const std::uint8_t* constants = nullptr;
    std::uint32_t constants_base = 0;
    std::uint32_t constants_size = 0;
};

// Backward branches over at most this many bytes are loop candidates for idle skipping.
inline constexpr std::uint32_t kLoopCandidateBytes = 96;

// `has_hw2` is false when the halfword after `hw1` is outside the memory.
Op decode(std::uint16_t hw1, std::uint16_t hw2, bool has_hw2, const DecodeContext& ctx);

// True if `hw1` starts a 32-bit Thumb instruction.
constexpr bool is_32bit(std::uint16_t hw1) {
    return (hw1 >> 11) >= 0x1D;
}

// Condition codes as in the encoding.
enum Cond : std::uint8_t {
    kEq,
    kNe,
    kCs,
    kCc,
    kMi,
    kPl,
    kVs,
    kVc,
    kHi,
    kLs,
    kGe,
    kLt,
    kGt,
    kLe,
    kAl,
    kNv
};

}  // namespace sim::core
