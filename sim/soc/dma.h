#pragma once
// DMA1: five channels that move items between a peripheral register and memory (or memory to
// memory) on request, with a count that decrements per item, circular reload, half/complete/
// error flags and three interrupt lines. Requests come only from the DMAMUX (channel k of the
// DMAMUX drives channel k+1 here); each request is a level that the peripheral drops when the
// DMA acknowledges the item it served.
//
// Timing: a request is served kServiceCycles AHB clocks after the DMA sees it (or after the
// previous transfer, when several are pending); the read and the write of an item happen at
// that instant, through the MemoryPort (the bus), so a read of a peripheral register has the
// side effects a CPU read would have. The DMA's bus cycles do not delay the core.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "soc/dma_memory_port.h"
#include "soc/register_map.h"

namespace sim {

namespace dma_reg {
inline constexpr std::uint32_t kIsr = 0x00;
inline constexpr std::uint32_t kIfcr = 0x04;
// Channel n (1..5): CCR at ccr(n), then CNDTR, CPAR, CMAR every 4 bytes.
constexpr std::uint32_t ccr(int n) {
    return 0x08 + 0x14 * static_cast<std::uint32_t>(n - 1);
}
constexpr std::uint32_t cndtr(int n) {
    return ccr(n) + 0x4;
}
constexpr std::uint32_t cpar(int n) {
    return ccr(n) + 0x8;
}
constexpr std::uint32_t cmar(int n) {
    return ccr(n) + 0xC;
}

// ISR / IFCR: four bits per channel, at 4 * (n - 1).
inline constexpr std::uint32_t kGif = 1u << 0;
inline constexpr std::uint32_t kTcif = 1u << 1;
inline constexpr std::uint32_t kHtif = 1u << 2;
inline constexpr std::uint32_t kTeif = 1u << 3;
constexpr std::uint32_t flag(int n, std::uint32_t bit) {
    return bit << (4 * (n - 1));
}

// CCR
inline constexpr std::uint32_t kEn = 1u << 0;
inline constexpr std::uint32_t kTcie = 1u << 1;
inline constexpr std::uint32_t kHtie = 1u << 2;
inline constexpr std::uint32_t kTeie = 1u << 3;
inline constexpr std::uint32_t kDir = 1u << 4;  // 1: memory -> peripheral
inline constexpr std::uint32_t kCirc = 1u << 5;
inline constexpr std::uint32_t kPinc = 1u << 6;
inline constexpr std::uint32_t kMinc = 1u << 7;
inline constexpr unsigned kPsizePos = 8;   // 2 bits: 8, 16, 32 bits, reserved
inline constexpr unsigned kMsizePos = 10;  // 2 bits
inline constexpr unsigned kPlPos = 12;     // 2 bits: priority low .. very high
inline constexpr std::uint32_t kPsize16 = 1u << kPsizePos;
inline constexpr std::uint32_t kMsize16 = 1u << kMsizePos;
inline constexpr std::uint32_t kMem2mem = 1u << 14;
inline constexpr std::uint32_t kCcrFields = 0x7FFF;
// While EN = 1 only these CCR bits can change; the configuration is read-only.
inline constexpr std::uint32_t kCcrWritableWhileEnabled = kEn | kTcie | kHtie | kTeie;
}  // namespace dma_reg

class Dma : public MappedDevice {
public:
    static constexpr std::uint32_t kBase = 0x40020000;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr int kChannels = 5;
    static constexpr unsigned kServiceCycles = 4;  // AHB clocks from request to transfer

    // Listens to the clock tree: pending requests wait while DMA1's clock is off.
    Dma(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diag, MemoryPort& memory);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    // Every register changes only through a write or a transfer event.
    bool read_is_stable(std::uint32_t) const override { return true; }

    // Channel 1 -> IRQ 9, channels 2 and 3 share IRQ 10, channels 4 and 5 share IRQ 11.
    IrqLine& irq(int channel);

    // The request level of `channel` (1..5), as the DMAMUX drives it.
    void request(int channel, bool level);
    // Called after each item served for a request: `last` is true when the count reached 0
    // (before a circular reload). The DMAMUX passes it on to the requesting peripheral.
    void on_acknowledge(std::function<void(int channel, bool last)> fn) {
        acknowledge_ = std::move(fn);
    }

private:
    struct Channel {
        std::uint32_t ccr = 0;
        std::uint32_t cndtr = 0;
        std::uint32_t cpar = 0;
        std::uint32_t cmar = 0;
        std::uint32_t flags = 0;   // TCIF/HTIF/TEIF in the low bits of the ISR nibble
        std::uint16_t reload = 0;  // CNDTR when the channel was enabled
        std::uint32_t paddr = 0;   // running addresses
        std::uint32_t maddr = 0;
        bool request = false;
    };

    Channel& channel(int n) { return channels_[static_cast<std::size_t>(n - 1)]; }
    bool eligible(const Channel& c) const;
    void write_ccr(int n, std::uint32_t value);
    void kick();
    void service();
    void transfer(int n);
    void update_irqs();
    void warn(int n, std::string_view what);

    Scheduler& scheduler_;
    const ClockTree& clocks_;
    Diagnostics& diag_;
    MemoryPort& memory_;
    std::array<Channel, kChannels> channels_{};
    std::array<IrqLine, 3> irqs_{IrqLine(nullptr, 9), IrqLine(nullptr, 10), IrqLine(nullptr, 11)};
    std::function<void(int, bool)> acknowledge_;
    Event service_;
};

}  // namespace sim
