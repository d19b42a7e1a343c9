#pragma once
// The system control block at 0xE000_ED00: CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR2, SHPR3.
#include <cstdint>
#include <string_view>

#include "base/device.h"

namespace sim {
class Cpu;
}

namespace sim::core {

class Scb final : public Device {
public:
    static constexpr std::uint32_t kBase = 0xE000'ED00u;
    static constexpr std::uint32_t kSize = 0x100u;
    static constexpr std::uint32_t kCpuid = 0x410C'C601u;  // Cortex-M0+ r0p1
    static constexpr std::uint32_t kCcr = 0x0000'0208u;    // STKALIGN, UNALIGN_TRP

    explicit Scb(Cpu& cpu) : cpu_(cpu) {}

    std::string_view name() const override { return "SCB"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t) const override { return true; }

    void reset() { scr_ = 0; }

private:
    void report(std::uint32_t offset, const char* what);

    Cpu& cpu_;
    std::uint32_t scr_ = 0;
};

}  // namespace sim::core
