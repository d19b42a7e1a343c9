#include "core/block_plan.h"

#include "base/memory.h"

namespace sim::core::block {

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
        case OpKind::Pop: return (op.imm & 0x8000u) != 0;
        default: return is_conditional_branch(op.kind);
    }
}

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

std::uint64_t slowest(const std::vector<Planned>& plan, unsigned ws) {
    std::uint64_t total = ws;  // the entry's line
    for (const Planned& p : plan) {
        const Op& op = p.op;
        total += op_cycles(op.kind);
        if (p.enters_line) total += ws;
        if (is_conditional_branch(op.kind) || op.kind == OpKind::BcondAbs) {
            total += kTakenBranchExtra;
        }
        switch (op.kind) {
            case OpKind::Push:
            case OpKind::Stm:
            case OpKind::Ldm: total += kCyclesPerRegister * op.aux; break;
            case OpKind::Pop:
                total += kCyclesPerRegister * op.aux;
                if (op.imm & 0x8000u) total += kPopPcExtra;
                break;
            case OpKind::LdrConst:
            case OpKind::LdrAbs: total += ws; break;
            case OpKind::Bl:
            case OpKind::BlAbs:
                if (last_of_line(p.slot)) total += ws;
                break;
            default:
                if (is_load(op.kind)) total += ws;
                break;
        }
    }
    return total;
}

}  // namespace sim::core::block
