/*
 * Turns what the models report into time-stamped messages and per-register access counts. Each
 * message goes to the optional sink and then into its own list, while counts live in one map keyed
 * by device and offset.
 */
#include "base/diagnostics.h"

#include <cstdio>

namespace sim {

void Diagnostics::unimplemented(std::string_view device, std::uint32_t offset,
                                std::string_view detail) {
    char where[32];
    // Offset 0x1C becomes "+0x01C: "; larger offsets simply take more digits.
    std::snprintf(where, sizeof where, "+0x%03X: ", static_cast<unsigned>(offset));
    Message m{time(), std::string(device), std::string(where) + std::string(detail)};
    // The sink must run before the move below empties `m`.
    if (sink_) sink_("unimplemented", m);
    unimplemented_.push_back(std::move(m));
}

void Diagnostics::warning(std::string_view device, std::string_view text) {
    Message m{time(), std::string(device), std::string(text)};
    if (sink_) sink_("warning", m);
    warnings_.push_back(std::move(m));
}

std::pair<std::uint64_t, std::uint64_t>& Diagnostics::coverage_counts(std::string_view device,
                                                                      std::uint32_t offset) {
    return coverage_[{std::string(device), offset}];
}

void Diagnostics::touched(std::string_view device, std::uint32_t offset, bool write) {
    auto& counts = coverage_counts(device, offset);
    if (write) {
        ++counts.second;
    } else {
        ++counts.first;
    }
}

}  // namespace sim
