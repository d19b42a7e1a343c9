#pragma once
// The system bus: flash (and its alias at 0), SRAM and the memory-mapped devices.
//
// Bus masters other than the core (DMA), tests and the debugger use read()/write(). The core
// reads and writes flash and SRAM directly on its fast paths and comes here (find() and
// device_read()/device_write()) only for device windows, after it has brought the scheduler's
// time up to the moment of the access.
//
// Decoding, as the chip does it where the firmware could notice:
//   - flash 0x0800_0000..0x0800_FFFF and its boot alias 0x0000_0000..0x0000_FFFF: reads; writes
//     are ignored (flash changes only through its programming interface) and reported in strict
//     mode;
//   - SRAM 0x2000_0000..0x2000_1FFF: reads and writes;
//   - devices, each at [base, base+size): a device whose clock is off ignores writes and reads
//     0; the access is reported in strict mode;
//   - anything else, and any misaligned access, is a bus error (false).
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/device.h"
#include "base/diagnostics.h"
#include "base/memory.h"

namespace sim {

class Bus {
public:
    // A clock enable bit read in place: the word that holds it (which must outlive the bus)
    // and its mask.
    struct GateBit {
        const std::uint32_t* word = nullptr;
        std::uint32_t mask = 0;
    };

    struct Region {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        Device* device = nullptr;
        std::function<bool()> clock_enabled;  // empty: always clocked (unless gate_bit)
        GateBit gate_bit;                     // word nullptr: clock_enabled decides
        Device::DirectRead direct = nullptr;  // the device's direct_read(), asked once
        // The gate as direct reads ask it: the enable bit, an always set one for a window
        // without a gate, and a never set one for a gate asked through a function.
        GateBit direct_gate;
        bool contains(std::uint32_t addr) const { return addr - base < size; }
        bool clocked() const {
            if (gate_bit.word != nullptr) return (*gate_bit.word & gate_bit.mask) != 0;
            return !clock_enabled || clock_enabled();
        }
        // The coverage counters of the window's registers, by word, found on first use.
        mutable std::vector<std::pair<std::uint64_t, std::uint64_t>*> coverage;
    };

    Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Maps `dev` at [base, base+size). `clock_enabled`, if given, is the RCC enable bit of the
    // device's clock: while it returns false the device ignores writes and reads 0 (as on the
    // chip), and the access is reported to Diagnostics in strict mode as a gated access.
    // Windows must not overlap each other or the memories.
    void map(std::uint32_t base, std::uint32_t size, Device& dev,
             std::function<bool()> clock_enabled = {});
    // The same with the enable bit read in place: every device access asks it, and a call
    // through a std::function cost more than many a register read.
    void map(std::uint32_t base, std::uint32_t size, Device& dev, GateBit gate);

    // Accesses with the full decoding above. `size` is 1, 2 or 4. false = bus error (unmapped
    // address, misaligned). Unmapped accesses are reported to Diagnostics as warnings.
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool write(std::uint32_t addr, std::uint32_t value, unsigned size);

    // Side-effect-free look at a location for idle skipping and debuggers: memory always, a
    // device only when its read_is_stable(offset) says reading it changes nothing.
    bool peek_stable(std::uint32_t addr, unsigned size, std::uint32_t& value) const;
    // The same for an aligned device register in a window found with find(): what idle
    // skipping checks again and again, without the decoding.
    bool peek_stable(const Region& region, std::uint32_t addr, unsigned size,
                     std::uint32_t& value) const;
    // Changes whenever a window is mapped (Region pointers found before are no longer valid).
    std::uint64_t layout() const { return layout_; }

    void set_diagnostics(Diagnostics* diagnostics) {
        diagnostics_ = diagnostics;
        for (const Region& r : regions_) r.coverage.clear();  // counters of the old one
    }
    Diagnostics* diagnostics() const { return diagnostics_; }

    Memory& flash() { return flash_; }
    Memory& sram() { return sram_; }
    const Memory& flash() const { return flash_; }
    const Memory& sram() const { return sram_; }
    // The flash (or its alias at 0) or SRAM byte at `addr`, or nullptr outside the memories.
    const std::uint8_t* memory_at(std::uint32_t addr) const;

