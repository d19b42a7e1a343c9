/*
 * Models the clock tree behind a register block: which source runs the system, the rates derived
 * from it, and which peripherals are clocked. A write stores its bits under the rules of its
 * register, may start or stop the PLL, retries a pending system clock switch, and ends in
 * update(), which recomputes rates and gates and tells listeners if something changed. The PLL
 * becomes usable only when its scheduled lock event fires, and that event goes through the same
 * switch and update steps. The source in use is held in sws_ and mirrored in CFGR's SWS field,
 * while SW holds what software asked for; the two differ while a switch waits.
 */
#include "soc/rcc.h"

#include <cstdio>

namespace sim {

namespace {

// CR
constexpr std::uint32_t kHsion = 1u << 8;
constexpr std::uint32_t kHsirdy = 1u << 10;
constexpr std::uint32_t kHsidivPos = 11;
constexpr std::uint32_t kPllon = 1u << 24;
constexpr std::uint32_t kPllrdy = 1u << 25;
// CFGR
constexpr std::uint32_t kSwMask = 0x7u;
constexpr std::uint32_t kSwsPos = 3;
constexpr std::uint32_t kSwsMask = 0x7u << kSwsPos;
constexpr std::uint32_t kHprePos = 8;
constexpr std::uint32_t kPprePos = 12;
// PLLCFGR
constexpr std::uint32_t kPllsrcMask = 0x3u;
constexpr std::uint32_t kPllsrcHsi16 = 0x2u;
constexpr std::uint32_t kPllsrcHse = 0x3u;
constexpr std::uint32_t kPllmPos = 4;
constexpr std::uint32_t kPllnPos = 8;
constexpr std::uint32_t kPllpen = 1u << 16;
constexpr std::uint32_t kPllpPos = 17;
constexpr std::uint32_t kPllqen = 1u << 24;
constexpr std::uint32_t kPllqPos = 25;
constexpr std::uint32_t kPllren = 1u << 28;
constexpr std::uint32_t kPllrPos = 29;
// The only PLLCFGR bits that a write can still change while the PLL is on.
constexpr std::uint32_t kPllOutputEnables = kPllpen | kPllqen | kPllren;
// CIER / CIFR / CICR
constexpr std::uint32_t kHsirdyFlag = 1u << 3;
constexpr std::uint32_t kPllrdyFlag = 1u << 5;
// Only these two flags can raise the interrupt line, whatever else CIER enables.
constexpr std::uint32_t kModelledFlags = kHsirdyFlag | kPllrdyFlag;
// CCIPR
constexpr std::uint32_t kUsart1selMask = 0x3u;
constexpr std::uint32_t kAdcselPos = 30;
// CSR
constexpr std::uint32_t kRmvf = 1u << 23;
// Bits 25 to 31 of CSR, cleared together by writing RMVF.
constexpr std::uint32_t kResetFlags = 0xFE000000u;
// AHBENR
constexpr std::uint32_t kFlashen = 1u << 8;

// Fields per register: bits the chip has, bits software writes, bits whose effect is modelled.
// CSR comes out of a power-on reset (PWRRSTF and PINRSTF set). AHBENR resets with FLASHEN set:
// firmware writes FLASH_ACR without enabling the interface, which works on the chip.
constexpr RegisterLayout kRegs[] = {
    {"CR", 0x00, 0x00000500, 0x030F3F00, 0x010D3B00, 0x03003F00},
    {"ICSCR", 0x04, 0x00004000, 0x00007FFF, 0x00007F00, 0x000000FF},
    {"CFGR", 0x08, 0x00000000, 0x77007F3F, 0x77007F07, 0x00007F3F},
    {"PLLCFGR", 0x0C, 0x00001000, 0xFF3F7F73, 0xFF3F7F73, 0xFF3F7F73},
    {"CIER", 0x18, 0x00000000, 0x0000003B, 0x0000003B, kModelledFlags},
    {"CIFR", 0x1C, 0x00000000, 0x0000033B, 0x00000000, 0x0000033B},
    {"CICR", 0x20, 0x00000000, 0x0000033B, 0x0000033B, 0x0000033B},
    {"IOPRSTR", 0x24, 0x00000000, 0x0000002F, 0x0000002F, 0},
    {"AHBRSTR", 0x28, 0x00000000, 0x00001101, 0x00001101, 0},
    {"APBRSTR1", 0x2C, 0x00000000, 0xD8724003, 0xD8724003, 0},
    {"APBRSTR2", 0x30, 0x00000000, 0x0016D801, 0x0016D801, 0},
    {"IOPENR", 0x34, 0x00000000, 0x0000002F, 0x0000002F, 0x0000002F},
    {"AHBENR", 0x38, 0x00000100, 0x00001101, 0x00001101, 0x00001101},
    {"APBENR1", 0x3C, 0x00000000, 0xD8724C03, 0xD8724C03, 0xD8724C03},
    {"APBENR2", 0x40, 0x00000000, 0x0016D801, 0x0016D801, 0x0016D801},
    {"IOPSMENR", 0x44, 0x00000000, 0x0000002F, 0x0000002F, 0},
    {"AHBSMENR", 0x48, 0x00000000, 0x00001301, 0x00001301, 0},
    {"APBSMENR1", 0x4C, 0x00000000, 0xD8724C03, 0xD8724C03, 0},
    {"APBSMENR2", 0x50, 0x00000000, 0x0016D801, 0x0016D801, 0},
    {"CCIPR", 0x54, 0x00000000, 0xC07CFC03, 0xC07CFC03, 0xC03CFC03},
    {"BDCR", 0x5C, 0x00000000, 0x0301837F, 0x0301833D, 0},
    {"CSR", 0x60, 0x0C000000, 0xFE800003, 0x00800001, 0xFE800002},
};

// The width must stay below 32, or the shift that builds the mask is undefined.
std::uint32_t field(std::uint32_t reg, std::uint32_t pos, std::uint32_t width) {
    return (reg >> pos) & ((1u << width) - 1u);
}

unsigned ahb_shift(std::uint32_t hpre) {
    static constexpr unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // /2 .. /512, no /32
    // Values below 8 leave the clock undivided. For example, 11 picks entry 3, a shift of 4 (/16),
    // while 12 picks a shift of 6 (/64), which skips /32.
    return hpre < 8 ? 0 : kShift[hpre - 8];
}

unsigned apb_shift(std::uint32_t ppre) {
    // Values 0 to 3 do not divide; 4 gives a shift of 1 (/2) and 7 a shift of 4 (/16).
    return ppre < 4 ? 0 : ppre - 3;
}

}  // namespace

Rcc::Rcc(Scheduler& scheduler, Diagnostics& diag)
    : MappedDevice(RegisterMap("RCC", kBase, kSize, kRegs, diag)),
      scheduler_(scheduler),
      diag_(diag),
      pll_lock_("RCC PLL lock", [this] { pll_locked(); }) {
    // Records the reset values as already seen, so that FLASHEN, set from reset, does not count as
    // a change of the enables in the first update().
    enables_seen_[0] = regs_.value(kIopenr);
    enables_seen_[1] = regs_.value(kAhbenr);
    enables_seen_[2] = regs_.value(kApbenr1);
    enables_seen_[3] = regs_.value(kApbenr2);
    update();
}

// Maps each modelled peripheral to its enable bit. A new gate needs a case here and an entry in
// the list in update(), or its bit in gates_ stays 0.
bool Rcc::gate_from_registers(ClockGate gate) const {
    switch (gate) {
        case ClockGate::GpioA: return (regs_.value(kIopenr) & (1u << 0)) != 0;
        case ClockGate::GpioB: return (regs_.value(kIopenr) & (1u << 1)) != 0;
        case ClockGate::Dma1: return (regs_.value(kAhbenr) & (1u << 0)) != 0;
        case ClockGate::Syscfg: return (regs_.value(kApbenr2) & (1u << 0)) != 0;
        case ClockGate::Tim1: return (regs_.value(kApbenr2) & (1u << 11)) != 0;
        case ClockGate::Tim2: return (regs_.value(kApbenr1) & (1u << 0)) != 0;
        case ClockGate::Tim3: return (regs_.value(kApbenr1) & (1u << 1)) != 0;
        case ClockGate::Usart1: return (regs_.value(kApbenr2) & (1u << 14)) != 0;
        case ClockGate::Adc: return (regs_.value(kApbenr2) & (1u << 20)) != 0;
    }
    return false;
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, false);
        // An offset with no register reads as 0 after the report.
        return 0;
    }
    regs_.check_read(i);
    const std::uint32_t value = i == kCicr ? 0 : regs_.value(i);  // CICR is write-only
    return read_lanes(value, offset, size);
}

