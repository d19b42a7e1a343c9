/*
 * Parses and formats setting values and keeps a table that pairs each key with a closure applying
 * new text. add_number() and add_choice() wrap a plain setter in a closure that checks the text
 * first, and both register through add(). set() looks up the key and hands the text to that
 * closure, which reports failure through its return value and the error string.
 */
#include "bench/bench_settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sim::bench {

bool parse_number(std::string_view text, double& out) {
    if (text.empty()) return false;
    // from_chars does not accept a leading plus, so it is dropped here.
    if (text.front() == '+') text.remove_prefix(1);
    double v = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // The whole text must be consumed, so "12x" fails, and isfinite refuses the "inf" and "nan"
    // that from_chars accepts. out is written only on success.
    if (ec != std::errc() || ptr != end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parse_ohms(std::string_view text, double& out) {
    if (text == "open" || text == "inf") {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (text == "short") {
        out = 0.0;
        return true;
    }
    double scale = 1.0;
    // "4.7k" becomes 4.7 times 1000, or 4700; a lone "k" leaves empty text, which parse_number()
    // refuses.
    if (!text.empty() && (text.back() == 'k' || text.back() == 'M')) {
        scale = text.back() == 'k' ? 1e3 : 1e6;
        text.remove_suffix(1);
    }
    double v = 0.0;
    if (!parse_number(text, v) || v < 0.0) return false;
    out = v * scale;
    return true;
}

std::string format_number(double value, int digits) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    return buf;
}

std::string format_fixed(double value, int decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

void SettingTable::add(std::string key, std::string help, std::string default_value, Apply apply) {
    entries_.push_back(
        {{std::move(key), std::move(default_value), std::move(help)}, std::move(apply)});
}

void SettingTable::add_number(std::string key, std::string help, double current, double min,
                              double max, std::function<void(double)> set, bool min_exclusive) {
    // With min 0 and max 5 this is "[0, 5]"; an exclusive minimum swaps the first character,
    // giving "(0, 5]".
    const std::string range = "[" + format_number(min) + ", " + format_number(max) + "]";
    const std::string shown = min_exclusive ? "(" + range.substr(1) : range;
    // key is copied, not moved, because the closure captures it too and the order in which
    // arguments are evaluated is unspecified.
    add(key, std::move(help) + " " + shown, format_number(current, 10),
        [key, min, max, min_exclusive, range, set = std::move(set)](std::string_view text,
                                                                    std::string& error) {
            double v = 0.0;
            if (!parse_number(text, v)) {
                error = key + ": \"" + std::string(text) + "\" is not a number";
                return false;
            }
            // NaN would slip through these comparisons, but parse_number() has already refused it.
            if (v < min || v > max || (min_exclusive && v == min)) {
                error = key + ": " + std::string(text) + " is outside " +
                        (min_exclusive ? "(" + range.substr(1) : range);
                return false;
            }
            set(v);
            return true;
        });
}

void SettingTable::add_choice(std::string key, std::string help, std::string current,
                              std::vector<std::string> choices,
                              std::function<void(std::string_view)> set) {
    std::string list;
    for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
    add(key, std::move(help) + " (" + list + ")", std::move(current),
        [key, list, choices = std::move(choices), set = std::move(set)](std::string_view text,
                                                                        std::string& error) {
            for (const auto& c : choices) {
                // The match is exact, including case. The setter receives a view of the caller's
                // text and must copy it to keep it.
                if (text == c) {
                    set(text);
                    return true;
                }
            }
            error = key + ": \"" + std::string(text) + "\" is not one of " + list;
            return false;
        });
}

std::vector<SettingInfo> SettingTable::infos() const {
    std::vector<SettingInfo> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.info);
    return out;
}

bool SettingTable::set(std::string_view key, std::string_view value, std::string& error) const {
    for (const auto& e : entries_) {
        // The first entry with the key wins, so a duplicate added later would never be reached.
        if (e.info.key == key) return e.apply(value, error);
    }
    std::string keys;
    for (const auto& e : entries_) keys += (keys.empty() ? "" : ", ") + e.info.key;
    error = "no setting \"" + std::string(key) + "\" (this bench has " + keys + ")";
    return false;
}

}  // namespace sim::bench
