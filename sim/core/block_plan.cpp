/*
 * Works out, before any host code is emitted, which flags each instruction of a block must leave
 * behind and how many cycles its slowest path can take. Small predicates sort the opcodes; three
 * passes then fill in one shared vector of Planned entries. link_branches has to run first,
 * because the liveness and timing passes both read the targets it sets. Those two walk backwards
 * and need only one sweep: a linked branch always goes forward, so the results at its target are
 * already known when the branch is reached.
 */
#include "core/block_plan.h"

#include <algorithm>

#include "base/memory.h"
#include "core/decoder.h"

namespace sim::core::block {

// LdrConst, LdrAbs, Pop and Ldm are left out on purpose: own_cycles and translatable name them in
// cases of their own.
bool is_load(OpKind k) {
    switch (k) {
        case OpKind::LdrsbR:
        case OpKind::LdrR:
        case OpKind::LdrhR:
        case OpKind::LdrbR:
        case OpKind::LdrshR:
        case OpKind::LdrI:
        case OpKind::LdrbI:
        case OpKind::LdrhI: return true;
        default: return false;
    }
}

// Push and Stm are not counted here, so a caller that must catch every write to memory has to name
// them as well.
bool is_store(OpKind k) {
    switch (k) {
        case OpKind::StrR:
        case OpKind::StrhR:
        case OpKind::StrbR:
        case OpKind::StrI:
        case OpKind::StrbI:
        case OpKind::StrhI: return true;
        default: return false;
    }
}

// Meaningful only once is_load or is_store has said yes: words and kinds that touch no memory both
// fall through to 4.
unsigned access_size(OpKind k) {
    switch (k) {
        case OpKind::LdrsbR:
        case OpKind::LdrbR:
        case OpKind::LdrbI:
        case OpKind::StrbR:
        case OpKind::StrbI: return 1;
        case OpKind::LdrhR:
        case OpKind::LdrshR:
        case OpKind::LdrhI:
        case OpKind::StrhR:
        case OpKind::StrhI: return 2;
        default: return 4;
    }
}

bool register_offset(OpKind k) {
    switch (k) {
        case OpKind::LdrsbR:
        case OpKind::LdrR:
        case OpKind::LdrhR:
        case OpKind::LdrbR:
        case OpKind::LdrshR:
        case OpKind::StrR:
        case OpKind::StrhR:
        case OpKind::StrbR: return true;
        default: return false;
    }
}

// Instructions that end a block: every branch.
bool ends_block(const Op& op) {
    switch (op.kind) {
        case OpKind::AddPcR:
        case OpKind::MovPc:
        case OpKind::Bx:
        case OpKind::Blx:
        case OpKind::B:
        case OpKind::BAbs:
        case OpKind::BcondAbs:
        case OpKind::Bl:
        case OpKind::BlAbs: return true;
        // Bit 15 of the register list is PC. A list of 0x8010 pops r4 and PC and so branches;
        // 0x0010 pops only r4 and the block goes on.
        case OpKind::Pop: return (op.imm & 0x8000u) != 0;
        // True for a conditional branch even where goes_on_after lets the block continue past it,
        // so this answer alone does not settle where a block stops.
        default: return is_conditional_branch(op.kind);
    }
}

// The offset counts slots and is signed, hence the cast: 0xFFFFFFFC is -4, a backward branch, and
// would pass as a huge forward one if compared unsigned.
bool goes_on_after(const Op& op) {
    return is_conditional_branch(op.kind) && op.a == 0 && static_cast<std::int32_t>(op.imm) > 0;
}

void link_branches(std::vector<Planned>& plan) {
    // The plan is consecutive slots, so a slot's index is its distance from the first.
    for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
        if (!goes_on_after(plan[i].op)) continue;
        // A branch at index 2 with an offset of 3 lands at index 5. In a plan of six it is linked;
        // in a plan of five the target stays -1 and taking the branch leaves the block.
        const std::size_t to = i + static_cast<std::int32_t>(plan[i].op.imm);
        if (to >= plan.size()) continue;
        plan[i].target = static_cast<int>(to);
        plan[to].joins = true;
    }
}

