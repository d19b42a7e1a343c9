#include "core/flash_fetch.h"

#include <algorithm>

#include "soc/memory.h"

namespace sim::core {

const char* to_string(FlashCache cache) {
    switch (cache) {
        case FlashCache::Model: return "model";
        case FlashCache::None: return "none";
        case FlashCache::Ideal: return "ideal";
    }
    return "?";
}

FlashFetch::FlashFetch() : resident_(kFlashSize / 8 + 1, 0) { invalidate(); }

void FlashFetch::invalidate() {
    tags_.fill(kNoLine);
    std::fill(resident_.begin(), resident_.end(), std::uint8_t{0});
    victim_ = 0;
    current_ = prefetched_ = kNoLine;
}

void FlashFetch::configure(bool prefetch, bool icache, bool icache_reset) {
    if (prefetch != prefetch_) prefetched_ = kNoLine;
    prefetch_ = prefetch;
    icache_ = icache;
    cache_on_ = icache_ && cache_model_ == FlashCache::Model;
    if (icache_reset && !icache) {
        tags_.fill(kNoLine);
        std::fill(resident_.begin(), resident_.end(), std::uint8_t{0});
        victim_ = 0;
    }
}

unsigned FlashFetch::fetch_new_line(std::uint32_t line) {
    if (cache_model_ == FlashCache::Ideal) {
        current_ = line;
        return 0;
    }
    // Not in the cache (fetch() has handled hits): from the prefetch buffer or from flash.
    const bool held = prefetch_ && line == prefetched_;
    if (cache_on_) {
        if (tags_[victim_] != kNoLine) resident_[tags_[victim_]] = 0;
        tags_[victim_] = line;
        resident_[line] = 1;
        victim_ = (victim_ + 1) % kCacheLines;
        ++fills_;
    }
    current_ = line;
    prefetched_ = prefetch_ ? line + 1 : kNoLine;
    return held ? 0 : wait_states_;
}

}  // namespace sim::core
