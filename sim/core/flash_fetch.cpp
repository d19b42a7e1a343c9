#include "core/flash_fetch.h"

#include <algorithm>

#include "base/memory.h"

namespace sim::core {

const char* to_string(FlashCache cache) {
    switch (cache) {
        case FlashCache::Model: return "model";
        case FlashCache::None: return "none";
        case FlashCache::Ideal: return "ideal";
    }
    return "?";
}

FlashFetch::FlashFetch() : resident_(kFlashSize / 8 + 1, 0) {
    invalidate();
}

void FlashFetch::set_mirror(int range, std::uint8_t* first_line, std::size_t stride) {
    mirror_[range] = first_line;
    mirror_stride_ = stride;
    if (first_line == nullptr) return;
    for (std::uint32_t line = 0; line < kFlashSize / 8; ++line) {
        first_line[line * stride] = cache_model_ == FlashCache::Ideal || resident_[line] != 0;
    }
}

void FlashFetch::mark_all(bool cached) {
    for (std::uint32_t line : tags_) {
        if (line != kNoLine) mark(line, cached);
    }
}

void FlashFetch::mark_every_line(bool cached) {
    for (std::uint32_t line = 0; line < kFlashSize / 8; ++line) mark(line, cached);
}

void FlashFetch::invalidate() {
    mark_all(false);
    tags_.fill(kNoLine);
    std::fill(resident_.begin(), resident_.end(), std::uint8_t{0});
    victim_ = 0;
    // The ideal cache holds every line: all are marked, so no fetch asks the model.
    if (cache_model_ == FlashCache::Ideal) mark_every_line(true);
}

void FlashFetch::set_cache_model(FlashCache cache) {
    const bool was_ideal = cache_model_ == FlashCache::Ideal;
    const bool is_ideal = cache == FlashCache::Ideal;
    cache_model_ = cache;
    const bool on = icache_ && cache_model_ == FlashCache::Model;
    if (was_ideal != is_ideal) {
        mark_every_line(is_ideal);
        if (on) mark_all(true);
    } else if (on != cache_on_) {
        mark_all(on);
    }
    cache_on_ = on;
}

void FlashFetch::configure(bool prefetch, bool icache, bool icache_reset) {
    prefetch_ = prefetch;
    icache_ = icache;
    const bool on = icache_ && cache_model_ == FlashCache::Model;
    if (on != cache_on_) mark_all(on);
    cache_on_ = on;
    if (icache_reset && !icache) invalidate();
}

void FlashFetch::fill(std::uint32_t line) {
    const std::uint32_t out = tags_[victim_];
    if (out != kNoLine) {
        resident_[out] = 0;
        mark(out, 0);
    }
    tags_[victim_] = line;
    resident_[line] = 1;
    victim_ = (victim_ + 1) % kCacheLines;
    ++fills_;
    mark(line, 1);
}

}  // namespace sim::core