namespace {

// The flags a branch condition tests.
unsigned condition_flags(unsigned cond) {
    switch (cond) {
        case kEq:
        case kNe: return kZ;
        case kCs:
        case kCc: return kC;
        case kMi:
        case kPl: return kN;
        case kVs:
        case kVc: return kV;
        case kHi:
        case kLs: return kC | kZ;
        case kGe:
        case kLt: return kN | kV;
        // GT needs Z clear and N equal to V, and LE is its opposite, so both depend on three
        // flags.
        case kGt:
        case kLe: return kZ | kN | kV;
        default: return 0;
    }
}

}  // namespace

void work_out_flag_liveness(std::vector<Planned>& plan) {
    const std::size_t n = plan.size();
    // The extra entry at index n lets the last instruction look one past itself without a special
    // case.
    std::vector<unsigned> live_in(n + 1, kNZCV);  // past the end: the block has left
    for (std::size_t i = n; i-- > 0;) {
        Planned& p = plan[i];
        p.live = live_in[i + 1];
        FlagUse use = flag_use(p.op);
        if (p.target >= 0) {
            // Either way may be taken, so a flag is live if the fall-through or the target still
            // reads it.
            p.live |= live_in[static_cast<std::size_t>(p.target)];
            // flag_use asks for every flag at a branch because it may leave the block. This one
            // stays inside, so only its condition counts: a BEQ needs Z, and an N set before it
            // can be dropped if both ways overwrite it.
            use = {0, condition_flags(branch_condition(p.op.kind))};
        }
        // Writes are removed before reads are added, so that an instruction doing both still needs
        // its input. ADCS writes all four flags and reads C, giving (live & ~15) | 4 = 4: an ADDS
        // just before it has to produce only C.
        live_in[i] = (p.live & ~use.writes) | use.reads;
    }
}

// A kind that is not named is refused, so a new OpKind stays untranslated until it is added here.
bool translatable(const Op& op) {
    switch (op.kind) {
        case OpKind::MovsR:
        case OpKind::LslsI:
        case OpKind::LsrsI:
        case OpKind::AsrsI:
        case OpKind::AddsR:
        case OpKind::SubsR:
        case OpKind::AddsI:
        case OpKind::SubsI:
        case OpKind::MovsI:
        case OpKind::CmpI:
        case OpKind::Ands:
        case OpKind::Eors:
        case OpKind::LslsR:
        case OpKind::LsrsR:
        case OpKind::AsrsR:
        case OpKind::Adcs:
        case OpKind::Sbcs:
        case OpKind::Rors:
        case OpKind::Tst:
        case OpKind::Rsbs:
        case OpKind::CmpR:
        case OpKind::Cmn:
        case OpKind::Orrs:
        case OpKind::Muls:
        case OpKind::Bics:
        case OpKind::Mvns:
        case OpKind::AddHi:
        case OpKind::AddSpR:
        case OpKind::AddPcR:
        case OpKind::AddConst:
        case OpKind::CmpHi:
        case OpKind::MovHi:
        case OpKind::MovSp:
        case OpKind::MovPc:
        case OpKind::SetConst:
        case OpKind::Bx:
        case OpKind::Blx:
        case OpKind::LdrConst:
        case OpKind::AddSpI:
        case OpKind::SpAdd:
        case OpKind::SpSub:
        case OpKind::Sxth:
        case OpKind::Sxtb:
        case OpKind::Uxth:
        case OpKind::Uxtb:
        case OpKind::Rev:
        case OpKind::Rev16:
        case OpKind::Revsh:
        case OpKind::Push:
        case OpKind::Pop:
        case OpKind::Stm:
        case OpKind::Ldm:
        case OpKind::Nop:
        case OpKind::B:
        case OpKind::BAbs:
        case OpKind::BcondAbs:
        case OpKind::Bl:
        case OpKind::BlAbs: return true;
        case OpKind::LdrAbs: return true;
        default: return is_load(op.kind) || is_store(op.kind) || is_conditional_branch(op.kind);
    }
}