bool Rcc::read_is_stable(std::uint32_t offset) const {
    (void)offset;
    return true;  // every bit changes only on a write or at the PLL lock event
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, true);
        return;
    }
    switch (i) {
        case kCr: {
            // A byte or halfword write is first merged with the current register, so the code
            // below can treat each write as a full word and the untouched lanes keep their bits.
            const std::uint32_t merged = merge_lanes(regs_.value(kCr), offset, value, size);
            regs_.check_write(kCr, merged);
            write_cr(merged);
            break;
        }
        case kCfgr: {
            const std::uint32_t merged = merge_lanes(regs_.value(kCfgr), offset, value, size);
            regs_.check_write(kCfgr, merged);
            write_cfgr(merged);
            break;
        }
        case kPllcfgr:
            write_pllcfgr(merge_lanes(regs_.value(kPllcfgr), offset, value, size));
            break;
        case kCicr: {
            // Merged into 0 instead of a stored value, so lanes that were not written clear no
            // flags.
            const std::uint32_t clear = merge_lanes(0, offset, value, size);
            regs_.value(kCifr) &= ~clear;
            update_flags();
            break;
        }
        case kCier:
            regs_.write(kCier, offset, value, size);
            // Enabling an interrupt whose flag is already set raises the line at once, and
            // disabling it drops the line.
            update_flags();
            break;
        case kCsr: {
            const std::uint32_t merged = merge_lanes(regs_.value(kCsr), offset, value, size);
            regs_.check_write(kCsr, merged);
            std::uint32_t& csr = regs_.value(kCsr);
            csr = (csr & ~1u) | (merged & 1u);  // LSION, stored only
            // RMVF acts but is not stored, so it reads back as 0.
            if ((merged & kRmvf) != 0) csr &= ~kResetFlags;
            break;
        }
        case kAhbenr: {
            // FLASHEN can only be cleared with the flash powered down, never while the core
            // runs from it.
            regs_.write(kAhbenr, offset, value, size);
            regs_.value(kAhbenr) |= kFlashen;
            break;
        }
        case kCcipr: {
            const std::uint32_t ccipr = regs_.write(kCcipr, offset, value, size);
            if ((ccipr & kUsart1selMask) == 3) {
                regs_.report(kCcipr, kUsart1selMask, ccipr, "USART1 clock from LSE not modelled");
            }
            if ((ccipr >> kAdcselPos) == 3) {
                regs_.report(kCcipr, 3u << kAdcselPos, ccipr, "ADCSEL = 11 is reserved");
            }
            break;
        }
        default: regs_.write(i, offset, value, size); break;
    }
    // Runs after each register write, so rates, gates and listeners follow even for registers that
    // do not touch the clock tree; update() itself drops the writes that change nothing.
    update();
}

