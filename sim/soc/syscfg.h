#pragma once
// The system configuration controller. Its effect in the model is the pin remap of CFGR1:
// PA11_RMP makes the PA11 pad carry port pin PA9, PA12_RMP makes the PA12 pad carry PA10.
// MEM_MODE reads the boot from main flash; the other CFGR1 and CFGR2 bits are storage, reported
// in strict mode when changed, and the interrupt line status registers (ITLINEx) are not
// modelled (reading them is reported).
#include <cstdint>
#include <functional>

#include "base/device.h"
#include "soc/register_map.h"

namespace sim {

class Syscfg : public MappedDevice {
public:
    static constexpr std::uint32_t kBase = 0x40010000;
    static constexpr std::uint32_t kSize = 0x400;

    explicit Syscfg(Diagnostics& diag);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override {
        (void)offset;
        return true;
    }

    bool pa11_remapped() const { return (regs_.value(0) & kPa11Rmp) != 0; }
    bool pa12_remapped() const { return (regs_.value(0) & kPa12Rmp) != 0; }

    // Called after every change of PA11_RMP or PA12_RMP.
    void on_remap_change(std::function<void()> fn) { remap_listener_ = std::move(fn); }

    static constexpr std::uint32_t kPa11Rmp = 1u << 3;
    static constexpr std::uint32_t kPa12Rmp = 1u << 4;

private:
    std::function<void()> remap_listener_;
};

}  // namespace sim
