#pragma once
// The flash memory interface registers (FLASH_ACR and the programming, option and protection
// registers). What the model gives effect to is ACR.LATENCY: the number of wait states the core
// pays on flash reads, passed on to the CPU whenever it changes, and checked against HCLK
// (0 wait states up to 24 MHz, 1 up to 48 MHz, 2 up to 64 MHz). PRFTEN, ICEN and ICRST go to
// the core's fetch model after every write of ACR. Programming, erasing, option bytes and
// protection are not modelled: the registers read their reset values and writes to them are
// reported.
#include <cstdint>
#include <functional>

#include "base/clock_tree.h"
#include "base/device.h"
#include "soc/register_map.h"

namespace sim {

class FlashInterface : public MappedDevice {
public:
    static constexpr std::uint32_t kBase = 0x40022000;
    static constexpr std::uint32_t kSize = 0x400;

    FlashInterface(const ClockTree& clocks, Diagnostics& diag);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override {
        (void)offset;
        return true;
    }

    unsigned latency() const { return regs_.value(kAcr) & 0x7u; }
    bool prefetch_enabled() const { return (regs_.value(kAcr) & (1u << 8)) != 0; }
    bool icache_enabled() const { return (regs_.value(kAcr) & (1u << 9)) != 0; }
    bool icache_reset() const { return (regs_.value(kAcr) & (1u << 11)) != 0; }

    // Called with the new number of wait states after every change of LATENCY.
    void on_latency_change(std::function<void(unsigned)> fn) { latency_listener_ = std::move(fn); }
    // Called after every write to ACR, for the core's fetch model (PRFTEN, ICEN, ICRST).
    void on_acr_write(std::function<void()> fn) { acr_listener_ = std::move(fn); }

    // The highest HCLK that `wait_states` allow.
    static std::uint64_t max_hclk_hz(unsigned wait_states);

private:
    enum Reg : int {
        kAcr,
        kKeyr,
        kOptkeyr,
        kSr,
        kCr,
        kEccr,
        kOptr,
        kPcrop1asr,
        kPcrop1aer,
        kWrp1ar,
        kWrp1br,
        kPcrop1bsr,
        kPcrop1ber,
        kSecr
    };

    void check_rating();

    const ClockTree& clocks_;
    Diagnostics& diag_;
    std::function<void(unsigned)> latency_listener_;
    std::function<void()> acr_listener_;
    bool too_slow_ = false;
};

}  // namespace sim
