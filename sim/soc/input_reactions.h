#pragma once
// How soon a change at an input may have an effect anyone could notice (the reactions of a pad's
// listeners, of a peripheral's filtered input) follows from the configuration. A pad keeps what
// it worked out; whatever changes a reaction (an input's filter or use, a timer's clock, a pin's
// routing, a listener added) moves this count, and the pad works it out again.
#include <atomic>
#include <cstdint>

namespace sim {

class InputReactions {
public:
    static void changed() { epoch_.fetch_add(1, std::memory_order_relaxed); }
    static std::uint64_t epoch() { return epoch_.load(std::memory_order_relaxed); }
    // The count itself, for a cache that compares it on every question (Event::set_quiet).
    static const std::atomic<std::uint64_t>& counter() { return epoch_; }

private:
    static inline std::atomic<std::uint64_t> epoch_{1};
};

}  // namespace sim
