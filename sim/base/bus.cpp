/*
 * Routes guest accesses to flash, SRAM or a device window. read() and write() check size and
 * alignment, then try the memories, then look the window up with find(). The regions stay sorted
 * by base and free of overlaps, which the binary search relies on; inserting one may move the
 * others, so map() drops every cached pointer and changes the layout number. Device accesses are
 * counted for coverage before the clock gate is asked, so gated ones count as well. Even the const
 * lookups update the caches.
 */
#include "base/bus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/diagnostics.h"

namespace sim {

namespace {

// For a power of two, size - 1 masks the bits that must be zero: a 4-byte access at 0x20000002
// leaves 2 and is refused. The size test comes first because the mask means nothing for a size
// such as 3.
bool valid_access(std::uint32_t addr, unsigned size) {
    return (size == 1 || size == 2 || size == 4) && (addr & (size - 1)) == 0;
}

// The words a direct read's gate test reads for a window without a gate bit.
constexpr std::uint32_t kAllSet = ~0u;
constexpr std::uint32_t kNoneSet = 0;

}  // namespace

// Its size is 0, so contains() is false for every address. Its gate word is null, so it must never
// be passed to direct_read().
const Bus::Region Bus::kNoWindow{};

Bus::Bus() : flash_(kFlashSize, kErasedFlashByte), sram_(kSramSize, 0) {}

// The other overload does the checks and the insertion and throws before any gate is set. Windows
// are never empty and never overlap, so the base picks out exactly one. Both gates are set
// together, as clocked() asks one and direct_read() the other.
void Bus::map(std::uint32_t base, std::uint32_t size, Device& dev, GateBit gate) {
    map(base, size, dev);
    for (Region& r : regions_) {
        if (r.base == base) r.gate_bit = r.direct_gate = gate;
    }
}

void Bus::map(std::uint32_t base, std::uint32_t size, Device& dev,
              std::function<bool()> clock_enabled) {
    // The end is kept in 64 bits: 0xFFFFF000 + 0x1000 would wrap to 0 in 32. Ranges are half open,
    // so a window may start where another ends.
    const std::uint64_t end = std::uint64_t{base} + size;
    auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return base < e && b < end; };
    if (size == 0 || overlaps(kFlashBase, std::uint64_t{kFlashBase} + kFlashSize) ||
        overlaps(kBootAliasBase, kFlashSize) ||
        overlaps(kSramBase, std::uint64_t{kSramBase} + kSramSize)) {
        throw std::invalid_argument("device window overlaps a memory");
    }
    for (const Region& r : regions_) {
        if (overlaps(r.base, std::uint64_t{r.base} + r.size)) {
            throw std::invalid_argument("device window overlaps " + std::string(r.device->name()));
        }
    }
    // A gate asked through a function gets a word with no bit set, which sends direct_read() down
    // the watched path where clocked() calls the function. This has to be worked out before
    // clock_enabled is moved from.
    const GateBit direct_gate{clock_enabled ? &kNoneSet : &kAllSet, 1};
    Region region{base,        size, &dev, std::move(clock_enabled), {}, dev.direct_read(),
                  direct_gate, {}};
    auto at = std::upper_bound(regions_.begin(), regions_.end(), base,
                               [](std::uint32_t b, const Region& r) { return b < r.base; });
    regions_.insert(at, std::move(region));
    // Holders of Region pointers compare this number to learn that theirs are stale.
    ++layout_;
    last_ = nullptr;
    kept_window_ = &kNoWindow;
    apb_pages_.fill(nullptr);  // the vector moved its regions
    io_pages_.fill(nullptr);
}

const Bus::Region* Bus::find(std::uint32_t addr) const {
    // The peripheral buses: the window last found in each 1 KB page (checked, never trusted).
    const Region** page = nullptr;
    // The subtraction is unsigned, so addresses below the base wrap to large values and one
    // comparison checks both ends. 0x40012400 gives 0x12400, and shifted right by 10 that is page
    // 73.
    if (addr - kApbBase < kApbSpan) {
        page = &apb_pages_[(addr - kApbBase) >> kPageShift];
    } else if (addr - kIoPortBase < kIoPortSpan) {
        page = &io_pages_[(addr - kIoPortBase) >> kPageShift];
    }
    // A page can hold several small windows, so the remembered one counts only if it contains the
    // address; a null entry merely means searching again.
    if (page != nullptr && *page != nullptr && (*page)->contains(addr)) return *page;
    const Region* found = search(addr);
    if (page != nullptr) *page = found;
    return found;
}

const Bus::Region* Bus::search(std::uint32_t addr) const {
    if (last_ != nullptr && last_->contains(addr)) return last_;
    // This finds the first window that starts above the address, so the one before it is the only
    // candidate. An address in a gap also steps back to a window, and contains() then rejects it.
    auto it = std::upper_bound(regions_.begin(), regions_.end(), addr,
                               [](std::uint32_t a, const Region& r) { return a < r.base; });
    if (it == regions_.begin()) return nullptr;
    --it;
    if (!it->contains(addr)) return nullptr;
    last_ = &*it;
    return last_;
}

// Needs diagnostics_ to be set. The table has one slot per word, rounded up (6 bytes give 2), and
// each slot keeps its counter's address so that the lookup by name happens once. Bytes and
// halfwords count towards their word.
void Bus::count_access(const Region& region, std::uint32_t offset, bool write) {
    if (region.coverage.empty()) region.coverage.assign((region.size + 3) / 4, nullptr);
    auto*& counts = region.coverage[offset / 4];
    if (counts == nullptr) {
        counts = &diagnostics_->coverage_counts(region.device->name(), offset & ~3u);
    }
    ++(write ? counts->second : counts->first);
}

