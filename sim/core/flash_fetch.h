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
#include <cstdint>
#include <functional>
#include <vector>

namespace sim::core {

enum class FlashCache : std::uint8_t { Model, None, Ideal };
const char* to_string(FlashCache cache);

class FlashFetch {
public:
    static constexpr unsigned kCacheLines = 16;
    static constexpr std::uint32_t kNoLine = ~std::uint32_t{0};
    // Told whenever the cache starts or stops holding a line (the core marks the line's first
    // instruction slot, so entering a held line takes no call here).
    using MarkFn = std::function<void(std::uint32_t line, bool cached)>;

    FlashFetch();

    void on_mark(MarkFn fn) { mark_ = std::move(fn); }
    void set_wait_states(unsigned n) { wait_states_ = n; }
    void set_cache_model(FlashCache cache);
    FlashCache cache_model() const { return cache_model_; }
    // FLASH_ACR's PRFTEN, ICEN and ICRST. ICRST empties the cache while ICEN is 0 (the register
    // lets it act only on a disabled cache).
    void configure(bool prefetch, bool icache, bool icache_reset);

    // The core fetches from flash line `line` (offset in flash / 8), coming from `previous`
    // (the flash line it fetched from last; kNoLine: none) and not from a line the cache is
    // known to hold; returns the cycles it waits.
    unsigned enter(std::uint32_t line, std::uint32_t previous);
    // Whether fetching `line` would change what the cache holds (it would fill a line).
    bool would_fill(std::uint32_t line) const { return cache_on_ && resident_[line] == 0; }
    std::uint64_t fills() const { return fills_; }  // lines put into the cache since reset
    void invalidate();                              // empty cache (reset of the chip, new image)

private:
    void mark_all(bool cached);  // the lines the cache holds
    void mark_every_line(bool cached);

    unsigned wait_states_ = 0;
    FlashCache cache_model_ = FlashCache::Model;
    bool prefetch_ = false;
    bool icache_ = true;
    bool cache_on_ = true;  // ICEN and the modelled cache
    std::array<std::uint32_t, kCacheLines> tags_{};
    unsigned victim_ = 0;
    std::uint64_t fills_ = 0;
    std::vector<std::uint8_t> resident_;  // per flash line: in the cache
    MarkFn mark_;
};

}  // namespace sim::core
