#pragma once
// A memory-mapped model on the bus: a peripheral or a core register block.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace sim {

class RegisterMap;

class Device {
public:
    virtual ~Device() = default;

    virtual std::string_view name() const = 0;

    // An access `offset` bytes from the device's base. `size` is 1, 2 or 4 and the access is
    // naturally aligned: the bus faults misaligned accesses before they reach a device. A
    // sub-word access addresses the byte lanes of the word at (offset & ~3).
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;

    // A shorter way to the registers a busy handler reads, for the core: an aligned 32-bit
    // read of `offset` while the device's clock is on, nothing is due in the scheduler by its
    // now() (the read's time) and no one counts or watches accesses. A read the device makes
    // here schedules and cancels nothing and reports nothing (lowering an interrupt line is
    // fine); any other it makes through read() and marks with kFullRead, whose effects the
    // caller then follows as after any access.
    using DirectRead = std::uint64_t (*)(Device& device, std::uint32_t offset);
    static constexpr std::uint64_t kFullRead = std::uint64_t{1} << 32;
    // The device's way: read_in_full unless it has a shorter one.
    virtual DirectRead direct_read() const { return &Device::read_in_full; }
    static std::uint64_t read_in_full(Device& device, std::uint32_t offset) {
        return device.read(offset, 4) | kFullRead;
    }

    // For idle skipping. True when reading `offset` right now has no side effect and the value
    // it returns can change only through a write or a scheduled event, never merely because
    // time passes (a timer's counter is not stable; a status flag set by an event is).
    // The core only skips a waiting loop whose device reads are all stable.
    virtual bool read_is_stable(std::uint32_t offset) const {
        (void)offset;
        return false;
    }

    // For idle skipping: a stamp that changes whenever a value a stable read of this device
    // returns may have changed. A stamp is never given out twice, by any device or any life of
    // one, so whoever read the device under the same stamp before may take what it read then
    // as current (the clock gate, which is the bus's, aside). 0: the device keeps no stamp and
    // must be read again.
    virtual std::uint64_t stable_state_stamp() const { return 0; }

    // The name of the register at `offset` ("MODER", "CR1"), for coverage listings and
    // reports; empty when the model does not name it.
    virtual std::string_view register_name(std::uint32_t offset) const {
        (void)offset;
        return {};
    }

    // The block's register map (soc/register_map.h), or nullptr for a block without one.
    virtual const RegisterMap* register_map() const { return nullptr; }
};

namespace detail {
inline std::atomic<std::uint64_t> last_state_stamp{0};
}

// A stamp for stable_state_stamp() that no one has had before.
inline std::uint64_t fresh_state_stamp() {
    return detail::last_state_stamp.fetch_add(1, std::memory_order_relaxed) + 1;
}
// The stamp given out last: while it stays the same, no device has changed its stamp.
inline std::uint64_t latest_state_stamp() {
    return detail::last_state_stamp.load(std::memory_order_relaxed);
}

// Helpers for devices built from 32-bit registers.
inline std::uint32_t lane_shift(std::uint32_t offset) {
    return (offset & 3u) * 8u;
}
inline std::uint32_t lane_mask(unsigned size) {
    return size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u);
}
// The bits of a sub-word read of the 32-bit register value `reg`.
inline std::uint32_t read_lanes(std::uint32_t reg, std::uint32_t offset, unsigned size) {
    return (reg >> lane_shift(offset)) & lane_mask(size);
}
// The 32-bit register value after a sub-word write of `value` into `reg`.
inline std::uint32_t merge_lanes(std::uint32_t reg, std::uint32_t offset, std::uint32_t value,
                                 unsigned size) {
    const std::uint32_t mask = lane_mask(size) << lane_shift(offset);
    return (reg & ~mask) | ((value << lane_shift(offset)) & mask);
}

}  // namespace sim
