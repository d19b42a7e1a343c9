#pragma once
// Small Thumb programs for the core's tests: assembled and linked with the cross toolchain at
// test time, so each test keeps its program beside its expectations.
//
// Every program gets a vector table (SP at the top of SRAM, Reset_Handler, weak handlers named
// NMI_Handler, HardFault_Handler, SVC_Handler, PendSV_Handler, SysTick_Handler and
// IRQ0_Handler..IRQ31_Handler that default to a `b .` loop at `Default_Handler`).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "base/bus.h"
#include "base/elf_image.h"
#include "base/scheduler.h"
#include "base/trace.h"
#include "core/cpu.h"

namespace core_test {

// Assembles `source` (unified syntax, Thumb, Cortex-M0+) into an image; throws with the
// assembler's messages on error.
sim::ElfImage assemble(const std::string& source);

// A chip reduced to the core, its memories and whatever devices a test maps.
struct Board {
    sim::Scheduler scheduler;
    sim::Bus bus;
    sim::Cpu cpu{bus, scheduler};
    sim::Trace trace;
    sim::ElfImage image;

    explicit Board(const std::string& source);

    std::uint32_t symbol(const std::string& name) const;
    std::uint32_t word(std::uint32_t addr);
    std::uint32_t global(const std::string& name) { return word(symbol(name)); }
    // The ids the program's LOG macro recorded, in order: "1 2 3".
    std::string log();
    // Runs until the program reaches the `name` label (a breakpoint there) or `limit` passes.
    sim::StopReason run_to(const std::string& name, sim::Picos limit = sim::kPicosPerMilli);
};

// A core with empty memories, for one instruction at a time: a test writes its halfwords into
// flash or SRAM, sets the registers and flags it needs and steps it.
struct BareCore {
    sim::Scheduler scheduler;
    sim::Bus bus;
    sim::Cpu cpu{bus, scheduler};

    BareCore() { cpu.set_idle_skipping(false); }

    // Writes `code` at `addr` and points the core there (Thread mode, nothing pending).
    void place(std::uint32_t addr, std::initializer_list<std::uint16_t> code);
    // Runs the instruction at the PC; returns the cycles it took.
    std::uint64_t step();
};

}  // namespace core_test
