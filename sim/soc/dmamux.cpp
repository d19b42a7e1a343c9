/*
 * Routes peripheral request levels to DMA channels according to the selection in each channel's
 * control register. Peripherals store their level by request ID through set_request(), and route()
 * compares what each channel should see with what was last forwarded, reporting only the
 * differences. Acknowledges travel the other way, from a DMA channel through its selection to the
 * callback of the requesting peripheral. Channels count from 0 in the registers here but from 1 on
 * the DMA side, so the two callbacks' paths convert between them.
 */
#include "soc/dmamux.h"

#include <cstdio>

namespace sim {

namespace {

using namespace dmamux_reg;

constexpr std::string_view kCcrNames[DmaMux::kChannels] = {"C0CR", "C1CR", "C2CR", "C3CR", "C4CR"};
constexpr std::string_view kRgNames[4] = {"RG0CR", "RG1CR", "RG2CR", "RG3CR"};

// ID 0 is refused as well as those past the table, so a channel with 0 selected sees a low level
// and its acknowledges go nowhere.
bool valid_id(int id) {
    return id > 0 && id < DmaMux::kRequestIds;
}

// The synchronisation overrun flags of the five channels, and of the four request generators.
constexpr std::uint32_t kChannelFlags = 0x1F;
constexpr std::uint32_t kGeneratorFlags = 0xF;

// The last mask of each control register leaves out the bits that write() reports as not modelled.
// The array size must match the entries appended: 5 channels, 4 generators and 4 status or clear
// registers make 13.
constexpr auto kRegs = [] {
    std::array<RegisterLayout, DmaMux::kChannels + 4 + 4> r{};
    std::size_t k = 0;
    for (int c = 0; c < DmaMux::kChannels; ++c) {
        r[k++] = {kCcrNames[c], ccr(c),     0,
                  kCcrFields,   kCcrFields, kCcrFields & ~(kSe | kEge | kSoie)};
    }
    r[k++] = {"CSR", kCsr, 0, kChannelFlags, 0, kChannelFlags};
    r[k++] = {"CFR", kCfr, 0, kChannelFlags, kChannelFlags, kChannelFlags};
    for (int g = 0; g < 4; ++g) {
        r[k++] = {kRgNames[g], rgcr(g), 0, kRgcrFields, kRgcrFields, kRgcrFields & ~kRgGe};
    }
    r[k++] = {"RGSR", kRgsr, 0, kGeneratorFlags, 0, kGeneratorFlags};
    r[k++] = {"RGCFR", kRgcfr, 0, kGeneratorFlags, kGeneratorFlags, kGeneratorFlags};
    return r;
}();

}  // namespace

DmaMux::DmaMux(Diagnostics& diag)
    : MappedDevice(RegisterMap("DMAMUX1", kBase, kSize, kRegs, diag)), diag_(diag) {}

std::uint32_t DmaMux::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    if (regs_.index_of(word) == RegisterMap::kNone) {
        regs_.report_hole(word, false);
        return 0;
    }
    std::uint32_t value = 0;
    // The channel registers start at offset 0, so word / 4 is the channel index: offset 0x08 is
    // C2CR.
    if (word < ccr(kChannels)) {
        value = ccr_[word / 4];
    } else if (word >= rgcr(0) && word < rgcr(4)) {
        value = rgcr_[(word - rgcr(0)) / 4];
    } else {
        value = 0;  // CSR, CFR, RGSR, RGCFR: no synchronisation or generator overruns happen
    }
    return read_lanes(value, offset, size);
}

void DmaMux::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    if (regs_.index_of(word) == RegisterMap::kNone) {
        regs_.report_hole(word, true);
        return;
    }
    if (word < ccr(kChannels)) {
        std::uint32_t& reg = ccr_[word / 4];
        const std::uint32_t merged = merge_lanes(reg, offset, value, size);
        char text[80];
        if ((merged & ~kCcrFields) != 0) {
            std::snprintf(text, sizeof text, "%.*s: reserved bits 0x%08X written",
                          static_cast<int>(kCcrNames[word / 4].size()), kCcrNames[word / 4].data(),
                          static_cast<unsigned>(merged & ~kCcrFields));
            regs_.report_text(word, text);
        }
        // Only bits going from 0 to 1 count, so rewriting a register that already has them set
        // does not report again. They are stored all the same and read back.
        const std::uint32_t turned_on = merged & ~reg & (kSe | kEge | kSoie);
        if (turned_on != 0) {
            std::snprintf(text, sizeof text,
                          "%.*s: synchronisation / event generation not modelled",
                          static_cast<int>(kCcrNames[word / 4].size()), kCcrNames[word / 4].data());
            regs_.report_text(word, text);
        }
        // The new selection has to be stored before route() runs. Moving a channel from an active
        // request to an idle one lowers its DMA request at once.
        reg = merged & kCcrFields;
        route();
    } else if (word >= rgcr(0) && word < rgcr(4)) {
        std::uint32_t& reg = rgcr_[(word - rgcr(0)) / 4];
        const std::uint32_t merged = merge_lanes(reg, offset, value, size);
        if ((merged & ~reg & kRgGe) != 0 || (merged & ~kRgcrFields) != 0) {
            regs_.report_text(word, "request generators not modelled");
        }
        reg = merged & kRgcrFields;
    } else if (word == kCfr || word == kRgcfr) {
        // Clear registers of flags the model never sets.
    } else {  // CSR, RGSR
        diag_.warning(name(), "write to a read-only status register ignored");
    }
}

// The level is kept even if no channel selects this ID, so a channel that selects it later sees
// the request straight away.
void DmaMux::set_request(int id, bool level) {
    if (!valid_id(id)) return;
    level_[static_cast<std::size_t>(id)] = level;
    route();
}

// Each ID holds one callback; registering another replaces it.
void DmaMux::on_acknowledge(int id, std::function<void(bool last)> fn) {
    if (valid_id(id)) acknowledge_[static_cast<std::size_t>(id)] = std::move(fn);
}

void DmaMux::acknowledge(int dma_channel, bool last) {
    if (dma_channel < 1 || dma_channel > kChannels) return;
    // The selection is looked up at the time of the acknowledge, so it goes to the ID the channel
    // selects now.
    const int id = selected(dma_channel - 1);
    if (!valid_id(id)) return;
    const auto& fn = acknowledge_[static_cast<std::size_t>(id)];
    if (fn) fn(last);
}

// Safe to call after any change, since unchanged channels are skipped. With request 5 selected on
// channel 0, raising it calls channel_request_(1, true) once; several channels selecting the same
// ID each get the level.
void DmaMux::route() {
    for (int k = 0; k < kChannels; ++k) {
        const int id = selected(k);
        const bool level = valid_id(id) && level_[static_cast<std::size_t>(id)];
        auto& forwarded = forwarded_[static_cast<std::size_t>(k)];
        if (level == forwarded) continue;
        // Recorded before the callback, so a nested call to route() would not forward the same
        // change twice.
        forwarded = level;
        if (channel_request_) channel_request_(k + 1, level);
    }
}

}  // namespace sim