// Errs towards keeping flags: claiming a write that may not happen would let an earlier, still
// needed update be dropped.
FlagUse flag_use(const Op& op) {
    switch (op.kind) {
        case OpKind::MovsR:
        case OpKind::MovsI:
        case OpKind::Ands:
        case OpKind::Eors:
        case OpKind::Tst:
        case OpKind::Orrs:
        case OpKind::Muls:
        case OpKind::Bics:
        case OpKind::Mvns: return {kNZ, 0};
        // C only when the amount is not 0: a register shift keeps the C it had otherwise.
        case OpKind::LslsR:
        // With ADDS, a shift by register and then BCS, the branch may still see the carry of the
        // ADDS. Counting C as written here would lose it.
        case OpKind::LsrsR:
        case OpKind::AsrsR:
        case OpKind::Rors: return {kNZ, 0};
        case OpKind::LslsI:
        case OpKind::LsrsI:
        case OpKind::AsrsI: return {kNZ | kC, 0};
        case OpKind::AddsR:
        case OpKind::SubsR:
        case OpKind::AddsI:
        case OpKind::SubsI:
        case OpKind::CmpI:
        case OpKind::Rsbs:
        case OpKind::CmpR:
        case OpKind::Cmn:
        case OpKind::CmpHi: return {kNZCV, 0};
        case OpKind::Adcs:
        case OpKind::Sbcs: return {kNZCV, kC};
        case OpKind::AddHi:
        case OpKind::AddConst:
        case OpKind::MovHi:
        case OpKind::SetConst:
        case OpKind::LdrConst:
        case OpKind::LdrAbs:
        case OpKind::AddSpI:
        case OpKind::SpAdd:
        case OpKind::Sxth:
        case OpKind::Sxtb:
        case OpKind::Uxth:
        case OpKind::Uxtb:
        case OpKind::Rev:
        case OpKind::Rev16:
        case OpKind::Revsh:
        case OpKind::Nop: return {0, 0};
        default: return {0, kNZCV};  // may leave the block, or ends it
    }
}

namespace {

// An instruction's own cycles at most, its fetch apart.
std::uint64_t own_cycles(const Planned& p, unsigned ws) {
    const Op& op = p.op;
    std::uint64_t total = op_cycles(op.kind);
    switch (op.kind) {
        case OpKind::Push:
        case OpKind::Stm:
        // The register count is in `aux`, so a transfer of four registers adds four times
        // kCyclesPerRegister.
        case OpKind::Ldm: total += kCyclesPerRegister * op.aux; break;
        case OpKind::Pop:
            total += kCyclesPerRegister * op.aux;
            if (op.imm & 0x8000u) total += kPopPcExtra;
            break;
        case OpKind::LdrConst:
        // The value is read from flash as data, which waits like any other flash read.
        case OpKind::LdrAbs: total += ws; break;
        case OpKind::Bl:
        case OpKind::BlAbs:
            // BL takes two halfwords. In the fourth slot of a line its second half costs the fetch
            // of the next line too.
            if (last_of_line(p.slot)) total += ws;
            break;
        default:
            // The address is known only at run time and may be in flash, so the wait is charged to
            // each such load.
            if (is_load(op.kind)) total += ws;
            break;
    }
    return total;
}

}  // namespace

std::uint64_t slowest(std::vector<Planned>& plan, unsigned ws) {
    // Backwards: the slowest path from each instruction to the block's end or an exit. A
    // taken branch pays its extra cycle and, landing within the block, the fetch of its
    // target's line and the path on from the target (whose own line fetch it has done).
    const std::size_t n = plan.size();
    std::vector<std::uint64_t> from(n + 1, 0);       // from the instruction's fetch on
    std::vector<std::uint64_t> from_past(n + 1, 0);  // its line already fetched
    for (std::size_t i = n; i-- > 0;) {
        Planned& p = plan[i];
        // Leaves out the instruction's own cycles but includes the next one's line fetch, if it
        // has one.
        p.rest = from[i + 1];
        std::uint64_t after = from[i + 1];
        if (is_conditional_branch(p.op.kind) || p.op.kind == OpKind::BcondAbs) {
            std::uint64_t taken = kTakenBranchExtra;
            if (p.target >= 0) taken += ws + from_past[static_cast<std::size_t>(p.target)];
            // The slower way counts: if falling through costs 6 cycles and taking the branch 4,
            // the bound uses 6.
            after = std::max(after, taken);
        }
        from_past[i] = own_cycles(p, ws) + after;
        from[i] = (p.enters_line ? ws : 0) + from_past[i];
    }
    // Added once here because `enters_line` marks only lines reached from the instruction before.
    // Marking the first instruction as well would charge its line twice.
    return ws + from[0];  // the entry's line
}

}  // namespace sim::core::block
