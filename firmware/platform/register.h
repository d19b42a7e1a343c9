#pragma once
// One 32-bit device register, and the macros that build register blocks and field constants
// from one list per peripheral.
//
// A register is a 4-byte class rather than a bare `volatile uint32_t`: C++20 deprecates
// compound assignment and ++ on volatile objects, yet the firmware changes fields by
// read-modify-write (`RCC->APBENR1 |= RCC_APBENR1_TIM3EN;`). On the target every operation is
// one volatile load or store, exactly as with a bare volatile word. In a host build
// (FIRMWARE_HOST) the same operations go to the host device, which logs them and runs the
// read and write hooks a test installed (host_device.h).
#include <cstddef>
#include <cstdint>

namespace platform {

class Register {
public:
    Register() = default;
    Register(const Register&) = delete;

    // A read of the register.
    operator std::uint32_t() const { return read(); }

    // A write of the whole register.
    Register& operator=(std::uint32_t value) {
        write(value);
        return *this;
    }
    // Copying one register into another reads the source and writes the destination.
    Register& operator=(const Register& other) {
        write(other.read());
        return *this;
    }

    // Read-modify-write: one read, then one write of the whole register.
    Register& operator|=(std::uint32_t bits) {
        write(read() | bits);
        return *this;
    }
    Register& operator&=(std::uint32_t bits) {
        write(read() & bits);
        return *this;
    }
    Register& operator^=(std::uint32_t bits) {
        write(read() ^ bits);
        return *this;
    }
    Register& operator+=(std::uint32_t amount) {
        write(read() + amount);
        return *this;
    }
    Register& operator-=(std::uint32_t amount) {
        write(read() - amount);
        return *this;
    }

#if defined(FIRMWARE_HOST)
    std::uint32_t read() const;
    void write(std::uint32_t value);
    // The stored value, without logging or hooks: for tests and the host device only.
    std::uint32_t peek() const {
        return value_;
    }
    void poke(std::uint32_t value) {
        value_ = value;
    }

private:
    volatile std::uint32_t value_ = 0;
#else
    std::uint32_t read() const {
        return value_;
    }
    void write(std::uint32_t value) {
        value_ = value;
    }

private:
    volatile std::uint32_t value_;
#endif
};

static_assert(sizeof(Register) == 4, "a register is one 32-bit word on host and target");

// One named member of a register block, for name look-ups and the layout checks in tests.
struct RegisterInfo {
    const char* name;
    std::uint32_t offset;  // bytes from the start of the block
    std::uint32_t count;   // words: 1, or the length of a register array such as GPIO AFR[2]
};

// The members of each block type, in address order, filled in by PLATFORM_BLOCK.
template <typename Block>
struct BlockLayout;

// The mask of a field `width` bits wide starting at bit `pos`.
constexpr std::uint32_t field_mask(std::uint32_t pos, std::uint32_t width) {
    return static_cast<std::uint32_t>(((std::uint64_t{1} << width) - 1u) << pos);
}

}  // namespace platform

// ---- Register blocks -------------------------------------------------------------------------
// A block is described by a list macro LIST(R, A, G) naming its words in address order:
//   R(NAME)          one register
//   A(NAME, count)   an array of registers (GPIO AFR[2], NVIC IPR[8])
//   G(NAME, count)   reserved words that keep the following offsets right
// PLATFORM_BLOCK(Type, LIST) defines the struct and its BlockLayout, so every register a block
// has is also in the table the tests check against the chip's fact sheet.
#define PLATFORM_MEMBER_R(name) ::platform::Register name;
#define PLATFORM_MEMBER_A(name, count) ::platform::Register name[count];
#define PLATFORM_MEMBER_G(name, count) ::platform::Register name[count];

// These expand inside BlockLayout<Type>, where `Self` names the block type.
#define PLATFORM_INFO_R(name) ::platform::RegisterInfo{#name, offsetof(Self, name), 1},
#define PLATFORM_INFO_A(name, count) ::platform::RegisterInfo{#name, offsetof(Self, name), count},
#define PLATFORM_INFO_G(name, count)

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_BLOCK(Type, LIST)                                                          \
    struct Type {                                                                           \
        LIST(PLATFORM_MEMBER_R, PLATFORM_MEMBER_A, PLATFORM_MEMBER_G)                       \
    };                                                                                      \
    template <>                                                                             \
    struct platform::BlockLayout<Type> {                                                    \
        using Self = Type;                                                                  \
        static constexpr ::platform::RegisterInfo registers[] = {                           \
            LIST(PLATFORM_INFO_R, PLATFORM_INFO_A, PLATFORM_INFO_G)};                        \
    };

// ---- Field constants -------------------------------------------------------------------------
// A field list macro LIST(F, S) names the fields of a peripheral:
//   F(PERIPH, REG, FIELD, pos, width)    a field of `width` bits from bit `pos`
//   S(PERIPH, REG, FIELD, pos, pos3)     a 4-bit field whose bits 0..2 start at `pos` and whose
//                                        bit 3 sits alone at `pos3` (timer SMS and OCxM)
// Each field gets PERIPH_REG_FIELD_Pos, PERIPH_REG_FIELD_Msk and PERIPH_REG_FIELD (= the mask),
// and a field wider than one bit also PERIPH_REG_FIELD_0, _1, ... for each of its bits.
// `width` must be a plain number: it selects the PLATFORM_BITS_<width> macro.

