#pragma once
// Instruction fetch through the flash interface: what a fetch waits for, and what the
// interface holds afterwards.
//
// Flash delivers aligned 64-bit lines (four Thumb halfwords) in 1 + LATENCY cycles. The core
// fetches 32 bits at a time, always as non-sequential transfers, so every fetch asks the
// interface for a line; one the interface holds costs nothing extra, any other stalls the core
// for LATENCY cycles. The interface holds the line it delivered last; with PRFTEN the line after
// it (read in the background while the core works through the current one); with ICEN the lines
// of its instruction cache. Data reads from flash (literal pools, tables) cost LATENCY and leave
// the fetch state alone.
//
// Not published for this part, and so an assumption (docs/simulator.md): the cache holds 16
// lines of 64 bits, fully associative, filled with every line the core fetches that it does not
// hold, replaced round-robin; a stall is not overlapped with the instruction before it. The two
// bounds on either side replace the cache: FlashCache::None (no cache at all, whatever ICEN says)
// and FlashCache::Ideal (every fetch is held: instruction fetch never waits).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.h"

namespace sim::core {

enum class FlashCache : std::uint8_t { Model, None, Ideal };
const char* to_string(FlashCache cache);

class FlashFetch {
public:
    static constexpr unsigned kCacheLines = 16;
    static constexpr std::uint32_t kNoLine = ~std::uint32_t{0};
    static constexpr std::uint32_t kEmptyLine = kFlashSize / 8;
    // The cache's residency is mirrored in bytes the core reads as it enters a line (the
    // first instruction slot of each line, `stride` bytes apart, in each address range code
    // runs from), so entering a held line takes no call here. Written directly: it happens on
    // every line the cache fills and every line it gives up. nullptr: that range not mirrored.
    // Range 0 (flash itself, set first; until then a byte per line of the model's own) is also
    // where the model looks up whether the cache holds a line while it is on. Every range has
    // a mark for one line past its last (kEmptyLine), which no fetch enters: an empty place of
    // the cache names that one, so that giving up a place never asks whether it held a line.
    static constexpr int kMirrors = 2;
    void set_mirror(int range, std::uint8_t* first_line, std::size_t stride);

    FlashFetch();
    FlashFetch(const FlashFetch&) = delete;  // its tags point into itself
    FlashFetch& operator=(const FlashFetch&) = delete;

    void set_wait_states(unsigned n) { wait_states_ = n; }
    void set_cache_model(FlashCache cache);
    FlashCache cache_model() const { return cache_model_; }
    // FLASH_ACR's PRFTEN, ICEN and ICRST. ICRST empties the cache while ICEN is 0 (the register
    // lets it act only on a disabled cache).
    void configure(bool prefetch, bool icache, bool icache_reset);

    // The core fetches from flash line `line` (offset in flash / 8), coming from `previous`
    // (the flash line it fetched from last; kNoLine: none) and not from a line the cache is
    // known to hold; returns the cycles it waits.
    unsigned enter(std::uint32_t line, std::uint32_t previous) {
        if (cache_model_ == FlashCache::Ideal) return 0;
        // Held: the line buffer (the same line, seen through the other address range), the
        // prefetch buffer (the line after the previous one), or the cache.
        bool held = line == previous || (prefetch_ && previous != kNoLine && line == previous + 1);
        if (cache_on_) {
            if (resident(line)) {
                held = true;
            } else {
                fill(line);
            }
        }
        return held ? 0 : wait_states_;
    }
    // Whether fetching `line` would change what the cache holds (it would fill a line).
    // The model's state, for translated code that carries out enter() inline for a line
    // entered from the one before it (the most common fetch): the same fields, the same steps.
    struct Fields {
        const FlashCache* cache_model;
        const bool* prefetch;
        const bool* cache_on;
        std::uint8_t** tags;   // kCacheLines of them: a line's mark in range 0 (kEmptyLine's: none)
        std::uint64_t* taken;  // the place the next fill takes is this modulo kCacheLines
        // kMirrors, each nullptr or a line's mark at the same stride as the others (the mark's
        // byte within its slot included)
        std::uint8_t* const* mirror;
    };
    Fields fields() {
        return {&cache_model_, &prefetch_, &cache_on_, tags_.data(), &taken_, mirror_};
    }
    bool would_fill(std::uint32_t line) const { return cache_on_ && !resident(line); }
    std::uint64_t fills() const { return taken_ - passed_; }  // lines put into the cache
    void invalidate();  // empty cache (reset of the chip, new image)

private:
    // While the cache is on, its lines are exactly those marked (in every mirror).
    bool resident(std::uint32_t line) const { return mirror_[0][line * mirror_stride_] != 0; }
    void fill(std::uint32_t line);  // round robin: the line replaces the oldest
    void mark(std::uint32_t line, std::uint8_t cached) {
        for (int k = 0; k < kMirrors; ++k) {
            if (mirror_[k] != nullptr) mirror_[k][line * mirror_stride_] = cached;
        }
    }
    void mark_all(bool cached);  // the lines the cache holds
    void mark_every_line(bool cached);

    unsigned wait_states_ = 0;
    FlashCache cache_model_ = FlashCache::Model;
    bool prefetch_ = false;
    bool icache_ = true;
    bool cache_on_ = true;  // ICEN and the modelled cache
    // The cache's lines, each as its mark in range 0 (so that giving one up is one store);
    // an empty place holds kEmptyLine's.
    std::array<std::uint8_t*, kCacheLines> tags_{};
    std::uint8_t* empty_tag() const {
        return mirror_[0] + std::size_t{kEmptyLine} * mirror_stride_;
    }
    std::uint32_t line_of(const std::uint8_t* tag) const {
        return static_cast<std::uint32_t>(static_cast<std::size_t>(tag - mirror_[0]) /
                                          mirror_stride_);
    }
    // Places taken by fills, round robin, with those passed over when the cache was emptied
    // (the round starts again at place 0): one counter gives both the oldest place and, less
    // the ones passed over, the fills.
    std::uint64_t taken_ = 0;
    std::uint64_t passed_ = 0;
    std::vector<std::uint8_t> own_marks_;  // range 0's marks until flash's own are set
    std::uint8_t* mirror_[kMirrors] = {};
    std::size_t mirror_stride_ = 1;
};

}  // namespace sim::core