    // The device window holding `addr`, or nullptr.
    const Region* find(std::uint32_t addr) const;
    // A window kept for the core (the one its translated reads found last): one that holds no
    // address until kept, and again once a window is mapped (the regions move).
    const Region& kept_window() const { return *kept_window_; }
    void keep_window(const Region& region) { kept_window_ = &region; }
    const std::vector<Region>& regions() const { return regions_; }

    // A device access through a window found with find(); `addr` is absolute and aligned.
    // A read with no coverage to count and no one listening is the core's daily fare: it goes
    // straight to the device, in the caller's code.
    std::uint32_t device_read(const Region& region, std::uint32_t addr, unsigned size) {
        if ((diagnostics_ != nullptr && diagnostics_->counting_coverage()) ||
            device_read_listener_ || !region.clocked()) {
            return device_read_watched(region, addr, size);
        }
        return region.device->read(addr - region.base, size);
    }
    // An aligned word read at a time when nothing is due, through the device's direct entry
    // (Device::direct_read) unless coverage is counted, someone listens or the clock is off
    // (or asked through a function): the value, with Device::kFullRead set when the read may
    // have had effects to follow.
    std::uint64_t direct_read(const Region& region, std::uint32_t addr) {
        if ((diagnostics_ != nullptr && diagnostics_->counting_coverage()) ||
            device_read_listener_ || (*region.direct_gate.word & region.direct_gate.mask) == 0) {
            return direct_read_watched(region, addr);
        }
        return region.direct(*region.device, addr - region.base);
    }
    void device_write(const Region& region, std::uint32_t addr, std::uint32_t value, unsigned size);

    // Called after every write into SRAM that does not come from the core's own stores (DMA,
    // debugger), so the core can drop instructions it decoded from there.
    void on_sram_write(std::function<void(std::uint32_t addr, unsigned size)> fn) {
        sram_listener_ = std::move(fn);
    }

    // Called after every read of a device register with what it returned (for comparing what
    // the firmware saw in two runs).
    void on_device_read(
        std::function<void(std::uint32_t addr, unsigned size, std::uint32_t v)> fn) {
        device_read_listener_ = std::move(fn);
    }

    // A write into flash: ignored, reported in strict mode. Used by the core as well.
    void flash_write_ignored(std::uint32_t addr, unsigned size);

private:
    std::uint32_t device_read_watched(const Region& region, std::uint32_t addr, unsigned size);
    [[gnu::noinline]] std::uint64_t direct_read_watched(const Region& region, std::uint32_t addr);
    void count_access(const Region& region, std::uint32_t offset, bool write);
    void report_unmapped(std::uint32_t addr, bool write) const;
    void report_gated(const Region& region, std::uint32_t offset, bool write) const;

    Memory flash_;
    Memory sram_;
    const Region* search(std::uint32_t addr) const;

    std::vector<Region> regions_;  // sorted by base
    static const Region kNoWindow;
    const Region* kept_window_ = &kNoWindow;
    std::uint64_t layout_ = 0;
    mutable const Region* last_ = nullptr;
    // Per 1 KB page of the APB/AHB peripherals and of the I/O port, the window found last.
    static constexpr std::uint32_t kPageShift = 10;
    static constexpr std::uint32_t kApbBase = 0x4000'0000u, kApbSpan = 0x3'0000u;
    static constexpr std::uint32_t kIoPortBase = 0x5000'0000u, kIoPortSpan = 0x1000u;
    mutable std::array<const Region*, (kApbSpan >> kPageShift)> apb_pages_{};
    mutable std::array<const Region*, (kIoPortSpan >> kPageShift)> io_pages_{};
    Diagnostics* diagnostics_ = nullptr;
    std::function<void(std::uint32_t, unsigned)> sram_listener_;
    std::function<void(std::uint32_t, unsigned, std::uint32_t)> device_read_listener_;
};

}  // namespace sim
