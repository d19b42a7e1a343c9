#pragma once
// A plain decimal number as a user types one on the command line ("2", "0.5", "+1", "2e-3"):
// the whole text, finite, no hexadecimal ("0x10" is not 16 seconds), no "inf" or "nan".
#include <charconv>
#include <cmath>
#include <string_view>

namespace sim::host {

inline bool parse_decimal(std::string_view text, double& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    double v = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace sim::host