void Rcc::write_cr(std::uint32_t value) {
    std::uint32_t& cr = regs_.value(kCr);
    const std::uint32_t pllcfgr = regs_.value(kPllcfgr);
    // Judged on CR as it was before this write, since the PLLON bit is only updated further down.
    const bool pll_on_hsi = (cr & kPllon) != 0 && (pllcfgr & kPllsrcMask) == kPllsrcHsi16;

    // Storage-like bits first (HSIKERON, HSIDIV and the unmodelled HSE/CSS bits).
    constexpr std::uint32_t kPlain = 0x000D3A00;
    cr = (cr & ~kPlain) | (value & kPlain);

    // HSI16 cannot be stopped while it clocks the system, directly or through the PLL.
    const bool hsi_in_use = sws_ == Source::Hsisys || pll_on_hsi;
    const bool hsi_was_on = (cr & kHsion) != 0;
    const bool hsi_on = (value & kHsion) != 0 || hsi_in_use;
    if (hsi_on) {
        cr |= kHsion | kHsirdy;  // HSI16 start-up is taken as instantaneous
        // The flag is set only when HSI16 goes from off to on with its interrupt enabled. Writing
        // HSION again while it runs raises nothing.
        if (!hsi_was_on && (regs_.value(kCier) & kHsirdyFlag) != 0) {
            regs_.value(kCifr) |= kHsirdyFlag;
        }
    } else {
        cr &= ~(kHsion | kHsirdy);
    }

    const bool pll_was_on = (cr & kPllon) != 0;
    const bool pll_on = (value & kPllon) != 0;
    // Only a 0 to 1 step starts the PLL, so rewriting CR with PLLON still set does not restart the
    // lock time.
    if (pll_on && !pll_was_on) {
        cr |= kPllon;
        start_pll();
    } else if (!pll_on && pll_was_on) {
        if (sws_ == Source::Pllr) {
            // PLLON and PLLRDY both stay set here, so software reads back a PLL that is still
            // running.
            diag_.warning("RCC", "PLLON cleared while the PLL clocks the system: ignored");
        } else {
            cr &= ~(kPllon | kPllrdy);
            pll_ready_ = false;
            // The PLL may be stopped before it has locked; without the cancel the pending event
            // would mark a stopped PLL as ready.
            scheduler_.cancel(pll_lock_);
        }
    }
    update_flags();
    // HSI16 may just have become ready, which can complete a switch that was waiting for it.
    try_switch();
}

