#include "soc/timer_registers.h"

#include <array>

namespace sim::tim {

namespace {

constexpr std::size_t kMaxRegisters = kTisel / 4 + 1;

struct Layouts {
    std::array<RegisterLayout, kMaxRegisters> list{};
    std::size_t count = 0;
};

constexpr Layouts make_layouts(unsigned counter_bits, bool adv) {
    const std::uint32_t width = counter_bits >= 32 ? 0xFFFFFFFFu : 0xFFFFu;
    // The 16-bit counters read UIF in bit 31 when CR1.UIFREMAP is set; the 32-bit one shares
    // bit 31 with the counter, so the bit exists either way.
    const std::uint32_t cnt_fields = counter_bits >= 32 ? 0xFFFFFFFFu : 0x8000FFFFu;
    Layouts m{};
    auto put = [&m](std::string_view name, std::uint32_t offset, std::uint32_t reset,
                    std::uint32_t fields, std::uint32_t writable) {
        m.list[m.count++] = RegisterLayout{name, offset, reset, fields, writable, fields};
    };
    put("CR1", kCr1, 0, 0x0BFF, 0x0BFF);
    put("CR2", kCr2, 0, adv ? 0x00F57FFDu : 0x000000F8u, adv ? 0x00F57FFDu : 0x000000F8u);
    put("SMCR", kSmcr, 0, 0x0031FFFF, 0x0031FFFF);
    put("DIER", kDier, 0, adv ? 0x7FFFu : 0x5F5Fu, adv ? 0x7FFFu : 0x5F5Fu);
    put("SR", kSr, 0, adv ? 0x00033FFFu : 0x1E5Fu, adv ? 0x00033FFFu : 0x1E5Fu);
    put("EGR", kEgr, 0, adv ? 0x1FFu : 0x5Fu, adv ? 0x1FFu : 0x5Fu);
    put("CCMR1", kCcmr1, 0, 0x0101FFFF, 0x0101FFFF);
    put("CCMR2", kCcmr2, 0, 0x0101FFFF, 0x0101FFFF);
    put("CCER", kCcer, 0, adv ? 0x0033BFFFu : 0xBBBBu, adv ? 0x0033BFFFu : 0xBBBBu);
    put("CNT", kCnt, 0, cnt_fields, width);
    put("PSC", kPsc, 0, 0xFFFF, 0xFFFF);
    // The auto-reload value resets to all ones (the counter's full range), as on the sibling
    // parts of this timer; a reset value of 0 would freeze every timer that never writes ARR.
    put("ARR", kArr, width, width, width);
    if (adv) put("RCR", kRcr, 0, 0xFFFF, 0xFFFF);
    put("CCR1", kCcr1, 0, width, width);
    put("CCR2", kCcr1 + 4, 0, width, width);
    put("CCR3", kCcr1 + 8, 0, width, width);
    put("CCR4", kCcr4, 0, width, width);
    if (adv) put("BDTR", kBdtr, 0, 0x3FFFFFFF, 0x3FFFFFFF);
    put("DCR", kDcr, 0, 0x1F1F, 0x1F1F);
    put("DMAR", kDmar, 0, 0xFFFF, 0xFFFF);
    put("OR1", kOr1, 0, 0x1, 0x1);
    if (adv) {
        put("CCMR3", kCcmr3, 0, 0x0101FCFC, 0x0101FCFC);
        put("CCR5", kCcr5, 0, 0xE000FFFF, 0xE000FFFF);
        put("CCR6", kCcr6, 0, 0xFFFF, 0xFFFF);
        put("AF1", kAf1, 0x1, 0x0001CE07, 0x0001CE07);
        put("AF2", kAf2, 0x1, 0x0F07, 0x0F07);
        put("TISEL", kTisel, 0, 0x0F0F0F0F, 0x0F0F0F0F);
    } else {
        put("AF1", kAf1, 0, 0x0003C000, 0x0003C000);
        put("TISEL", kTisel, 0, 0x0F0F, 0x0F0F);
    }
    return m;
}

constexpr Layouts kAdvanced16 = make_layouts(16, true);
constexpr Layouts kGeneral16 = make_layouts(16, false);
constexpr Layouts kGeneral32 = make_layouts(32, false);

}  // namespace

std::span<const RegisterLayout> layouts(unsigned counter_bits, bool advanced) {
    const Layouts& m = advanced ? kAdvanced16 : (counter_bits >= 32 ? kGeneral32 : kGeneral16);
    return {m.list.data(), m.count};
}

}  // namespace sim::tim
