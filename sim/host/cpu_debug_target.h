#pragma once
// The GDB stub's view of the simulated core: registers through the Cpu's debug interface,
// memory through the bus as a debug probe sees it.
//
// Memory as a probe sees it: flash, SRAM and the device windows are readable; a device whose
// clock is off reads 0 (as on the chip) without the strict-mode report a firmware access would
// give; reading a device register has the side effects a firmware read has (a probe reading
// USART1->RDR clears RXNE on the chip too). Writes into flash store directly, as a probe's
// flash programming would, and drop the decoded instructions.
#include <functional>
#include <set>

#include "host/debug_target.h"

namespace sim {
class Bus;
class Cpu;
}  // namespace sim

namespace sim::host {

class CpuDebugTarget final : public DebugTarget {
public:
    CpuDebugTarget(Cpu& cpu, Bus& bus) : cpu_(cpu), bus_(bus) {}

    std::uint32_t read_register(int n) override;
    void write_register(int n, std::uint32_t value) override;
    bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t count) override;
    bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t count) override;
    void insert_breakpoint(std::uint32_t addr) override;
    void remove_breakpoint(std::uint32_t addr) override;
    StopReason step() override;
    void set_watchpoints(const std::vector<Watch>& watches) override;
    std::uint32_t watch_hit() const override;
    bool system_reset() override;

    // What a system reset does (the chip's); without one the target cannot reset.
    void on_system_reset(std::function<void()> fn) { reset_ = std::move(fn); }

private:
    // The size of the access to make at `addr` with `left` bytes to go (devices get aligned
    // word and half-word accesses, as their registers expect).
    static unsigned access_size(std::uint32_t addr, std::size_t left);
    bool readable(std::uint32_t addr) const;

    Cpu& cpu_;
    Bus& bus_;
    std::set<std::uint32_t> breakpoints_;
    std::function<void()> reset_;
    bool idle_skipping_ = true;  // the run's setting, while watchpoints turn skipping off
    bool watching_ = false;
};

}  // namespace sim::host