void Rcc::write_cfgr(std::uint32_t value) {
    std::uint32_t& cfgr = regs_.value(kCfgr);
    // SWS keeps its stored value because only try_switch() may move it. kCfgr is the register's
    // row in kRegs, not its address offset.
    cfgr = (cfgr & kSwsMask) | (value & ~kSwsMask & kRegs[kCfgr].writable);
    const std::uint32_t sw = cfgr & kSwMask;
    if (sw > static_cast<std::uint32_t>(Source::Lse)) {
        regs_.report(kCfgr, kSwMask, cfgr, "SW value is reserved");
    }
    // Switches at once if the source is ready. Otherwise SW stays as written, and later CR, CFGR
    // or PLLCFGR writes and the PLL lock try again.
    try_switch();
}

void Rcc::write_pllcfgr(std::uint32_t value) {
    std::uint32_t& pllcfgr = regs_.value(kPllcfgr);
    if ((regs_.value(kCr) & kPllon) != 0) {
        // While the PLL runs its configuration is frozen; only the output enables change,
        // and the R output cannot be disabled while it clocks the system.
        if (((value ^ pllcfgr) & ~kPllOutputEnables) != 0) {
            // Only the frozen fields are dropped; output enables in the same write still take
            // effect.
            diag_.warning("RCC",
                          "PLLCFGR written while the PLL is on: the divider, multiplier "
                          "and source fields keep their values");
        }
        std::uint32_t enables = value & kPllOutputEnables;
        // Keeps the R output on even if the write clears PLLREN, so the register agrees with the
        // clock in use.
        if (sws_ == Source::Pllr) enables |= kPllren;
        pllcfgr = (pllcfgr & ~kPllOutputEnables) | enables;
    } else {
        // With the PLL off the value is taken without range checks; those come in start_pll().
        pllcfgr = value & kRegs[kPllcfgr].writable;
    }
    try_switch();
}

std::uint64_t Rcc::pll_vco_hz() const {
    const std::uint32_t pllcfgr = regs_.value(kPllcfgr);
    // Any source but HSI16 gives 0, which then carries through to each PLL output.
    if ((pllcfgr & kPllsrcMask) != kPllsrcHsi16) return 0;
    // PLLM holds the divider minus one, while PLLN is the multiplier itself. With HSI16 at 16 MHz,
    // PLLM = 0 and PLLN = 8 give a 128 MHz VCO.
    const std::uint64_t m = field(pllcfgr, kPllmPos, 3) + 1;
    const std::uint64_t n = field(pllcfgr, kPllnPos, 7);
    // The integer division comes first, so a divider that does not go evenly, such as 3, loses a
    // fraction of a hertz before the multiplication.
    return kHsi16Hz / m * n;
}

// A PLL output: VCO / (field + 1) when the PLL is locked, the output enabled and the divider
// field not the reserved 0.
std::uint64_t Rcc::pll_output_hz(std::uint32_t enable_bit, std::uint32_t divider_pos) const {
    const std::uint32_t pllcfgr = regs_.value(kPllcfgr);
    if (!pll_ready_ || (pllcfgr & enable_bit) == 0) return 0;
    // The P divider field has five bits, Q and R have three. The position alone tells them apart,
    // so a caller must pass one of the kPll*Pos constants.
    const std::uint32_t width = divider_pos == kPllpPos ? 5 : 3;
    const std::uint32_t div = field(pllcfgr, divider_pos, width);
    // A field of 1 halves the VCO: 128 MHz becomes 64 MHz.
    return div == 0 ? 0 : pll_vco_hz() / (div + 1);
}

