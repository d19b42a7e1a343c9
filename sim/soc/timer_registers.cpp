#include "soc/timer_registers.h"

#include <array>

namespace sim::tim {

namespace {

constexpr std::size_t kWords = kTisel / 4 + 1;
using Map = std::array<RegisterInfo, kWords>;  // indexed by offset / 4; empty name: no register

constexpr Map make_map(unsigned counter_bits, bool adv) {
    const std::uint32_t width = counter_bits >= 32 ? 0xFFFFFFFFu : 0xFFFFu;
    // The 16-bit counters read UIF in bit 31 when CR1.UIFREMAP is set; the 32-bit one shares
    // bit 31 with the counter, so the bit exists either way.
    const std::uint32_t cnt_fields = counter_bits >= 32 ? 0xFFFFFFFFu : 0x8000FFFFu;
    Map m{};
    auto put = [&m](std::string_view name, std::uint32_t offset, std::uint32_t reset,
                    std::uint32_t fields, std::uint32_t writable) {
        m[offset / 4] = RegisterInfo{name, offset, reset, fields, writable};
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

constexpr Map kAdvanced16 = make_map(16, true);
constexpr Map kGeneral16 = make_map(16, false);
constexpr Map kGeneral32 = make_map(32, false);

}  // namespace

const RegisterInfo* find_register(std::uint32_t offset, unsigned counter_bits, bool advanced) {
    const Map& m = advanced ? kAdvanced16 : (counter_bits >= 32 ? kGeneral32 : kGeneral16);
    const std::size_t i = offset / 4;
    if (i >= m.size() || m[i].name.empty()) return nullptr;
    return &m[i];
}

}  // namespace sim::tim
