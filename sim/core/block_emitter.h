#pragma once
// The host code of one block (x86-64, emitted with asmjit): what core/translator.h describes,
// instruction by instruction.
#include <asmjit/x86.h>

#include <cstdint>
#include <vector>

#include "core/block_plan.h"
#include "core/translator.h"

namespace sim::core::block {

// Pinned host registers while translated code runs (callee-saved, so the calls into the core
// keep them): the core's registers and the cycle counter; the two memories unless they lie
// near the core's registers (then these hold guest registers). The limit and the instruction
// counter are in the stack frame the entry sets up, where blocks run.
namespace pinned {
inline const asmjit::x86::Gp base = asmjit::x86::rbx;
inline const asmjit::x86::Gp cycles = asmjit::x86::r12;
inline const asmjit::x86::Gp sram = asmjit::x86::r15;
inline const asmjit::x86::Gp flash = asmjit::x86::rbp;
inline const asmjit::x86::Mem limit = asmjit::x86::qword_ptr(asmjit::x86::rsp, 0);
inline const asmjit::x86::Mem instructions = asmjit::x86::qword_ptr(asmjit::x86::rsp, 8);
inline constexpr int kFrame = 24;  // the two and an alignment slot
}  // namespace pinned

// Code every block shares, built once with the runtime for the fetch settings and wait states
// the blocks are built with (a change of either drops them all, and rebuilds this).
struct Stubs {
    // The fetch model's step for a line not marked as held (its first slot in r8, its line
    // number in edi where the prefetch buffer's test needs it), from the line fetched last as
    // stored. Called; it keeps every register but rcx, rdx, rsi and rdi.
    const void* fill_anywhere = nullptr;
    // The same for a branch to a register's address (whose guest registers are stored): it
    // keeps every register but rdx, rdi and r9 to r11.
    const void* fill_indirect = nullptr;
    // The table's entries for a slot without a block (back to the execute loop at the slot in
    // rsi), before and past the fetch.
    const void* miss = nullptr;
    const void* fetched_miss = nullptr;
};
// Emits the stubs into `a` (appended to the runtime's code); their labels, in Stubs' order.
struct StubLabels {
    asmjit::Label fill_anywhere, fill_indirect;
};
StubLabels emit_stubs(asmjit::x86::Assembler& a, const Translator::Machine& machine,
                      unsigned wait_states);

// Emits the block `plan` into `a`: entered only while its slowest path (`bound` cycles) fits
// before the limit, chained to other blocks through `entries` (one per flash slot; `fetched`
// the same blocks' entries past the fetch of their first line, for a branch that has done it),
// leaving through `exit` (the reason in eax, its value in rsi); `stale` set means the blocks
// were dropped while this one ran. Returns the label of the entry past the fetch.
asmjit::Label emit(asmjit::x86::Assembler& a, const Translator::Machine& machine,
                   unsigned wait_states, const void* const* entries, const void* const* fetched,
                   const void* exit, const Stubs& stubs, const bool* stale,
                   const std::vector<Planned>& plan, std::uint64_t bound);

}  // namespace sim::core::block
