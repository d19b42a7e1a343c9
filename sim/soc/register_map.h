#pragma once
// The registers of one memory-mapped block: where the block sits, the registers' names, reset
// values and which bits exist, which software can write and which the model gives their effect,
// and the reports of every access the model does not implement (through Diagnostics): a hole
// in the map, a reserved bit written, a field written away from its reset value whose effect
// is not modelled, a read whose value is not modelled. Each (register, bit) and each hole is
// reported once, so a firmware loop that repeats the access does not flood the report.
//
// Every peripheral owns one (see MappedDevice). Devices built from plain 32-bit registers keep
// their values here too; devices whose registers are views of model state (a timer's counter,
// a USART's flags) keep the values in members and use the map for the layout, the names and
// the reports. Either way reset() or reset_value() gives back the reset values.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/device.h"
#include "base/diagnostics.h"

namespace sim {

// One register as this chip has it.
struct RegisterLayout {
    std::string_view name;
    std::uint32_t offset;
    std::uint32_t reset;
    std::uint32_t fields;       // bits the chip has; the rest are reserved
    std::uint32_t writable;     // bits software writes (the rest are read-only or reserved)
    std::uint32_t modelled;     // field bits whose effect the model implements (effect-free storage
                                // counts as implemented)
    bool read_modelled = true;  // false: the value a read returns is not what the chip returns
};

class RegisterMap {
public:
    static constexpr int kNone = -1;

    // `device` names the block in reports ("RCC"); it occupies [base, base + window) on the bus.
    RegisterMap(std::string device, std::uint32_t base, std::uint32_t window,
                std::span<const RegisterLayout> layouts, Diagnostics& diag)
        : device_(std::move(device)),
          base_(base),
          window_(window),
          layouts_(layouts.begin(), layouts.end()),
          diag_(diag) {
        values_.resize(layouts_.size());
        reported_.resize(layouts_.size());
        noted_.resize(layouts_.size());
        read_reported_.resize(layouts_.size());
        holes_reported_.resize(window_ / 4);
        std::uint32_t top = 0;
        for (const auto& l : layouts_) top = l.offset > top ? l.offset : top;
        index_.assign(top / 4 + 1, kNone);
        for (std::size_t i = 0; i < layouts_.size(); ++i) {
            index_[layouts_[i].offset / 4] = static_cast<int>(i);
        }
        reset();
    }

