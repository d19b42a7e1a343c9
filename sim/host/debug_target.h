#pragma once
// What the GDB stub needs of the core it debugs. The registers are numbered as in the target
// description the stub gives gdb: r0-r12, sp, lr, pc, xpsr, then msp, psp, primask, control.
#include <cstddef>
#include <cstdint>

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
};

}  // namespace sim::host
