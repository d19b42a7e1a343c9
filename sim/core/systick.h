#pragma once
// SysTick at 0xE000_E010: a 24-bit down-counter clocked by HCLK (CLKSOURCE = 1) or HCLK/8.
// The counter is derived from the core's cycle count, so it follows clock changes exactly; an
// event at each wrap sets COUNTFLAG and, with TICKINT, makes the SysTick exception pending.
#include <cstdint>
#include <string_view>

#include "base/device.h"
#include "base/scheduler.h"

namespace sim {
class Cpu;
}

namespace sim::core {

class SysTick final : public Device {
public:
    static constexpr std::uint32_t kBase = 0xE000'E010u;
    static constexpr std::uint32_t kSize = 0x10u;

    explicit SysTick(Cpu& cpu);

    std::string_view name() const override { return "SysTick"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

    void reset();
    // The core clock changed: the wrap event moves with it.
    void clock_changed() { reschedule(); }

private:
    std::uint64_t ticks_now() const;  // counter clocks since the counter was loaded
    std::uint32_t current() const;
    void reschedule();
    void wrap();

    Cpu& cpu_;
    Event wrap_event_;
    std::uint32_t csr_ = 0;  // ENABLE, TICKINT, CLKSOURCE (COUNTFLAG kept apart)
    bool countflag_ = false;
    std::uint32_t reload_ = 0;
    // While enabled: the cycle at which the counter held `start_value_`.
    std::uint64_t start_cycle_ = 0;
    std::uint32_t start_value_ = 0;
    std::uint32_t stopped_value_ = 0;  // CVR while disabled
};

}  // namespace sim::core
