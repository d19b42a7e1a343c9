#pragma once
// What the GDB stub needs of the core it debugs. The registers are numbered as in the target
// description the stub gives gdb: r0-r12, sp, lr, pc, xpsr, then msp, psp, primask, control.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/cpu.h"

namespace sim::host {

class DebugTarget {
public:
    static constexpr int kRegisterCount = 21;
    enum Register { kSp = 13, kLr = 14, kPc = 15, kXpsr = 16, kMsp, kPsp, kPrimask, kControl };

    virtual ~DebugTarget() = default;

    virtual std::uint32_t read_register(int n) = 0;
    virtual void write_register(int n, std::uint32_t value) = 0;
    // false: some byte is not readable (or writable) memory; nothing is written then.
    virtual bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t count) = 0;
    virtual bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t count) = 0;
    virtual void insert_breakpoint(std::uint32_t addr) = 0;
    virtual void remove_breakpoint(std::uint32_t addr) = 0;
    // Executes one instruction (or takes one exception) and tells why it stopped; the
    // instruction at a breakpoint's address runs too.
    virtual StopReason step() = 0;

    // Data watchpoints: the whole set, replaced at each change (the core's DWT comparators).
    struct Watch {
        std::uint32_t addr = 0;
        std::uint32_t len = 0;
        bool on_read = false;
        bool on_write = false;
    };
    virtual void set_watchpoints(const std::vector<Watch>& watches) { (void)watches; }
    // The watchpoint address of the last Watchpoint stop.
    virtual std::uint32_t watch_hit() const { return 0; }
    // A system reset; the core stays halted at its reset vector. false: not possible.
    virtual bool system_reset() { return false; }
};

}  // namespace sim::host