    std::string_view device() const { return device_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t window() const { return window_; }
    std::span<const RegisterLayout> layouts() const { return layouts_; }
    Diagnostics& diagnostics() const { return diag_; }

    // Every value kept here back to its reset value.
    void reset() {
        for (std::size_t i = 0; i < layouts_.size(); ++i) values_[i] = layouts_[i].reset;
    }

    // Index of the register holding byte `offset`, or kNone for a hole in the map.
    int index_of(std::uint32_t offset) const {
        const std::uint32_t word = offset / 4;
        return word < index_.size() ? index_[word] : kNone;
    }
    const RegisterLayout& layout(int index) const {
        return layouts_[static_cast<std::size_t>(index)];
    }
    std::uint32_t& value(int index) { return values_[static_cast<std::size_t>(index)]; }
    std::uint32_t value(int index) const { return values_[static_cast<std::size_t>(index)]; }
    // The reset value of the register at `offset` (0 for a hole).
    std::uint32_t reset_value(std::uint32_t offset) const {
        const int i = index_of(offset);
        return i == kNone ? 0 : layout(i).reset;
    }

    std::string_view name_of(std::uint32_t offset) const {
        const int i = index_of(offset);
        return i == kNone ? std::string_view{} : layout(i).name;
    }

    // The common write: the lanes of `value` merged into the register, read-only bits kept,
    // unimplemented bits reported. Returns the new register value (already stored).
    std::uint32_t write(int index, std::uint32_t offset, std::uint32_t value, unsigned size) {
        std::uint32_t& reg = this->value(index);
        const RegisterLayout& l = layout(index);
        const std::uint32_t merged = merge_lanes(reg, offset, value, size);
        check_write(index, merged);
        reg = (reg & ~l.writable) | (merged & l.writable);
        return reg;
    }

    // Reports the bits of `written` (a whole-register view of a write) that the model does not
    // implement: reserved bits or unmodelled fields written away from their reset value.
    void check_write(int index, std::uint32_t written) {
        const RegisterLayout& l = layout(index);
        const std::uint32_t away = (written ^ l.reset);
        const std::uint32_t reserved = away & ~l.fields & ~reported(index);
        const std::uint32_t unmodelled = away & l.fields & ~l.modelled & ~reported(index);
        if (reserved != 0) report(index, reserved, written, "reserved bits written");
        if (unmodelled != 0) report(index, unmodelled, written, "not modelled");
    }

    // Reports bits whose effect the model lacks, found by the device itself (a value of a
    // field that is not modelled even though the field is), with the value written.
    void report(int index, std::uint32_t bits, std::uint32_t written, std::string_view what) {
        reported_[static_cast<std::size_t>(index)] |= bits;
        char text[128];
        std::snprintf(text, sizeof text, "%.*s: bits 0x%08X written as 0x%08X: %.*s",
                      static_cast<int>(layout(index).name.size()), layout(index).name.data(),
                      static_cast<unsigned>(bits), static_cast<unsigned>(written & bits),
                      static_cast<int>(what.size()), what.data());
        diag_.unimplemented(device_, layout(index).offset, text);
    }

    // Reports the bits of a register whose use the model lacks ("CR2: bits 0x00000080: TI1S
    // not modelled"), each bit once; with `bits` 0, `what` alone, once per register.
    void report_bits(int index, std::uint32_t bits, std::string_view what) {
        const auto i = static_cast<std::size_t>(index);
        char text[160];
        if (bits == 0) {
            if (noted_[i]) return;
            noted_[i] = true;
            std::snprintf(text, sizeof text, "%.*s", static_cast<int>(what.size()), what.data());
        } else {
            const std::uint32_t fresh = bits & ~reported_[i];
            if (fresh == 0) return;
            reported_[i] |= fresh;
            std::snprintf(text, sizeof text, "%.*s: bits 0x%08X: %.*s",
                          static_cast<int>(layout(index).name.size()), layout(index).name.data(),
                          static_cast<unsigned>(fresh), static_cast<int>(what.size()), what.data());
        }
        diag_.unimplemented(device_, layout(index).offset, text);
    }

    // A device's own text about the register at `offset`, reported as it stands, every time.
    void report_text(std::uint32_t offset, std::string_view text) {
        diag_.unimplemented(device_, offset & ~3u, text);
    }

    // A read whose value the model does not produce; reported once per register.
    void check_read(int index) {
        const auto i = static_cast<std::size_t>(index);
        if (layout(index).read_modelled || read_reported_[i]) return;
        read_reported_[i] = true;
        char text[96];
        std::snprintf(text, sizeof text, "%.*s: read, its value is not modelled",
                      static_cast<int>(layout(index).name.size()), layout(index).name.data());
        diag_.unimplemented(device_, layout(index).offset, text);
    }

    // An access to an offset where the block has no register; once per offset and direction.
    void report_hole(std::uint32_t offset, bool write) {
        const std::size_t word = offset / 4;
        const std::uint8_t bit = write ? 2 : 1;
        if (word < holes_reported_.size()) {
            if ((holes_reported_[word] & bit) != 0) return;
            holes_reported_[word] |= bit;
        }
        diag_.unimplemented(
            device_, offset & ~3u,
            write ? "write to an offset with no register" : "read of an offset with no register");
    }

private:
    std::uint32_t reported(int index) const { return reported_[static_cast<std::size_t>(index)]; }

    std::string device_;
    std::uint32_t base_;
    std::uint32_t window_;
    std::vector<RegisterLayout> layouts_;
    Diagnostics& diag_;
    std::vector<std::uint32_t> values_;
    std::vector<std::uint32_t> reported_;
    std::vector<bool> noted_;
    std::vector<bool> read_reported_;
    std::vector<std::uint8_t> holes_reported_;
    std::vector<int> index_;
};

// A peripheral described by its RegisterMap: its name, its window on the bus and its register
// names come from the map, so they are stated once.
class MappedDevice : public Device {
public:
    std::string_view name() const override { return regs_.device(); }
    std::string_view register_name(std::uint32_t offset) const override {
        return regs_.name_of(offset);
    }
    const RegisterMap* register_map() const override { return &regs_; }
    const RegisterMap& registers() const { return regs_; }

protected:
    explicit MappedDevice(RegisterMap regs) : regs_(std::move(regs)) {}

    RegisterMap regs_;
};

}  // namespace sim