// Checks the configuration when the PLL is switched on, as its dividers, multiplier and source are
// frozen from then on. Without a usable source it returns before scheduling the lock, so PLLON
// reads 1 and PLLRDY stays 0. Values out of range only warn, and the PLL still locks.
void Rcc::start_pll() {
    const std::uint32_t pllcfgr = regs_.value(kPllcfgr);
    const std::uint32_t src = pllcfgr & kPllsrcMask;
    if (src == kPllsrcHse) {
        regs_.report(kPllcfgr, kPllsrcMask, pllcfgr, "PLL from HSE not modelled");
        return;
    }
    if (src != kPllsrcHsi16) {
        diag_.warning("RCC", "PLL started without an input clock (PLLSRC): it never locks");
        return;
    }
    char text[160];
    const std::uint32_t n = field(pllcfgr, kPllnPos, 7);
    const std::uint64_t vco = pll_vco_hz();
    if (n < 8 || n > 86) {
        std::snprintf(text, sizeof text, "PLLN = %u is outside 8..86", static_cast<unsigned>(n));
        diag_.warning("RCC", text);
    }
    // For instance, PLLM = 3 divides 16 MHz by 4, and PLLN = 8 then gives only 32 MHz, which
    // warns.
    if (vco < 64'000'000 || vco > 344'000'000) {
        std::snprintf(text, sizeof text, "PLL VCO at %llu Hz is outside 64..344 MHz",
                      static_cast<unsigned long long>(vco));
        diag_.warning("RCC", text);
    }
    if ((pllcfgr & kPllren) != 0) {
        const std::uint32_t r = field(pllcfgr, kPllrPos, 3);
        // Tested before the rate check because a field of 0 means no clock, not a division by 1.
        if (r == 0) {
            diag_.warning("RCC", "PLLR = 0 is reserved: the PLL R output gives no clock");
        } else if (vco / (r + 1) > kMaxSysclkHz) {
            std::snprintf(text, sizeof text, "PLLRCLK at %llu Hz is above 64 MHz",
                          static_cast<unsigned long long>(vco / (r + 1)));
            diag_.warning("RCC", text);
        }
    }
    if ((pllcfgr & kPllpen) != 0 && field(pllcfgr, kPllpPos, 5) == 0) {
        diag_.warning("RCC", "PLLP = 0 is reserved: the PLL P output gives no clock");
    }
    if ((pllcfgr & kPllqen) != 0 && field(pllcfgr, kPllqPos, 3) == 0) {
        diag_.warning("RCC", "PLLQ = 0 is reserved: the PLL Q output gives no clock");
    }
    scheduler_.schedule_in(pll_lock_, kPllLockTime);
}

void Rcc::pll_locked() {
    // Has to precede try_switch(): pll_output_hz() gives 0 until this is set, and a switch already
    // waiting for the PLL would miss its moment.
    pll_ready_ = true;
    regs_.value(kCr) |= kPllrdy;
    if ((regs_.value(kCier) & kPllrdyFlag) != 0) regs_.value(kCifr) |= kPllrdyFlag;
    update_flags();
    try_switch();
    // No register write led here, so the new rates must be worked out and announced from this
    // event.
    update();
}

bool Rcc::source_ready(Source s) {
    switch (s) {
        case Source::Hsisys: return (regs_.value(kCr) & kHsirdy) != 0;
        // Being locked is not enough; the R output must also be enabled with a divider other than
        // 0, which a nonzero rate covers.
        case Source::Pllr: return pll_output_hz(kPllren, kPllrPos) != 0;
        default:
            regs_.report(kCfgr, kSwMask, regs_.value(kCfgr),
                         "system clock from HSE, LSI or LSE not modelled");
            return false;
    }
}

void Rcc::try_switch() {
    std::uint32_t& cfgr = regs_.value(kCfgr);
    const std::uint32_t sw = cfgr & kSwMask;
    // Reserved SW values were reported by write_cfgr(), and the current source simply stays.
    if (sw > static_cast<std::uint32_t>(Source::Lse)) return;
    const auto target = static_cast<Source>(sw);
    if (target == sws_) return;
    if (!source_ready(target)) {
        // Waiting for the lock is normal and stays silent. Only a locked PLL whose R output gives
        // no clock warns, and only the first time.
        if (target == Source::Pllr && pll_ready_ && !warned_unready_source_) {
            warned_unready_source_ = true;
            diag_.warning("RCC",
                          "SW selects PLLRCLK, but PLLREN is 0 or PLLR is reserved: "
                          "the switch waits");
        }
        return;
    }
    sws_ = target;
    // The rate is captured at the moment of the switch, and update() uses this copy for as long as
    // the PLL clocks the system.
    pllr_in_use_hz_ = target == Source::Pllr ? pll_output_hz(kPllren, kPllrPos) : 0;
    // Software that polls SWS sees the new source only from here on, once the switch has happened.
    cfgr = (cfgr & ~kSwsMask) | (sw << kSwsPos);
}

