#pragma once
// The settings of a bench as a table: each entry has a key, a line of help, its default (its
// value when the bench was built) and a function that parses and applies a new value. Shared by
// the four benches so that keys, number syntax and error messages look the same everywhere.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"

namespace sim::bench {

// A whole decimal number ("12", "-0.5", "2e-4"), finite; false for anything else.
bool parse_number(std::string_view text, double& out);
// A resistance: a number with an optional k or M ("4.7k", "1M"), "open" or "inf" (infinity),
// "short" (0); never negative.
bool parse_ohms(std::string_view text, double& out);
// Up to `digits` significant digits, without trailing zeros ("0.0135", "2e-04", "12").
std::string format_number(double value, int digits = 6);
std::string format_fixed(double value, int decimals);

class SettingTable {
public:
    using Apply = std::function<bool(std::string_view value, std::string& error)>;

    void add(std::string key, std::string help, std::string default_value, Apply apply);
    // A number in [min, max] (with `min_exclusive`, above min), applied by `set`.
    void add_number(std::string key, std::string help, double current, double min, double max,
                    std::function<void(double)> set, bool min_exclusive = false);
    // One of `choices`, applied by `set`.
    void add_choice(std::string key, std::string help, std::string current,
                    std::vector<std::string> choices, std::function<void(std::string_view)> set);

    std::vector<SettingInfo> infos() const;
    bool set(std::string_view key, std::string_view value, std::string& error) const;

private:
    struct Entry {
        SettingInfo info;
        Apply apply;
    };
    std::vector<Entry> entries_;
};

}  // namespace sim::bench
