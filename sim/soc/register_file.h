#pragma once
// The registers of one memory-mapped block: their names, reset values and which bits exist,
// which software can write and which the model gives their effect. Devices built from plain
// 32-bit registers keep their values here and let it report, through Diagnostics, every access
// the model does not implement: a hole in the map, a reserved bit written, or a field written
// away from its reset value whose effect is not modelled. Each (register, bit) is reported once,
// so a firmware loop that repeats the write does not flood the report.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "soc/device.h"
#include "soc/diagnostics.h"

namespace sim {

struct RegisterSpec {
    std::string_view name;
    std::uint32_t offset;
    std::uint32_t reset;
    std::uint32_t fields;    // bits the chip has; the rest are reserved
    std::uint32_t writable;  // bits software writes (the rest are read-only or reserved)
    std::uint32_t modelled;  // field bits whose effect the model implements (effect-free storage
                             // counts as implemented)
    bool read_modelled = true;  // false: the value a read returns is not what the chip returns
};

class RegisterFile {
public:
    static constexpr int kNone = -1;

    RegisterFile(std::string_view device, std::span<const RegisterSpec> specs, Diagnostics& diag)
        : device_(device), specs_(specs.begin(), specs.end()), diag_(diag) {
        values_.resize(specs_.size());
        reported_.resize(specs_.size());
        read_reported_.resize(specs_.size());
        std::uint32_t top = 0;
        for (const auto& s : specs_) top = s.offset > top ? s.offset : top;
        index_.assign(top / 4 + 1, kNone);
        for (std::size_t i = 0; i < specs_.size(); ++i) {
            index_[specs_[i].offset / 4] = static_cast<int>(i);
        }
        reset();
    }

    void reset() {
        for (std::size_t i = 0; i < specs_.size(); ++i) values_[i] = specs_[i].reset;
    }

    // Index of the register holding byte `offset`, or kNone for a hole in the map.
    int index_of(std::uint32_t offset) const {
        const std::uint32_t word = offset / 4;
        return word < index_.size() ? index_[word] : kNone;
    }
    const RegisterSpec& spec(int index) const { return specs_[static_cast<std::size_t>(index)]; }
    std::uint32_t& value(int index) { return values_[static_cast<std::size_t>(index)]; }
    std::uint32_t value(int index) const { return values_[static_cast<std::size_t>(index)]; }

    std::string_view name_of(std::uint32_t offset) const {
        const int i = index_of(offset);
        return i == kNone ? std::string_view{} : specs_[static_cast<std::size_t>(i)].name;
    }

    // The common write: the lanes of `value` merged into the register, read-only bits kept,
    // unimplemented bits reported. Returns the new register value (already stored).
    std::uint32_t write(int index, std::uint32_t offset, std::uint32_t value, unsigned size) {
        std::uint32_t& reg = this->value(index);
        const RegisterSpec& s = spec(index);
        const std::uint32_t merged = merge_lanes(reg, offset, value, size);
        check_write(index, merged);
        reg = (reg & ~s.writable) | (merged & s.writable);
        return reg;
    }

    // Reports the bits of `written` (a whole-register view of a write) that the model does not
    // implement: reserved bits or unmodelled fields written away from their reset value.
    void check_write(int index, std::uint32_t written) {
        const RegisterSpec& s = spec(index);
        const std::uint32_t away = (written ^ s.reset);
        const std::uint32_t reserved = away & ~s.fields & ~reported(index);
        const std::uint32_t unmodelled = away & s.fields & ~s.modelled & ~reported(index);
        if (reserved != 0) report(index, reserved, written, "reserved bits written");
        if (unmodelled != 0) report(index, unmodelled, written, "not modelled");
    }

    // Reports bits whose effect the model lacks, found by the device itself (a value of a
    // field that is not modelled even though the field is).
    void report(int index, std::uint32_t bits, std::uint32_t written, std::string_view what) {
        reported_[static_cast<std::size_t>(index)] |= bits;
        char text[128];
        std::snprintf(text, sizeof text, "%.*s: bits 0x%08X written as 0x%08X: %.*s",
                      static_cast<int>(spec(index).name.size()), spec(index).name.data(),
                      static_cast<unsigned>(bits), static_cast<unsigned>(written & bits),
                      static_cast<int>(what.size()), what.data());
        diag_.unimplemented(device_, spec(index).offset, text);
    }

    // A read whose value the model does not produce; reported once per register.
    void check_read(int index) {
        const auto i = static_cast<std::size_t>(index);
        if (spec(index).read_modelled || read_reported_[i]) return;
        read_reported_[i] = true;
        char text[96];
        std::snprintf(text, sizeof text, "%.*s: read, its value is not modelled",
                      static_cast<int>(spec(index).name.size()), spec(index).name.data());
        diag_.unimplemented(device_, spec(index).offset, text);
    }

    // An access to an offset where the block has no register.
    void report_hole(std::uint32_t offset, bool write) {
        diag_.unimplemented(device_, offset & ~3u, write ? "write to an offset with no register"
                                                         : "read of an offset with no register");
    }

    std::string_view device() const { return device_; }
    Diagnostics& diagnostics() const { return diag_; }

private:
    std::uint32_t reported(int index) const { return reported_[static_cast<std::size_t>(index)]; }

    std::string_view device_;
    std::vector<RegisterSpec> specs_;
    Diagnostics& diag_;
    std::vector<std::uint32_t> values_;
    std::vector<std::uint32_t> reported_;
    std::vector<bool> read_reported_;
    std::vector<int> index_;
};

}  // namespace sim
