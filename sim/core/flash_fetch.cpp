/*
 * Tracks which flash lines the instruction cache holds and publishes that as one mark byte per
 * line in each mirror. A tag points at its line's mark in range 0, so tags, base and stride must
 * change together. Fills move marks from line to line; turning the cache off or on clears or
 * restores them while the tags stay.
 */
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

FlashFetch::FlashFetch() : own_marks_(kFlashSize / 8 + 1, 0) {
    mirror_[0] = own_marks_.data();
    tags_.fill(empty_tag());
    invalidate();
}

void FlashFetch::set_mirror(int range, std::uint8_t* first_line, std::size_t stride) {
    if (range == 0 && first_line == nullptr) {
        first_line = own_marks_.data();
        stride = 1;
    }
    if (range == 0) {
        // The tags move with range 0's marks.
        for (std::uint8_t*& tag : tags_) tag = first_line + line_of(tag) * stride;
    }
    // line_of() still needed the old base and stride for the tags above, so both are replaced only
    // now.
    mirror_[range] = first_line;
    mirror_stride_ = stride;
    if (first_line == nullptr) return;
    // Marked: what entering the line costs nothing for (every line of the ideal cache; the
    // cache's lines while it is on).
    const bool ideal = cache_model_ == FlashCache::Ideal;
    for (std::uint32_t line = 0; line < kFlashSize / 8; ++line) first_line[line * stride] = ideal;
    first_line[std::size_t{kEmptyLine} * stride] = 0;
    if (ideal || !cache_on_) return;
    for (const std::uint8_t* tag : tags_) {
        if (tag != empty_tag()) first_line[line_of(tag) * stride] = 1;
    }
}

void FlashFetch::mark_all(bool cached) {
    for (const std::uint8_t* tag : tags_) {
        if (tag != empty_tag()) mark(line_of(tag), cached);
    }
}

void FlashFetch::mark_every_line(bool cached) {
    for (std::uint32_t line = 0; line < kFlashSize / 8; ++line) mark(line, cached);
}

void FlashFetch::invalidate() {
    mark_all(false);
    tags_.fill(empty_tag());
    const std::uint64_t into_round = taken_ % kCacheLines;
    // Rounding up to a multiple of 16 makes the next fill take place 0, and passed_ grows equally
    // so fills() is unchanged: 21 taken, none passed, becomes 32 and 11.
    if (into_round != 0) {
        passed_ += kCacheLines - into_round;
        taken_ += kCacheLines - into_round;
    }
    // The ideal cache holds every line: all are marked, so no fetch asks the model.
    if (cache_model_ == FlashCache::Ideal) mark_every_line(true);
}

void FlashFetch::set_cache_model(FlashCache cache) {
    const bool was_ideal = cache_model_ == FlashCache::Ideal;
    const bool is_ideal = cache == FlashCache::Ideal;
    cache_model_ = cache;
    const bool on = icache_ && cache_model_ == FlashCache::Model;
    if (was_ideal != is_ideal) {
        // Leaving Ideal clears every mark, so the lines still in the tags are marked again if the
        // cache is on.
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
    // Under Ideal both flags are false, so its marks stay complete.
    if (on != cache_on_) mark_all(on);
    cache_on_ = on;
    if (icache_reset && !icache) invalidate();
}

void FlashFetch::fill(std::uint32_t line) {
    std::uint8_t*& place = tags_[taken_ % kCacheLines];
    // The old line's mark is cleared before its tag is overwritten, or it would stay marked as
    // held.
    mark(line_of(place), 0);  // an empty place's line is kEmptyLine, never held
    place = mirror_[0] + line * mirror_stride_;
    ++taken_;
    mark(line, 1);
}

}  // namespace sim::core
