#pragma once
// What the translator works out about the instructions of a block before it emits code for
// them (core/translator.h): which it takes, which end a block, the flags each writes and needs,
// and the slowest path through the block.
#include <cstdint>
#include <vector>

#include "core/op.h"

namespace sim::core::block {

// The slots of one 64-bit flash line: its four halfwords' slots, in one aligned block.
inline constexpr unsigned kSlotsPerLine = 4;
inline constexpr std::uintptr_t kLineBytes = kSlotsPerLine * sizeof(Op);
inline bool first_of_line(const Op* slot) {
    return (reinterpret_cast<std::uintptr_t>(slot) & (kLineBytes - 1)) == 0;
}
// A 32-bit instruction in the last slot has its second half in the next line.
inline bool last_of_line(const Op* slot) {
    return (reinterpret_cast<std::uintptr_t>(slot) & (kLineBytes - 1)) == kLineBytes - sizeof(Op);
}
inline Op* line_of(Op* slot) {
    return reinterpret_cast<Op*>(reinterpret_cast<std::uintptr_t>(slot) & ~(kLineBytes - 1));
}

// Flags as a bit set, for the liveness that drops flag updates a later instruction of the
// same block overwrites unread.
enum : unsigned { kN = 1, kZ = 2, kC = 4, kV = 8, kNZ = kN | kZ, kNZCV = 15 };

bool is_load(OpKind k);
bool is_store(OpKind k);
unsigned access_size(OpKind k);
bool register_offset(OpKind k);  // the address is Rn + Rm
bool ends_block(const Op& op);   // every branch
// A forward conditional branch: the block goes on after it (the branch may land further on in
// the same block, or leave it).
bool goes_on_after(const Op& op);
bool translatable(const Op& op);

// Flags an instruction writes for certain, and flags it needs to be right before it (all of
// them where the block may leave before it: the execute loop then sees them).
struct FlagUse {
    unsigned writes = 0;
    unsigned reads = 0;
};
FlagUse flag_use(const Op& op);

// One instruction of a block, with what the translation worked out for it.
struct Planned {
    Op* slot = nullptr;
    Op op;                     // the decoded instruction
    unsigned live = kNZCV;     // flags read after it before they are written again
    bool enters_line = false;  // its slot is the first of a flash line, reached from the one before
    std::uint64_t rest = 0;    // the slowest path through the block after it, in cycles
    int target = -1;           // a forward conditional branch's target within the block (its index)
    bool joins = false;        // a branch of the block lands here
};

// Where forward conditional branches land within the block (`target`, `joins`).
void link_branches(std::vector<Planned>& plan);
// Each instruction's `live` flags, backwards over the linked plan: every flag is live where the
// block ends or may leave; a branch that lands within the block needs its condition's flags
// and those live on either way.
void work_out_flag_liveness(std::vector<Planned>& plan);

// The slowest path through a block, in cycles, every fetch and every data read that may go to
// flash waiting `ws`; each instruction's `rest`, the slowest path after it.
std::uint64_t slowest(std::vector<Planned>& plan, unsigned ws);

}  // namespace sim::core::block
