#pragma once
// What the simulator says when the firmware faults: the reason, where (PC and the function it
// falls in), the address of a bus fault, the registers and the time. Printed instead of letting
// the firmware loop silently in its HardFault handler.
#include <cstdint>
#include <string>

#include "base/time.h"

namespace sim {

struct FaultReport {
    std::string reason;    // "bus fault on read", "undefined instruction", ...
    std::string detail;    // more about the reason, may be empty
    std::uint32_t pc = 0;  // the faulting instruction
    std::string symbol;    // "main+0x1a", or empty without symbols
    bool has_address = false;
    std::uint32_t address = 0;  // the bus address of a bus fault or unaligned access
    std::uint32_t regs[16] = {};
    std::uint32_t xpsr = 0;
    std::uint32_t msp = 0;
    std::uint32_t psp = 0;
    bool primask = false;
    std::uint32_t control = 0;
    Picos time = 0;
    std::uint64_t cycles = 0;

    // Several lines of text, ending with a newline.
    std::string format() const;
};

}  // namespace sim
