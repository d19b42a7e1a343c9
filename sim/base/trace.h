#pragma once
// The run's trace: what happened, when. Models record externally visible events (pad changes,
// exception entries and returns, serial bytes); the trace folds them into a hash so two runs can
// be compared cheaply (determinism, idle skipping on and off), and can keep them as text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace sim {

class Trace {
public:
    // A record's text with its hash, worked out once: at compile time for a constant, once per
    // object for a name kept by its owner (a pad). The text must outlive the Text.
    class Text {
    public:
        constexpr explicit Text(std::string_view text) : text_(text), hash_(fnv(text)) {}
        constexpr std::string_view text() const { return text_; }
        constexpr std::uint64_t hash() const { return hash_; }

    private:
        std::string_view text_;
        std::uint64_t hash_;
    };

    void record(Picos t, std::string_view what, std::uint64_t a = 0, std::uint64_t b = 0) {
        add(t, text_hash(what), a, b);
        if (keep_) keep_line(t, what, a, b);
    }
    // The same record from a text whose hash is known: the hot records (pad changes, exception
    // entries and returns) cost a few multiplications.
    void record(Picos t, const Text& what, std::uint64_t a = 0, std::uint64_t b = 0) {
        add(t, what.hash(), a, b);
        if (keep_) keep_line(t, what.text(), a, b);
    }

    // The whole run's hash. Without a restart it is boot_hash(); after one it also covers every
    // boot before, so equal runs still give equal hashes.
    std::uint64_t hash() const { return restarts_ == 0 ? hash_ : combined(earlier_, hash_); }
    // The hash since the last restart, with times counted from it: a boot after a system reset
    // gives the same hash as a fresh run over the same span.
    std::uint64_t boot_hash() const { return hash_; }
    // A new boot from time `origin` (a system reset).
    void restart(Picos origin) {
        earlier_ = hash();
        ++restarts_;
        origin_ = origin;
        hash_ = kInitialHash;
    }
    std::uint64_t restarts() const { return restarts_; }
    std::uint64_t records() const { return records_; }

    void keep_lines(bool keep) { keep_ = keep; }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    static constexpr std::uint64_t kInitialHash = 0xCBF29CE484222325ULL;

    void add(Picos t, std::uint64_t text, std::uint64_t a, std::uint64_t b) {
        mix(t - origin_);
        mix(text);
        mix(a);
        mix(b);
        ++records_;
    }
    void keep_line(Picos t, std::string_view what, std::uint64_t a, std::uint64_t b) {
        lines_.push_back(std::to_string(t) + " " + std::string(what) + " " + std::to_string(a) +
                         " " + std::to_string(b));
    }

    // FNV-1a over 64-bit words.
    void mix(std::uint64_t v) {
        hash_ ^= v;
        hash_ *= 0x100000001B3ULL;
    }
    static std::uint64_t combined(std::uint64_t a, std::uint64_t b) {
        return ((kInitialHash ^ a) * 0x100000001B3ULL ^ b) * 0x100000001B3ULL;
    }

    // A record's text enters the hash as one word, its own FNV-1a hash. The few texts a run
    // records (pad names, "exception entry") are kept with their hash, so each is hashed once;
    // a text is recognised by its characters, never by where it is stored.
    struct KnownText {
        char text[24];
        std::uint8_t size = 0xFF;  // 0xFF: empty entry
        std::uint64_t hash = 0;
    };
    static constexpr std::uint64_t fnv(std::string_view text) {
        std::uint64_t h = 0xCBF29CE484222325ULL;
        for (char c : text) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001B3ULL;
        }
        return h;
    }
    std::uint64_t text_hash(std::string_view text) {
        if (text.empty() || text.size() > sizeof(KnownText::text)) return fnv(text);
        KnownText& k = known_[(text.size() * 7 + static_cast<unsigned char>(text.back())) % 16];
        if (k.size == text.size() && text.compare(0, text.size(), k.text, k.size) == 0) {
            return k.hash;
        }
        k.size = static_cast<std::uint8_t>(text.size());
        text.copy(k.text, text.size());
        k.hash = fnv(text);
        return k.hash;
    }
    KnownText known_[16];

    std::uint64_t hash_ = kInitialHash;
    std::uint64_t earlier_ = 0;  // hash() of the boots before the last restart
    std::uint64_t restarts_ = 0;
    Picos origin_ = 0;
    std::uint64_t records_ = 0;
    bool keep_ = false;
    std::vector<std::string> lines_;
};

}  // namespace sim
