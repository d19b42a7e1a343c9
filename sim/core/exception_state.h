#pragma once
// Pending, active and enabled state of every exception, and their priorities, as the NVIC and
// the SCB hold them. Numbers are exception numbers: 1 Reset, 2 NMI, 3 HardFault, 11 SVCall,
// 14 PendSV, 15 SysTick, 16 + n for external interrupt n (0..31).
#include <array>
#include <bit>
#include <cstdint>

namespace sim::core {

inline constexpr int kExcReset = 1;
inline constexpr int kExcNmi = 2;
inline constexpr int kExcHardFault = 3;
inline constexpr int kExcSvc = 11;
inline constexpr int kExcPendSv = 14;
inline constexpr int kExcSysTick = 15;
inline constexpr int kExcIrq0 = 16;
inline constexpr int kIrqCount = 32;
inline constexpr int kExcCount = kExcIrq0 + kIrqCount;

// Thread mode with nothing active runs below every exception.
inline constexpr int kThreadPriority = 256;

struct ExceptionState {
    std::uint64_t pending = 0;  // bit n: exception n pending
    std::uint64_t active = 0;   // bit n: exception n active (its handler started, not returned)
    std::uint32_t irq_enabled = 0;
    std::uint32_t irq_level = 0;  // lines as the peripherals drive them
    // Priority by exception number: -3/-2/-1 fixed, otherwise 0, 64, 128 or 192 (two bits).
    std::array<int, kExcCount> priority{};

    ExceptionState() { reset(); }

    void reset() {
        pending = active = 0;
        irq_enabled = irq_level = 0;
        priority.fill(0);
        priority[kExcReset] = -3;
        priority[kExcNmi] = -2;
        priority[kExcHardFault] = -1;
    }

    static constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

    // Exceptions that may be taken: system exceptions always, interrupts only when enabled.
    std::uint64_t takeable() const { return takeable_of(pending); }
    // The same for a pending set not stored yet.
    std::uint64_t takeable_of(std::uint64_t pending_set) const {
        return pending_set & ((std::uint64_t{irq_enabled} << kExcIrq0) | 0xFFFFu);
    }
    // An interrupt whose level line is still asserted (pending again once it returns).
    bool line_asserted(int n) const {
        return n >= kExcIrq0 && ((irq_level >> (n - kExcIrq0)) & 1u) != 0;
    }

    // The pending exception that wins arbitration: lowest priority value, then lowest number.
    // Returns 0 when none is pending.
    int best_pending() const {
        std::uint64_t p = takeable();
        if (p == 0) return 0;
        int best = std::countr_zero(p);
        p &= p - 1;
        if (p == 0) return best;  // the usual case: one alone, nothing to compare
        int best_priority = priority[best];
        while (p != 0) {
            const int n = std::countr_zero(p);
            p &= p - 1;
            if (priority[n] < best_priority) {
                best = n;
                best_priority = priority[n];
            }
        }
        return best;
    }

    // The priority the core runs at: that of the most urgent active exception, raised to 0 by
    // PRIMASK.
    int execution_priority(bool primask) const {
        std::uint64_t a = active;
        int p = kThreadPriority;
        if (a != 0 && (a & (a - 1)) == 0) {
            p = priority[std::countr_zero(a)];  // one handler running, the usual case
            a = 0;
        }
        while (a != 0) {
            const int n = std::countr_zero(a);
            a &= a - 1;
            if (priority[n] < p) p = priority[n];
        }
        if (primask && p > 0) p = 0;
        return p;
    }

    void set_pending(int n) { pending |= bit(n); }
    void clear_pending(int n) { pending &= ~bit(n); }
    bool is_pending(int n) const { return (pending & bit(n)) != 0; }
    bool is_active(int n) const { return (active & bit(n)) != 0; }
};

}  // namespace sim::core
