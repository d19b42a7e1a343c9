#include "soc/dmamux.h"

#include <cstdio>

namespace sim {

namespace {

using namespace dmamux_reg;

constexpr std::string_view kCcrNames[DmaMux::kChannels] = {"C0CR", "C1CR", "C2CR", "C3CR", "C4CR"};
constexpr std::string_view kRgNames[4] = {"RG0CR", "RG1CR", "RG2CR", "RG3CR"};

bool valid_id(int id) { return id > 0 && id < DmaMux::kRequestIds; }

}  // namespace

std::string_view DmaMux::register_name(std::uint32_t offset) const {
    const std::uint32_t word = offset & ~3u;
    if (word < ccr(kChannels)) return kCcrNames[word / 4];
    if (word >= rgcr(0) && word < rgcr(4)) return kRgNames[(word - rgcr(0)) / 4];
    switch (word) {
        case kCsr: return "CSR";
        case kCfr: return "CFR";
        case kRgsr: return "RGSR";
        case kRgcfr: return "RGCFR";
        default: return {};
    }
}

std::uint32_t DmaMux::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    std::uint32_t value = 0;
    if (word < ccr(kChannels)) {
        value = ccr_[word / 4];
    } else if (word >= rgcr(0) && word < rgcr(4)) {
        value = rgcr_[(word - rgcr(0)) / 4];
    } else if (word == kCsr || word == kCfr || word == kRgsr || word == kRgcfr) {
        value = 0;  // no synchronisation or generator overruns happen in the model
    } else {
        diag_.unimplemented(name(), word, "read of an offset with no register");
    }
    return read_lanes(value, offset, size);
}

void DmaMux::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    if (word < ccr(kChannels)) {
        std::uint32_t& reg = ccr_[word / 4];
        const std::uint32_t merged = merge_lanes(reg, offset, value, size);
        char text[80];
        if ((merged & ~kCcrFields) != 0) {
            std::snprintf(text, sizeof text, "%.*s: reserved bits 0x%08X written",
                          static_cast<int>(kCcrNames[word / 4].size()), kCcrNames[word / 4].data(),
                          static_cast<unsigned>(merged & ~kCcrFields));
            diag_.unimplemented(name(), word, text);
        }
        const std::uint32_t turned_on = merged & ~reg & (kSe | kEge | kSoie);
        if (turned_on != 0) {
            std::snprintf(text, sizeof text, "%.*s: synchronisation / event generation not modelled",
                          static_cast<int>(kCcrNames[word / 4].size()), kCcrNames[word / 4].data());
            diag_.unimplemented(name(), word, text);
        }
        reg = merged & kCcrFields;
        route();
    } else if (word >= rgcr(0) && word < rgcr(4)) {
        std::uint32_t& reg = rgcr_[(word - rgcr(0)) / 4];
        const std::uint32_t merged = merge_lanes(reg, offset, value, size);
        if ((merged & ~reg & kRgGe) != 0 || (merged & ~kRgcrFields) != 0) {
            diag_.unimplemented(name(), word, "request generators not modelled");
        }
        reg = merged & kRgcrFields;
    } else if (word == kCfr || word == kRgcfr) {
        // Clear registers of flags the model never sets.
    } else if (word == kCsr || word == kRgsr) {
        diag_.warning(name(), "write to a read-only status register ignored");
    } else {
        diag_.unimplemented(name(), word, "write to an offset with no register");
    }
}

void DmaMux::set_request(int id, bool level) {
    if (!valid_id(id)) return;
    level_[static_cast<std::size_t>(id)] = level;
    route();
}

void DmaMux::on_acknowledge(int id, std::function<void(bool last)> fn) {
    if (valid_id(id)) acknowledge_[static_cast<std::size_t>(id)] = std::move(fn);
}

void DmaMux::acknowledge(int dma_channel, bool last) {
    if (dma_channel < 1 || dma_channel > kChannels) return;
    const int id = selected(dma_channel - 1);
    if (!valid_id(id)) return;
    const auto& fn = acknowledge_[static_cast<std::size_t>(id)];
    if (fn) fn(last);
}

void DmaMux::route() {
    for (int k = 0; k < kChannels; ++k) {
        const int id = selected(k);
        const bool level = valid_id(id) && level_[static_cast<std::size_t>(id)];
        auto& forwarded = forwarded_[static_cast<std::size_t>(k)];
        if (level == forwarded) continue;
        forwarded = level;
        if (channel_request_) channel_request_(k + 1, level);
    }
}

}  // namespace sim
