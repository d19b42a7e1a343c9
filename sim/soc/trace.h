#pragma once
// The run's trace: what happened, when. Models record externally visible events (pad changes,
// exception entries and returns, serial bytes); the trace folds them into a hash so two runs can
// be compared cheaply (determinism, idle skipping on and off), and can keep them as text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "soc/time.h"

namespace sim {

class Trace {
public:
    void record(Picos t, std::string_view what, std::uint64_t a = 0, std::uint64_t b = 0) {
        mix(t);
        for (char c : what) mix(static_cast<unsigned char>(c));
        mix(a);
        mix(b);
        ++records_;
        if (keep_) {
            lines_.push_back(std::to_string(t) + " " + std::string(what) + " " +
                             std::to_string(a) + " " + std::to_string(b));
        }
    }

    std::uint64_t hash() const { return hash_; }
    std::uint64_t records() const { return records_; }

    void keep_lines(bool keep) { keep_ = keep; }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    // FNV-1a over 64-bit words.
    void mix(std::uint64_t v) {
        hash_ ^= v;
        hash_ *= 0x100000001B3ULL;
    }

    std::uint64_t hash_ = 0xCBF29CE484222325ULL;
    std::uint64_t records_ = 0;
    bool keep_ = false;
    std::vector<std::string> lines_;
};

}  // namespace sim
