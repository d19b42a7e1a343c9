#include "core/nvic.h"

#include <cstdio>

#include "base/diagnostics.h"
#include "core/cpu.h"
#include "core/exception_state.h"

namespace sim::core {

namespace {
constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180;
constexpr std::uint32_t kIpr = 0x300, kIprEnd = 0x320;
}  // namespace

Nvic::Nvic(Cpu& cpu) : cpu_(cpu), exc_(cpu.exceptions()) {}

void Nvic::report(std::uint32_t offset, const char* what) {
    Diagnostics* d = cpu_.diagnostics();
    if (d != nullptr) d->unimplemented(name(), offset, what);
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
    if (size != 4) report(offset, "sub-word access (NVIC registers are word-only on ARMv6-M)");
    const std::uint32_t word = offset & ~3u;
    std::uint32_t value = 0;
    if (word == kIser || word == kIcer) {
        value = exc_.irq_enabled;
    } else if (word == kIspr || word == kIcpr) {
        value = static_cast<std::uint32_t>(exc_.pending >> kExcIrq0);
    } else if (word >= kIpr && word < kIprEnd) {
        const int first = static_cast<int>(word - kIpr);
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(exc_.priority[kExcIrq0 + first + i]) << (8 * i);
        }
    } else {
        report(offset, "reserved NVIC register (reads 0)");
    }
    return read_lanes(value, offset, size);
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (size != 4) report(offset, "sub-word access (NVIC registers are word-only on ARMv6-M)");
    const std::uint32_t word = offset & ~3u;
    const std::uint32_t v = merge_lanes(0, offset, value, size);
    const std::uint64_t was_pending = exc_.pending;
    if (word == kIser) {
        exc_.irq_enabled |= v;
    } else if (word == kIcer) {
        exc_.irq_enabled &= ~v;
    } else if (word == kIspr) {
        exc_.pending |= std::uint64_t{v} << kExcIrq0;
    } else if (word == kIcpr) {
        // A line still asserted keeps its interrupt pending, unless the handler is running
        // (then the level is sampled again when it returns).
        const auto active = static_cast<std::uint32_t>(exc_.active >> kExcIrq0);
        const std::uint32_t clear = v & ~(exc_.irq_level & ~active);
        exc_.pending &= ~(std::uint64_t{clear} << kExcIrq0);
    } else if (word >= kIpr && word < kIprEnd) {
        const int first = static_cast<int>(word - kIpr);
        for (int i = 0; i < 4; ++i) {
            if (size != 4 && ((offset & 3u) > static_cast<unsigned>(i) ||
                              (offset & 3u) + size <= static_cast<unsigned>(i))) {
                continue;  // lanes outside a sub-word write keep their value
            }
            exc_.priority[kExcIrq0 + first + i] = static_cast<int>((v >> (8 * i)) & 0xC0u);
        }
    } else {
        report(offset, "reserved NVIC register (write ignored)");
        return;
    }
    if (cpu_.sev_on_pend() && (exc_.pending & ~was_pending) != 0) cpu_.signal_event();
    cpu_.exception_state_changed();
}

void Nvic::set_irq_level(int irq, bool asserted) {
    if (static_cast<unsigned>(irq) >= static_cast<unsigned>(kIrqCount)) return;
    const std::uint32_t bit = 1u << irq;
    if (!asserted) {
        // Pending stays latched, so nothing can preempt that could not before: the core need
        // not look again (a capture register read lowers the line in the middle of a block).
        exc_.irq_level &= ~bit;
        return;
    }
    if ((exc_.irq_level & bit) != 0) return;
    exc_.irq_level |= bit;
    const int n = kExcIrq0 + irq;
    const bool newly = !exc_.is_pending(n);
    exc_.set_pending(n);
    if (newly && cpu_.sev_on_pend()) cpu_.signal_event();
    // An interrupt that preempts by itself settles it without arbitration: whichever pending
    // exception wins, its priority is at least as urgent.
    if ((exc_.irq_enabled & bit) != 0 &&
        exc_.priority[n] < exc_.execution_priority(cpu_.primask())) {
        cpu_.exception_can_preempt();
    } else {
        cpu_.exception_state_changed();
    }
}

}  // namespace sim::core
