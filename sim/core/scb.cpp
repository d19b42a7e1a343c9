/*
 * Serves loads and stores on the system control block, mostly as a view of state held elsewhere.
 * Reads assemble ICSR, VTOR and the priority registers from the Cpu and its ExceptionState, and
 * writes take them apart again; only the SCR bits are kept here. Both directions pick the register
 * by word-aligned offset. Writes that touch pending bits, priorities or the vector table end in
 * exception_state_changed, while the others return before it.
 */
#include "core/scb.h"

#include "base/diagnostics.h"
#include "core/cpu.h"
#include "core/exception_state.h"

namespace sim::core {

namespace {
constexpr std::uint32_t kCpuidOff = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10,
                        kCcrOff = 0x14, kShpr2 = 0x1C, kShpr3 = 0x20;
constexpr std::uint32_t kScrMask = (1u << 1) | (1u << 2) | (1u << 4);
}  // namespace

void Scb::report(std::uint32_t offset, const char* what) {
    Diagnostics* d = cpu_.diagnostics();
    if (d != nullptr) d->unimplemented(name(), offset, what);
}

std::uint32_t Scb::read(std::uint32_t offset, unsigned size) {
    if (size != 4) report(offset, "sub-word access (SCB registers are word-only on ARMv6-M)");
    ExceptionState& exc = cpu_.exceptions();
    std::uint32_t value = 0;
    switch (offset & ~3u) {
        case kCpuidOff: value = kCpuid; break;
        case kIcsr: {
            value = static_cast<std::uint32_t>(cpu_.ipsr()) & 0x3Fu;
            value |= static_cast<std::uint32_t>(exc.best_pending()) << 12;
            // The shift drops the system exceptions, so bit 22 reports external interrupts alone.
            if ((exc.pending >> kExcIrq0) != 0) value |= 1u << 22;
            if (exc.is_pending(kExcSysTick)) value |= 1u << 26;
            if (exc.is_pending(kExcPendSv)) value |= 1u << 28;
            if (exc.is_pending(kExcNmi)) value |= 1u << 31;
            break;
        }
        case kVtor: value = cpu_.vtor(); break;
        case kAircr: value = 0xFA05'0000u; break;
        case kScr: value = scr_; break;
        case kCcrOff: value = kCcr; break;
        case kShpr2: value = static_cast<std::uint32_t>(exc.priority[kExcSvc]) << 24; break;
        case kShpr3:
            value = (static_cast<std::uint32_t>(exc.priority[kExcSysTick]) << 24) |
                    (static_cast<std::uint32_t>(exc.priority[kExcPendSv]) << 16);
            break;
        default: report(offset, "SCB register not modelled (reads 0)"); break;
    }
    return read_lanes(value, offset, size);
}

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (size != 4) report(offset, "sub-word access (SCB registers are word-only on ARMv6-M)");
    ExceptionState& exc = cpu_.exceptions();
    const std::uint32_t v = merge_lanes(0, offset, value, size);
    switch (offset & ~3u) {
        case kCpuidOff:
        case kCcrOff: return;  // read-only
        case kIcsr:
            // Sets come before clears, so a write with both bit 28 and bit 27 leaves PendSV not
            // pending. Zero bits change nothing.
            if (v & (1u << 31)) exc.set_pending(kExcNmi);
            if (v & (1u << 28)) exc.set_pending(kExcPendSv);
            if (v & (1u << 27)) exc.clear_pending(kExcPendSv);
            if (v & (1u << 26)) exc.set_pending(kExcSysTick);
            if (v & (1u << 25)) exc.clear_pending(kExcSysTick);
            break;
        case kVtor: cpu_.set_vtor(v); break;
        case kAircr:
            // The key reads back as 0xFA05 but has to be written as 0x05FA, so storing a value
            // just read has no effect.
            if ((v >> 16) != 0x05FAu) return;  // wrong key: ignored
            if (v & (1u << 2)) cpu_.request_system_reset();
            return;
        case kScr:
            // Bit 2 is kept only to read back; bits 1 and 4 also go to the core.
            scr_ = v & kScrMask;
            cpu_.set_sleep_on_exit((scr_ & (1u << 1)) != 0);
            cpu_.set_sev_on_pend((scr_ & (1u << 4)) != 0);
            return;
        case kShpr2: exc.priority[kExcSvc] = static_cast<int>((v >> 24) & 0xC0u); break;
        case kShpr3:
            // Only the top two bits of each priority byte are kept: writing 0xFF80'0000 gives
            // SysTick 0xC0 and PendSV 0x80.
            exc.priority[kExcSysTick] = static_cast<int>((v >> 24) & 0xC0u);
            exc.priority[kExcPendSv] = static_cast<int>((v >> 16) & 0xC0u);
            break;
        default: report(offset, "SCB register not modelled (write ignored)"); return;
    }
    cpu_.exception_state_changed();
}

}  // namespace sim::core
