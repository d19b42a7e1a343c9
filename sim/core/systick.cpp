/*
 * Models the SysTick counter without stepping it. The state is a reference point, the cycle at
 * which the counter held a known value, and current() works out CVR from the cycles passed since.
 * Writes to CSR and CVR move that reference point, then reschedule() places one event at the next
 * arrival at zero; wrap() handles the event and queues the following one.
 */
#include "core/systick.h"

#include "core/cpu.h"
#include "core/exception_state.h"

namespace sim::core {

namespace {
constexpr std::uint32_t kCsr = 0x0, kRvr = 0x4, kCvr = 0x8, kCalib = 0xC;
constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2;
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kMask24 = 0x00FF'FFFFu;
// TENMS is not known for this part; SKEW says so, NOREF = 0: the HCLK/8 reference exists.
constexpr std::uint32_t kCalibValue = 1u << 30;
}  // namespace

SysTick::SysTick(Cpu& cpu) : cpu_(cpu), wrap_event_("SysTick wrap", [this] { wrap(); }) {}

void SysTick::reset() {
    cpu_.scheduler().cancel(wrap_event_);
    csr_ = 0;
    countflag_ = false;
    reload_ = 0;
    start_cycle_ = 0;
    start_value_ = 0;
    stopped_value_ = 0;
}

// Counter clocks between the load and now: HCLK, or HCLK/8 on whole multiples of 8 cycles.
std::uint64_t SysTick::ticks_now() const {
    const std::uint64_t div = (csr_ & kClkSource) ? 1 : 8;
    // Each cycle count is divided before subtracting, so ticks fall on multiples of 8 whatever the
    // start: from cycle 13 to 17 is 2 - 1 = 1 tick, though only 4 cycles passed.
    return cpu_.cycles() / div - start_cycle_ / div;
}

std::uint32_t SysTick::current() const {
    if ((csr_ & kEnable) == 0) return stopped_value_;
    std::uint64_t k = ticks_now();
    std::uint64_t v = start_value_;
    if (k <= v) return static_cast<std::uint32_t>(v - k);
    k -= v;  // the counter reached 0 at tick v; each later tick reloads or counts
    if (reload_ == 0) return 0;
    // A full period is reload_ + 1 ticks, as zero lasts a tick too. With start 3 and reload 4,
    // tick 4 gives 4 - 0 % 5 = 4 and tick 8 gives 4 - 4 % 5 = 0.
    return static_cast<std::uint32_t>(reload_ - ((k - 1) % (std::uint64_t{reload_} + 1)));
}

void SysTick::reschedule() {
    Scheduler& s = cpu_.scheduler();
    if ((csr_ & kEnable) == 0) {
        s.cancel(wrap_event_);
        return;
    }
    const std::uint64_t div = (csr_ & kClkSource) ? 1 : 8;
    // Next tick at which the counter goes from 1 to 0.
    const std::uint64_t k = ticks_now();
    std::uint64_t wrap_tick;
    if (start_value_ > 0 && k < start_value_) {
        wrap_tick = start_value_;
    } else {
        // With a reload of 0 the counter stays at zero once there, so no further wrap is due.
        if (reload_ == 0) {
            s.cancel(wrap_event_);
            return;
        }
        const std::uint64_t period = std::uint64_t{reload_} + 1;
        const std::uint64_t since = k - start_value_;  // ticks since the last zero
        // The + 1 picks a zero strictly after now: with start 3, reload 4 and k = 3, the next is
        // tick 3 + 5 = 8.
        wrap_tick = start_value_ + (since / period + 1) * period;
    }
    const std::uint64_t cycle = (start_cycle_ / div + wrap_tick) * div;
    s.schedule(wrap_event_, cpu_.time_at(cycle));
}

void SysTick::wrap() {
    countflag_ = true;
    if (csr_ & kTickInt) {
        cpu_.exceptions().set_pending(kExcSysTick);
        cpu_.exception_state_changed();
    }
    // The next wrap: computed from the counter clocks, past the one that just happened.
    Scheduler& s = cpu_.scheduler();
    if (reload_ == 0) return;
    const std::uint64_t div = (csr_ & kClkSource) ? 1 : 8;
    const std::uint64_t now_cycle = cpu_.cycle_at_or_after(s.now());
    const std::uint64_t k = now_cycle / div - start_cycle_ / div;
    const std::uint64_t period = std::uint64_t{reload_} + 1;
    // The guard keeps the unsigned subtraction from going below zero.
    const std::uint64_t since = k >= start_value_ ? k - start_value_ : 0;
    const std::uint64_t wrap_tick = start_value_ + (since / period + 1) * period;
    s.schedule(wrap_event_, cpu_.time_at((start_cycle_ / div + wrap_tick) * div));
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
    std::uint32_t value = 0;
    switch (offset & ~3u) {
        case kCsr:
            value = csr_ | (countflag_ ? kCountFlag : 0u);
            // Reading CSR consumes the flag, so a second read shows it clear until the next wrap.
            countflag_ = false;
            break;
        case kRvr: value = reload_; break;
        case kCvr: value = current(); break;
        case kCalib: value = kCalibValue; break;
        default: break;
    }
    return read_lanes(value, offset, size);
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t v = merge_lanes(0, offset, value, size);
    switch (offset & ~3u) {
        case kCsr: {
            // This has to come before csr_ changes, because current() depends on the old enable
            // and clock source bits.
            const std::uint32_t was = current();
            csr_ = v & (kEnable | kTickInt | kClkSource);
            start_cycle_ = cpu_.cycles();
            start_value_ = was;
            stopped_value_ = was;
            break;
        }
        case kRvr: reload_ = v & kMask24; break;
        case kCvr:
            // The written value is ignored: any write zeroes the counter and clears the flag,
            // without making the exception pending.
            countflag_ = false;
            start_cycle_ = cpu_.cycles();
            start_value_ = 0;
            stopped_value_ = 0;
            break;
        default: return;
    }
    reschedule();
}

bool SysTick::read_is_stable(std::uint32_t offset) const {
    switch (offset & ~3u) {
        case kCsr: return !countflag_;
        // A running counter changes with the cycle count alone, with no event to announce it.
        case kCvr: return (csr_ & kEnable) == 0;
        default: return true;
    }
}

}  // namespace sim::core
