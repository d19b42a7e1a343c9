#pragma once
// DMAMUX1: the request router in front of DMA1. Peripherals drive numbered request lines
// (the ADC is request 5); output channel k (C0CR..C4CR) forwards the line its DMAREQ_ID
// selects to DMA1 channel k+1, and passes the DMA's acknowledge of each served item back to
// that peripheral. A request reaches the DMA only through a channel that selects it.
//
// Synchronisation (SE), event generation (EGE) and the four request generators (RGxCR.GE) are
// kept as register storage and reported as not modelled when the firmware turns them on.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/device.h"
#include "base/diagnostics.h"
#include "soc/register_map.h"

namespace sim {

namespace dmamux_reg {
constexpr std::uint32_t ccr(int k) {
    return 4u * static_cast<std::uint32_t>(k);
}  // k = 0..4
inline constexpr std::uint32_t kCsr = 0x80;
inline constexpr std::uint32_t kCfr = 0x84;
constexpr std::uint32_t rgcr(int g) {
    return 0x100u + 4u * static_cast<std::uint32_t>(g);
}  // 0..3
inline constexpr std::uint32_t kRgsr = 0x140;
inline constexpr std::uint32_t kRgcfr = 0x144;

inline constexpr std::uint32_t kDmareqIdMask = 0xFF;
inline constexpr std::uint32_t kSoie = 1u << 8;
inline constexpr std::uint32_t kEge = 1u << 9;
inline constexpr std::uint32_t kSe = 1u << 16;
inline constexpr std::uint32_t kCcrFields = 0x1FFF03FF;  // DMAREQ_ID..SYNC_ID
inline constexpr std::uint32_t kRgGe = 1u << 16;
inline constexpr std::uint32_t kRgcrFields = 0x00FF011F;  // SIG_ID, OIE, GE, GPOL, GNBREQ
}  // namespace dmamux_reg

// Request ids of the peripherals the chip has a model for.
inline constexpr int kDmaRequestAdc = 5;

class DmaMux : public MappedDevice {
public:
    static constexpr std::uint32_t kBase = 0x40020800;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr int kChannels = 5;
    static constexpr int kRequestIds = 256;  // DMAREQ_ID is 8 bits wide

    explicit DmaMux(Diagnostics& diag);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t) const override { return true; }

    // Peripheral side: the level of request line `id`, and who hears the acknowledges of it.
    void set_request(int id, bool level);
    void on_acknowledge(int id, std::function<void(bool last)> fn);

    // DMA side: the request level of each DMA channel (1..5) and the acknowledge back.
    void on_channel_request(std::function<void(int dma_channel, bool level)> fn) {
        channel_request_ = std::move(fn);
    }
    void acknowledge(int dma_channel, bool last);

    // The request id DMAMUX channel `k` (0..4) selects.
    int selected(int k) const {
        return static_cast<int>(ccr_[static_cast<std::size_t>(k)] & dmamux_reg::kDmareqIdMask);
    }

private:
    void route();

    Diagnostics& diag_;
    std::array<std::uint32_t, kChannels> ccr_{};
    std::array<std::uint32_t, 4> rgcr_{};
    std::array<bool, kChannels> forwarded_{};
    std::array<bool, kRequestIds> level_{};
    std::array<std::function<void(bool)>, kRequestIds> acknowledge_;
    std::function<void(int, bool)> channel_request_;
};

}  // namespace sim
