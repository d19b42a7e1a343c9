#pragma once
// The register map of the chip's TIM1, TIM2 and TIM3: offsets, the bits the timer model acts
// on, and for each register the bits that exist on each kind of timer. TIM1 is the advanced
// timer (repetition counter, break and dead-time register, channels 5 and 6, complementary
// outputs); TIM2 and TIM3 are general-purpose timers, TIM2 with a 32-bit counter.
#include <cstdint>
#include <span>

#include "soc/register_map.h"

namespace sim::tim {

// Offsets.
inline constexpr std::uint32_t kCr1 = 0x00;
inline constexpr std::uint32_t kCr2 = 0x04;
inline constexpr std::uint32_t kSmcr = 0x08;
inline constexpr std::uint32_t kDier = 0x0C;
inline constexpr std::uint32_t kSr = 0x10;
inline constexpr std::uint32_t kEgr = 0x14;
inline constexpr std::uint32_t kCcmr1 = 0x18;
inline constexpr std::uint32_t kCcmr2 = 0x1C;
inline constexpr std::uint32_t kCcer = 0x20;
inline constexpr std::uint32_t kCnt = 0x24;
inline constexpr std::uint32_t kPsc = 0x28;
inline constexpr std::uint32_t kArr = 0x2C;
inline constexpr std::uint32_t kRcr = 0x30;
inline constexpr std::uint32_t kCcr1 = 0x34;  // CCR1..CCR4 at 0x34 + 4 (n - 1)
inline constexpr std::uint32_t kCcr4 = 0x40;
inline constexpr std::uint32_t kBdtr = 0x44;
inline constexpr std::uint32_t kDcr = 0x48;
inline constexpr std::uint32_t kDmar = 0x4C;
inline constexpr std::uint32_t kOr1 = 0x50;
inline constexpr std::uint32_t kCcmr3 = 0x54;
inline constexpr std::uint32_t kCcr5 = 0x58;
inline constexpr std::uint32_t kCcr6 = 0x5C;
inline constexpr std::uint32_t kAf1 = 0x60;
inline constexpr std::uint32_t kAf2 = 0x64;
inline constexpr std::uint32_t kTisel = 0x68;
inline constexpr std::uint32_t kBlockSize = 0x400;

// CR1.
inline constexpr std::uint32_t kCen = 1u << 0;
inline constexpr std::uint32_t kUdis = 1u << 1;
inline constexpr std::uint32_t kUrs = 1u << 2;
inline constexpr std::uint32_t kOpm = 1u << 3;
inline constexpr std::uint32_t kDir = 1u << 4;
inline constexpr unsigned kCmsPos = 5;  // 2 bits
inline constexpr std::uint32_t kCms = 3u << kCmsPos;
inline constexpr std::uint32_t kArpe = 1u << 7;
inline constexpr unsigned kCkdPos = 8;  // 2 bits
inline constexpr std::uint32_t kCkd = 3u << kCkdPos;
inline constexpr std::uint32_t kUifremap = 1u << 11;

// CR2.
inline constexpr unsigned kMmsPos = 4;  // 3 bits
inline constexpr std::uint32_t kMms = 7u << kMmsPos;
inline constexpr std::uint32_t kTi1s = 1u << 7;
inline constexpr std::uint32_t kCcpc = 1u << 0;
inline constexpr std::uint32_t kCcus = 1u << 2;
inline constexpr std::uint32_t kOis1 = 1u << 8;  // OISn at bit 8 + 2 (n - 1), n = 1..4
inline constexpr std::uint32_t kMms2 = 0xFu << 20;

// SMCR: SMS is split, bits 2:0 and bit 16.
inline constexpr std::uint32_t kSmsLow = 7u << 0;
inline constexpr std::uint32_t kSmsHigh = 1u << 16;
inline constexpr std::uint32_t kMsm = 1u << 7;
inline constexpr std::uint32_t kEce = 1u << 14;

// DIER and SR share the positions of the interrupt sources.
inline constexpr std::uint32_t kUif = 1u << 0;
inline constexpr std::uint32_t kCc1if = 1u << 1;  // CCnIF at bit n
inline constexpr std::uint32_t kComif = 1u << 5;
inline constexpr std::uint32_t kTif = 1u << 6;
inline constexpr std::uint32_t kBif = 1u << 7;
inline constexpr std::uint32_t kB2if = 1u << 8;
inline constexpr std::uint32_t kCc1of = 1u << 9;  // CCnOF at bit 8 + n
inline constexpr std::uint32_t kSbif = 1u << 13;
inline constexpr std::uint32_t kCcIfAll = 0xFu << 1;
// DMA request enables in DIER (UDE, CCnDE, COMDE, TDE).
inline constexpr std::uint32_t kDmaEnables = 0x7Fu << 8;

// EGR.
inline constexpr std::uint32_t kUg = 1u << 0;
inline constexpr std::uint32_t kCc1g = 1u << 1;  // CCnG at bit n
inline constexpr std::uint32_t kComg = 1u << 5;
inline constexpr std::uint32_t kTg = 1u << 6;
inline constexpr std::uint32_t kBg = 1u << 7;
inline constexpr std::uint32_t kB2g = 1u << 8;

// CCMR1/CCMR2: each register holds two channels, the second 8 bits up; OCxM's bit 3 sits at
// bit 16 (first channel) or 24 (second channel). Positions relative to the channel's byte:
inline constexpr unsigned kCcsPos = 0;    // CCxS, 2 bits
inline constexpr unsigned kOcfePos = 2;   // OCxFE (output view)
inline constexpr unsigned kOcpePos = 3;   // OCxPE (output view)
inline constexpr unsigned kOcmPos = 4;    // OCxM[2:0], 3 bits (output view)
inline constexpr unsigned kOccePos = 7;   // OCxCE (output view)
inline constexpr unsigned kIcpscPos = 2;  // ICxPSC, 2 bits (input view)
inline constexpr unsigned kIcfPos = 4;    // ICxF, 4 bits (input view)

// Output compare modes (OCxM, bit 3 included).
enum : unsigned {
    kFrozen = 0,
    kActiveOnMatch = 1,
    kInactiveOnMatch = 2,
    kToggle = 3,
    kForceInactive = 4,
    kForceActive = 5,
    kPwm1 = 6,
    kPwm2 = 7,
};

// CCER, per channel n at 4 (n - 1): CCxE, CCxP, CCxNE (TIM1 only), CCxNP.
inline constexpr unsigned kCcePos = 0;
inline constexpr unsigned kCcpPos = 1;
inline constexpr unsigned kCcnePos = 2;
inline constexpr unsigned kCcnpPos = 3;
inline constexpr std::uint32_t kCcneAll = 0x0444u;     // CC1NE..CC3NE
inline constexpr std::uint32_t kCc56 = 0x0033u << 16;  // CC5E, CC5P, CC6E, CC6P

// BDTR (TIM1).
inline constexpr std::uint32_t kLock = 3u << 8;
inline constexpr std::uint32_t kOssi = 1u << 10;
inline constexpr std::uint32_t kBke = 1u << 12;
inline constexpr std::uint32_t kAoe = 1u << 14;
inline constexpr std::uint32_t kMoe = 1u << 15;
inline constexpr std::uint32_t kBk2e = 1u << 24;

// The registers of a timer with the given counter width, advanced (TIM1) or general-purpose,
// in offset order. The timer model itself implements or reports every field, so each layout's
// `modelled` bits are its fields.
std::span<const RegisterLayout> layouts(unsigned counter_bits, bool advanced);

}  // namespace sim::tim
