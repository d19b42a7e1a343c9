#include "soc/flash_interface.h"

#include <cstdio>

namespace sim {

namespace {

constexpr std::uint32_t kLatencyMask = 0x7u;
constexpr std::uint32_t kAcrBit10 = 1u << 10;  // reserved, reads 1

// ACR resets with DBG_SWEN set (debugger access on). The option bytes are those of a chip as
// it leaves the factory: read protection level 0, watchdogs in software mode, boot from main
// flash. Programming needs the key sequence, which is not modelled, so CR stays locked.
constexpr RegisterLayout kRegs[] = {
    {"ACR", 0x00, 0x00040600, 0x00050F07, 0x00050B07, 0x00050F07},
    {"KEYR", 0x08, 0x00000000, 0xFFFFFFFF, 0x00000000, 0},
    {"OPTKEYR", 0x0C, 0x00000000, 0xFFFFFFFF, 0x00000000, 0},
    {"SR", 0x10, 0x00000000, 0x0005C3FB, 0x0000C3FB, 0x0005C3FB},
    {"CR", 0x14, 0xC0000000, 0xDF071FFF, 0x00000000, 0},
    {"ECCR", 0x18, 0x00000000, 0xC1107FFF, 0xC1000000, 0xC0107FFF},
    {"OPTR", 0x20, 0x3F4FE0AA, 0x3F4FFFFF, 0x00000000, 0},
    {"PCROP1ASR", 0x24, 0xF0000000, 0x000000FF, 0x00000000, 0, false},
    {"PCROP1AER", 0x28, 0xF0000000, 0x800000FF, 0x00000000, 0, false},
    {"WRP1AR", 0x2C, 0xF0000000, 0x003F003F, 0x00000000, 0, false},
    {"WRP1BR", 0x30, 0xF0000000, 0x003F003F, 0x00000000, 0, false},
    {"PCROP1BSR", 0x34, 0xF0000000, 0x000000FF, 0x00000000, 0, false},
    {"PCROP1BER", 0x38, 0xF0000000, 0x000000FF, 0x00000000, 0, false},
    {"SECR", 0x80, 0xF0000000, 0x0001007F, 0x00000000, 0, false},
};

}  // namespace

FlashInterface::FlashInterface(const ClockTree& clocks, Diagnostics& diag)
    : MappedDevice(RegisterMap("FLASH", kBase, kSize, kRegs, diag)), clocks_(clocks), diag_(diag) {
    clocks.on_change([this] { check_rating(); });
}

std::uint64_t FlashInterface::max_hclk_hz(unsigned wait_states) {
    switch (wait_states) {
        case 0: return 24'000'000;
        case 1: return 48'000'000;
        default: return 64'000'000;
    }
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, false);
        return 0;
    }
    regs_.check_read(i);
    // KEYR and OPTKEYR are write-only.
    const std::uint32_t value = (i == kKeyr || i == kOptkeyr) ? 0 : regs_.value(i);
    return read_lanes(value, offset, size);
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, true);
        return;
    }
    if (i == kSr || i == kEccr) {
        // Write-1-to-clear flags; none of them is ever set, since nothing programs the flash.
        regs_.check_write(i, merge_lanes(regs_.value(i), offset, value, size));
        return;
    }
    const unsigned before = latency();
    const std::uint32_t acr = regs_.write(i, offset, value, size);
    if (i != kAcr) return;
    regs_.value(kAcr) |= kAcrBit10;
    const unsigned after = acr & kLatencyMask;
    if (after > 2) {
        char text[80];
        std::snprintf(text, sizeof text, "LATENCY = %u is reserved (0, 1 or 2 wait states)", after);
        diag_.warning("FLASH", text);
    }
    if (after != before) {
        if (latency_listener_) latency_listener_(after);
        check_rating();
    }
    if (acr_listener_) acr_listener_();
}

void FlashInterface::check_rating() {
    const std::uint64_t hclk = clocks_.hz(ClockId::Hclk);
    const bool too_slow = hclk > max_hclk_hz(latency());
    if (too_slow && !too_slow_) {
        char text[112];
        std::snprintf(text, sizeof text,
                      "HCLK at %llu Hz needs more than the %u flash wait state(s) LATENCY gives",
                      static_cast<unsigned long long>(hclk), latency());
        diag_.warning("FLASH", text);
    }
    too_slow_ = too_slow;
}

}  // namespace sim