// The slow side of device_read(). A gated read returns 0 before the device or the listener is
// reached.
std::uint32_t Bus::device_read_watched(const Region& region, std::uint32_t addr, unsigned size) {
    const std::uint32_t offset = addr - region.base;
    if (diagnostics_ != nullptr && diagnostics_->counting_coverage()) {
        count_access(region, offset, false);
    }
    if (!region.clocked()) {
        report_gated(region, offset, false);
        return 0;
    }
    const std::uint32_t v = region.device->read(offset, size);
    if (device_read_listener_) device_read_listener_(addr, size, v);
    return v;
}

// The flag is bit 32, above the value, so the caller follows up effects even when the gate made
// the read 0.
std::uint64_t Bus::direct_read_watched(const Region& region, std::uint32_t addr) {
    return device_read_watched(region, addr, 4) | Device::kFullRead;
}

void Bus::device_write(const Region& region, std::uint32_t addr, std::uint32_t value,
                       unsigned size) {
    const std::uint32_t offset = addr - region.base;
    if (diagnostics_ != nullptr && diagnostics_->counting_coverage()) {
        count_access(region, offset, true);
    }
    if (!region.clocked()) {
        report_gated(region, offset, true);
        return;
    }
    region.device->write(offset, value, size);
}

// Both flash ranges lead to the same bytes: 0x08000010 and 0x00000010 are offset 0x10. Only the
// first byte is tested, which is enough for an aligned access.
const std::uint8_t* Bus::memory_at(std::uint32_t addr) const {
    if (addr - kFlashBase < kFlashSize) return flash_.data() + (addr - kFlashBase);
    if (addr - kBootAliasBase < kFlashSize) return flash_.data() + (addr - kBootAliasBase);
    if (addr - kSramBase < kSramSize) return sram_.data() + (addr - kSramBase);
    return nullptr;
}

// On false `value` is left as it was; a misaligned access is refused without a report, an unmapped
// one with a warning.
bool Bus::read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
    if (!valid_access(addr, size)) return false;
    if (const std::uint8_t* memory = memory_at(addr)) {
        value = load_le(memory, size);
        return true;
    }
    const Region* region = find(addr);
    if (region == nullptr) {
        report_unmapped(addr, false);
        return false;
    }
    value = device_read(*region, addr, size);
    return true;
}

bool Bus::write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    if (!valid_access(addr, size)) return false;
    if (addr - kFlashBase < kFlashSize || addr - kBootAliasBase < kFlashSize) {
        flash_write_ignored(addr, size);
        // True although nothing changed: an ignored flash write is not a bus error.
        return true;
    }
    if (addr - kSramBase < kSramSize) {
        store_le(sram_.data() + (addr - kSramBase), value, size);
        // Called after the store, so the listener finds the new bytes in place.
        if (sram_listener_) sram_listener_(addr, size);
        return true;
    }
    const Region* region = find(addr);
    if (region == nullptr) {
        report_unmapped(addr, true);
        return false;
    }
    device_write(*region, addr, value, size);
    return true;
}

bool Bus::peek_stable(std::uint32_t addr, unsigned size, std::uint32_t& value) const {
    if (!valid_access(addr, size)) return false;
    if (const std::uint8_t* memory = memory_at(addr)) {
        value = load_le(memory, size);
        return true;
    }
    const Region* region = find(addr);
    return region != nullptr && peek_stable(*region, addr, size, value);
}

// Goes straight to the device, so a peek is neither counted nor heard by the listener. With the
// clock off it fails, where read() would give 0.
bool Bus::peek_stable(const Region& region, std::uint32_t addr, unsigned size,
                      std::uint32_t& value) const {
    const std::uint32_t offset = addr - region.base;
    if (!region.clocked()) return false;
    if (!region.device->read_is_stable(offset)) return false;
    value = region.device->read(offset, size);
    return true;
}

void Bus::flash_write_ignored(std::uint32_t addr, unsigned size) {
    if (diagnostics_ != nullptr && diagnostics_->strict()) {
        char text[64];
        std::snprintf(text, sizeof text, "%u-byte write to flash at 0x%08X ignored", size,
                      static_cast<unsigned>(addr));
        // The flash size is a power of two, so the mask gives both ranges one offset: 0x08001234
        // and 0x00001234 are both reported at 0x1234.
        diagnostics_->unimplemented("flash", addr & (kFlashSize - 1), text);
    }
}

// Warns outside strict mode too, unlike the reports of gated accesses and ignored flash writes.
void Bus::report_unmapped(std::uint32_t addr, bool write) const {
    if (diagnostics_ == nullptr) return;
    char text[64];
    std::snprintf(text, sizeof text, "%s of unmapped address 0x%08X (bus error)",
                  write ? "write" : "read", static_cast<unsigned>(addr));
    diagnostics_->warning("bus", text);
}

void Bus::report_gated(const Region& region, std::uint32_t offset, bool write) const {
    if (diagnostics_ == nullptr || !diagnostics_->strict()) return;
    diagnostics_->unimplemented(region.device->name(), offset,
                                write ? "write while the peripheral clock is off (ignored)"
                                      : "read while the peripheral clock is off (reads 0)");
}

}  // namespace sim