void Rcc::update_flags() {
    // The line is a level, not a pulse: it stays up until the flag is cleared through CICR or its
    // enable is removed.
    irq_.set((regs_.value(kCifr) & regs_.value(kCier) & kModelledFlags) != 0);
}

// Recomputes everything derived from the registers, from scratch each time, so callers need not
// say what they changed. A stopped or unmodelled source comes out as a rate of 0.
void Rcc::update() {
    const std::uint32_t cr = regs_.value(kCr);
    const std::uint32_t cfgr = regs_.value(kCfgr);
    const std::uint32_t ccipr = regs_.value(kCcipr);
    const std::uint64_t hsi16 = (cr & kHsirdy) != 0 ? kHsi16Hz : 0;

    std::uint64_t sysclk = 0;
    if (sws_ == Source::Hsisys) {
        // HSIDIV is a power of two: 3 turns 16 MHz into 2 MHz.
        sysclk = hsi16 >> field(cr, kHsidivPos, 3);
    } else if (sws_ == Source::Pllr) {
        sysclk = pllr_in_use_hz_;
    }
    const std::uint32_t ppre = field(cfgr, kPprePos, 3);
    const std::uint64_t hclk = sysclk >> ahb_shift(field(cfgr, kHprePos, 4));
    const std::uint64_t pclk = hclk >> apb_shift(ppre);
    // Timers run at twice the bus clock as soon as the bus is divided. With hclk at 64 MHz and a
    // divider of 4, pclk is 16 MHz and the timers get 32 MHz.
    const std::uint64_t timpclk = apb_shift(ppre) == 0 ? pclk : 2 * pclk;

    std::uint64_t usart1 = 0;
    switch (ccipr & kUsart1selMask) {
        case 0: usart1 = pclk; break;
        case 1: usart1 = sysclk; break;
        case 2: usart1 = hsi16; break;
        default: break;  // LSE, not modelled
    }
    std::uint64_t adc = 0;
    switch (ccipr >> kAdcselPos) {
        case 0: adc = sysclk; break;
        // The P output is independent of the system clock, so the ADC can run from the PLL while
        // the core runs from HSI16.
        case 1: adc = pll_output_hz(kPllpen, kPllpPos); break;
        case 2: adc = hsi16; break;
        default: break;  // reserved
    }

    const std::array<std::uint64_t, 6> rates = {sysclk, hclk, pclk, timpclk, usart1, adc};
    const std::uint32_t enables[4] = {regs_.value(kIopenr), regs_.value(kAhbenr),
                                      regs_.value(kApbenr1), regs_.value(kApbenr2)};
    bool changed = rates != rates_;
    for (int k = 0; k < 4; ++k) {
        // Whole registers are compared, so enabling a peripheral without a ClockGate also counts
        // as a change. The loop does not stop at the first difference because each copy has to be
        // refreshed.
        changed = changed || enables[k] != enables_seen_[k];
        enables_seen_[k] = enables[k];
    }
    rates_ = rates;
    // Rebuilt from zero so that a gate whose enable bit was cleared drops out.
    gates_ = 0;
    for (const ClockGate g :
         {ClockGate::GpioA, ClockGate::GpioB, ClockGate::Dma1, ClockGate::Syscfg, ClockGate::Tim1,
          ClockGate::Tim2, ClockGate::Tim3, ClockGate::Usart1, ClockGate::Adc}) {
        if (gate_from_registers(g)) gates_ |= 1u << static_cast<unsigned>(g);
    }

    const bool over = sysclk > kMaxSysclkHz;
    // Warns once on crossing above the limit and again only after the clock has been back within
    // it.
    if (over && !over_rating_) {
        char text[96];
        std::snprintf(text, sizeof text, "system clock at %llu Hz is above the 64 MHz rating",
                      static_cast<unsigned long long>(sysclk));
        diag_.warning("RCC", text);
    }
    over_rating_ = over;

    // Comes last so that listeners asking for rates or gates find the new values already stored.
    if (changed) notify_change();
}

}  // namespace sim
