#pragma once
// Enabling interrupt lines and setting their priorities in the Cortex-M0+ NVIC.
#include <cstdint>

#include "platform/irq.h"
#include "platform/peripherals.h"

namespace platform {
// The byte lane of `irq`'s priority within its priority word, and the stored priority value:
// only the top __NVIC_PRIO_BITS bits of each byte exist, so priority p is stored as p << 6.
constexpr std::uint32_t priority_shift(int irq) {
    return (static_cast<std::uint32_t>(irq) & 3U) * 8U;
}
constexpr std::uint32_t priority_byte(std::uint32_t priority) {
    return (priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU;
}
// Replaces one byte lane of a priority word. ARMv6-M allows only whole-word accesses to the
// priority registers, so this is a read of the word and one write of the whole word.
inline void set_priority_lane(Register& word, int irq, std::uint32_t priority) {
    const std::uint32_t shift = priority_shift(irq);
    word = (word & ~(0xFFU << shift)) | (priority_byte(priority) << shift);
}
}  // namespace platform

// Device interrupts only (irq >= 0): the NVIC has no enable bit for the core's exceptions.
inline void NVIC_EnableIRQ(IRQn_Type irq) {
    if (irq >= 0) {
        NVIC->ISER = 1U << (static_cast<std::uint32_t>(irq) & 31U);
    }
}

inline void NVIC_DisableIRQ(IRQn_Type irq) {
    if (irq >= 0) {
        NVIC->ICER = 1U << (static_cast<std::uint32_t>(irq) & 31U);
    }
}

// Priority 0 is the most urgent, 3 the least. Device interrupts use the NVIC's IPR words;
// SVCall, PendSV and SysTick use the SCB's SHPR2/SHPR3 (exception number / 4 - 2); NMI and
// HardFault have fixed priorities and are left alone.
inline void NVIC_SetPriority(IRQn_Type irq, std::uint32_t priority) {
    if (irq >= 0) {
        platform::set_priority_lane(NVIC->IPR[static_cast<std::uint32_t>(irq) >> 2], irq, priority);
    } else if (irq >= SVCall_IRQn) {
        const int exception = static_cast<int>(irq) + 16;
        platform::set_priority_lane(SCB->SHPR[(exception >> 2) - 2], exception, priority);
    }
}
