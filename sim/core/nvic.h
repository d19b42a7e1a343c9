#pragma once
// The NVIC at 0xE000_E100: enable, pending and priority state of the 32 external interrupts,
// and the controller the peripherals' interrupt lines end at.
//
// Lines are levels. A rising line makes its interrupt pending; handler entry clears pending;
// at handler return a line that is still asserted makes it pending again. Clearing pending
// (ICPR) on a line that is still asserted has no effect unless the interrupt is active.
#include <cstdint>
#include <string_view>

#include "base/device.h"
#include "base/irq.h"

namespace sim {
class Cpu;
class Diagnostics;
}  // namespace sim

namespace sim::core {

struct ExceptionState;

// The controller base first: the peripherals' lines call it without a this-adjusting thunk.
class Nvic final : public IrqController, public Device {
public:
    static constexpr std::uint32_t kBase = 0xE000'E100u;
    static constexpr std::uint32_t kSize = 0x400u;

    explicit Nvic(Cpu& cpu);

    std::string_view name() const override { return "NVIC"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t) const override { return true; }

    void set_irq_level(int irq, bool asserted) override;

private:
    void report(std::uint32_t offset, const char* what);

    Cpu& cpu_;
    ExceptionState& exc_;
};

}  // namespace sim::core