// PLATFORM_BITS_<n>(B, name, pos) applies B(name, pos, k) for k = 0 .. n-1; nothing for n = 1,
// since a one-bit field is its own bit.
#define PLATFORM_BITS_1(B, n, p)
#define PLATFORM_BITS_2(B, n, p) B(n, p, 0) B(n, p, 1)
#define PLATFORM_BITS_3(B, n, p) PLATFORM_BITS_2(B, n, p) B(n, p, 2)
#define PLATFORM_BITS_4(B, n, p) PLATFORM_BITS_3(B, n, p) B(n, p, 3)
#define PLATFORM_BITS_5(B, n, p) PLATFORM_BITS_4(B, n, p) B(n, p, 4)
#define PLATFORM_BITS_6(B, n, p) PLATFORM_BITS_5(B, n, p) B(n, p, 5)
#define PLATFORM_BITS_7(B, n, p) PLATFORM_BITS_6(B, n, p) B(n, p, 6)
#define PLATFORM_BITS_8(B, n, p) PLATFORM_BITS_7(B, n, p) B(n, p, 7)
#define PLATFORM_BITS_9(B, n, p) PLATFORM_BITS_8(B, n, p) B(n, p, 8)
#define PLATFORM_BITS_10(B, n, p) PLATFORM_BITS_9(B, n, p) B(n, p, 9)
#define PLATFORM_BITS_11(B, n, p) PLATFORM_BITS_10(B, n, p) B(n, p, 10)
#define PLATFORM_BITS_12(B, n, p) PLATFORM_BITS_11(B, n, p) B(n, p, 11)
#define PLATFORM_BITS_13(B, n, p) PLATFORM_BITS_12(B, n, p) B(n, p, 12)
#define PLATFORM_BITS_14(B, n, p) PLATFORM_BITS_13(B, n, p) B(n, p, 13)
#define PLATFORM_BITS_15(B, n, p) PLATFORM_BITS_14(B, n, p) B(n, p, 14)
#define PLATFORM_BITS_16(B, n, p) PLATFORM_BITS_15(B, n, p) B(n, p, 15)
#define PLATFORM_BITS_17(B, n, p) PLATFORM_BITS_16(B, n, p) B(n, p, 16)
#define PLATFORM_BITS_18(B, n, p) PLATFORM_BITS_17(B, n, p) B(n, p, 17)
#define PLATFORM_BITS_19(B, n, p) PLATFORM_BITS_18(B, n, p) B(n, p, 18)
#define PLATFORM_BITS_20(B, n, p) PLATFORM_BITS_19(B, n, p) B(n, p, 19)
#define PLATFORM_BITS_21(B, n, p) PLATFORM_BITS_20(B, n, p) B(n, p, 20)
#define PLATFORM_BITS_22(B, n, p) PLATFORM_BITS_21(B, n, p) B(n, p, 21)
#define PLATFORM_BITS_23(B, n, p) PLATFORM_BITS_22(B, n, p) B(n, p, 22)
#define PLATFORM_BITS_24(B, n, p) PLATFORM_BITS_23(B, n, p) B(n, p, 23)
#define PLATFORM_BITS_25(B, n, p) PLATFORM_BITS_24(B, n, p) B(n, p, 24)

#define PLATFORM_DEFINE_BIT(name, pos, k) \
    inline constexpr std::uint32_t name##_##k = std::uint32_t{1} << ((pos) + (k));

#define PLATFORM_DEFINE_FIELD(P, R, F, pos, width)                                          \
    inline constexpr std::uint32_t P##_##R##_##F##_Pos = (pos);                             \
    inline constexpr std::uint32_t P##_##R##_##F##_Msk = ::platform::field_mask((pos), width); \
    inline constexpr std::uint32_t P##_##R##_##F = P##_##R##_##F##_Msk;                     \
    PLATFORM_BITS_##width(PLATFORM_DEFINE_BIT, P##_##R##_##F, (pos))

#define PLATFORM_DEFINE_SPLIT_FIELD(P, R, F, pos, pos3)                                     \
    inline constexpr std::uint32_t P##_##R##_##F##_Pos = (pos);                             \
    inline constexpr std::uint32_t P##_##R##_##F##_Msk =                                    \
        ::platform::field_mask((pos), 3) | ::platform::field_mask((pos3), 1);               \
    inline constexpr std::uint32_t P##_##R##_##F = P##_##R##_##F##_Msk;                     \
    PLATFORM_BITS_3(PLATFORM_DEFINE_BIT, P##_##R##_##F, (pos))                              \
    inline constexpr std::uint32_t P##_##R##_##F##_3 = std::uint32_t{1} << (pos3);
// clang-format on
