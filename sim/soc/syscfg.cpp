/*
 * Serves bus accesses to the system configuration block from values kept in its RegisterMap, and
 * calls the registered listener when a pin remap bit changes. Both directions look the offset up
 * first, so a hole is reported, reads as 0 and ignores writes.
 */
#include "soc/syscfg.h"

#include <array>

namespace sim {

namespace {

constexpr std::uint32_t kSramPef = 1u << 8;  // write 1 to clear; parity errors never happen

constexpr std::string_view kItlineNames[32] = {
    "ITLINE0",  "ITLINE1",  "ITLINE2",  "ITLINE3",  "ITLINE4",  "ITLINE5",  "ITLINE6",  "ITLINE7",
    "ITLINE8",  "ITLINE9",  "ITLINE10", "ITLINE11", "ITLINE12", "ITLINE13", "ITLINE14", "ITLINE15",
    "ITLINE16", "ITLINE17", "ITLINE18", "ITLINE19", "ITLINE20", "ITLINE21", "ITLINE22", "ITLINE23",
    "ITLINE24", "ITLINE25", "ITLINE26", "ITLINE27", "ITLINE28", "ITLINE29", "ITLINE30", "ITLINE31"};

// CFGR1 as the G031 has it (no UCPD strobes, no I2C3); MEM_MODE reads the boot from main flash.
constexpr auto kRegs = [] {
    std::array<RegisterLayout, 33> r{};
    // CFGR1 must stay at index 0: write() and the remap getters use value(0).
    r[0] = {"CFGR1", 0x00, 0x00000000, 0x00FF01FB, 0x00FF01FB, Syscfg::kPa11Rmp | Syscfg::kPa12Rmp};
    // Bit 8 is modelled but not writable, so writing 1 goes unreported and it still reads 0.
    r[1] = {"CFGR2", 0x18, 0x00000000, 0x0000010B, 0x0000000B, kSramPef};
    std::size_t k = 2;
    for (std::uint32_t line = 0; line < 32; ++line) {
        if (line == 1) continue;  // no ITLINE1 on this part
        r[k++] = {kItlineNames[line], 0x80 + 4 * line, 0, 0, 0, 0, false};
    }
    return r;
}();

}  // namespace

Syscfg::Syscfg(Diagnostics& diag)
    : MappedDevice(RegisterMap("SYSCFG", kBase, kSize, kRegs, diag)) {}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, false);
        return 0;
    }
    regs_.check_read(i);
    return read_lanes(regs_.value(i), offset, size);
}

void Syscfg::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, true);
        return;
    }
    const std::uint32_t before = regs_.value(0) & (kPa11Rmp | kPa12Rmp);
    regs_.write(i, offset, value, size);
    const std::uint32_t after = regs_.value(0) & (kPa11Rmp | kPa12Rmp);
    // The new value is already stored, so the listener can query it; rewriting the same bits calls
    // nothing.
    if (after != before && remap_listener_) remap_listener_();
}

}  // namespace sim
