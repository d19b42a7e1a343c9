#include "core/decoder.h"

#include <bit>
#include <cstring>

namespace sim::core {

namespace {

Op make(OpKind kind, unsigned a = 0, unsigned b = 0, unsigned c = 0, std::uint32_t imm = 0) {
    Op op;
    op.kind = kind;
    op.a = static_cast<std::uint8_t>(a);
    op.b = static_cast<std::uint8_t>(b);
    op.c = static_cast<std::uint8_t>(c);
    op.imm = imm;
    return op;
}

// A register-list instruction with its register count.
Op with_count(Op op) {
    op.aux = static_cast<std::uint32_t>(std::popcount(op.imm));
    return op;
}

Op undefined(UndefinedWhy why) {
    return make(OpKind::Undefined, 0, 0, 0, static_cast<std::uint32_t>(why));
}
Op unpredictable() {
    return make(OpKind::Unpredictable);
}

// A branch to `target` from the instruction at ctx.addr.
Op branch(OpKind relative, OpKind absolute, std::uint32_t target, const DecodeContext& ctx,
          unsigned cond = 0) {
    if (target - ctx.region_base < ctx.region_size) {
        const auto slots = static_cast<std::int32_t>(target - ctx.addr) / 2;
        Op op = make(relative, 0, 0, 0, static_cast<std::uint32_t>(slots));
        if (target <= ctx.addr && ctx.addr - target <= kLoopCandidateBytes) op.a = kLoopCandidate;
        return op;
    }
    return make(absolute, cond, 0, 0, target);
}

Op decode_data_processing(std::uint16_t hw) {
    const unsigned rdn = hw & 7;
    const unsigned rm = (hw >> 3) & 7;
    static constexpr OpKind kinds[16] = {
        OpKind::Ands, OpKind::Eors, OpKind::LslsR, OpKind::LsrsR, OpKind::AsrsR, OpKind::Adcs,
        OpKind::Sbcs, OpKind::Rors, OpKind::Tst,   OpKind::Rsbs,  OpKind::CmpR,  OpKind::Cmn,
        OpKind::Orrs, OpKind::Muls, OpKind::Bics,  OpKind::Mvns,
    };
    return make(kinds[(hw >> 6) & 15], rdn, rdn, rm);
}

Op decode_special(std::uint16_t hw, const DecodeContext& ctx) {
    const unsigned op = (hw >> 8) & 3;
    const unsigned rm = (hw >> 3) & 15;
    const unsigned rdn = ((hw >> 4) & 8) | (hw & 7);
    const std::uint32_t pc = ctx.addr + 4;
    switch (op) {
        case 0:  // ADD Rdn, Rm (no flags)
            if (rdn == 15 && rm == 15) return unpredictable();
            if (rdn == 15) return make(OpKind::AddPcR, 0, 0, rm, pc);
            if (rdn == 13 && rm == 15) return unpredictable();
            if (rdn == 13) return make(OpKind::AddSpR, 13, 13, rm);
            if (rm == 15) return make(OpKind::AddConst, rdn, rdn, 0, pc);
            return make(OpKind::AddHi, rdn, rdn, rm);
        case 1:  // CMP Rn, Rm (high registers)
            if (rdn == 15 || rm == 15) return unpredictable();
            return make(OpKind::CmpHi, 0, rdn, rm);
        case 2:  // MOV Rd, Rm (no flags)
            if (rdn == 15) {
                if (rm == 15) return make(OpKind::BAbs, 0, 0, 0, pc);
                return make(OpKind::MovPc, 0, 0, rm);
            }
            if (rdn == 13 && rm == 15) return unpredictable();
            if (rm == 15) return make(OpKind::SetConst, rdn, 0, 0, pc);
            if (rdn == 13) return make(OpKind::MovSp, 13, 0, rm);
            return make(OpKind::MovHi, rdn, 0, rm);
        default:  // BX / BLX
            if ((hw & 7) != 0) return unpredictable();
            if ((hw >> 7) & 1) {
                if (rm == 15) return unpredictable();
                return make(OpKind::Blx, 0, 0, rm, (ctx.addr + 2) | 1u);
            }
            return make(OpKind::Bx, 0, 0, rm);
    }
}

Op decode_misc(std::uint16_t hw) {
    const unsigned sub = (hw >> 8) & 15;
    switch (sub) {
        case 0x0: {
            const std::uint32_t imm = (hw & 0x7Fu) * 4;
            return make((hw & 0x80) ? OpKind::SpSub : OpKind::SpAdd, 13, 13, 0, imm);
        }
        case 0x2: {
            static constexpr OpKind kinds[4] = {OpKind::Sxth, OpKind::Sxtb, OpKind::Uxth,
                                                OpKind::Uxtb};
            return make(kinds[(hw >> 6) & 3], hw & 7, 0, (hw >> 3) & 7);
        }
        case 0x4:
        case 0x5: {
            const std::uint32_t list = (hw & 0xFFu) | ((hw & 0x100u) ? (1u << 14) : 0u);
            if (list == 0) return unpredictable();
            return with_count(make(OpKind::Push, 0, 13, 0, list));
        }
        case 0x6:
            if ((hw & 0xFFEFu) == 0xB662u) {
                return make((hw & 0x10) ? OpKind::Cpsid : OpKind::Cpsie);
            }
            return undefined(UndefinedWhy::Unallocated);
        case 0xA: {
            const unsigned op = (hw >> 6) & 3;
            const unsigned rd = hw & 7;
            const unsigned rm = (hw >> 3) & 7;
            if (op == 0) return make(OpKind::Rev, rd, 0, rm);
            if (op == 1) return make(OpKind::Rev16, rd, 0, rm);
            if (op == 3) return make(OpKind::Revsh, rd, 0, rm);
            return undefined(UndefinedWhy::Unallocated);
        }
        case 0xC:
        case 0xD: {
            const std::uint32_t list = (hw & 0xFFu) | ((hw & 0x100u) ? (1u << 15) : 0u);
            if (list == 0) return unpredictable();
            return with_count(make(OpKind::Pop, 0, 13, 0, list));
        }
        case 0xE: return make(OpKind::Bkpt, 0, 0, 0, hw & 0xFFu);
        case 0xF:
            if ((hw & 0xF) != 0) return undefined(UndefinedWhy::ArmV7Only);  // IT
            switch ((hw >> 4) & 15) {
                case 2: return make(OpKind::Wfe);
                case 3: return make(OpKind::Wfi);
                case 4: return make(OpKind::Sev);
                default: return make(OpKind::Nop);  // NOP, YIELD and unallocated hints
            }
        case 0x1:
        case 0x3:
        case 0x9:
        case 0xB: return undefined(UndefinedWhy::ArmV7Only);  // CBZ, CBNZ
        default: return undefined(UndefinedWhy::Unallocated);
    }
}

bool valid_sysm(unsigned sysm) {
    return sysm <= 3 || (sysm >= 5 && sysm <= 9) || sysm == 16 || sysm == 20;
}

Op decode_32(std::uint16_t hw1, std::uint16_t hw2, const DecodeContext& ctx) {
    if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xD000u) {  // BL
        const std::uint32_t s = (hw1 >> 10) & 1;
        const std::uint32_t j1 = (hw2 >> 13) & 1;
        const std::uint32_t j2 = (hw2 >> 11) & 1;
        const std::uint32_t i1 = ~(j1 ^ s) & 1;
        const std::uint32_t i2 = ~(j2 ^ s) & 1;
        std::uint32_t offset =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        if (s) offset |= 0xFE000000u;
        const std::uint32_t target = ctx.addr + 4 + offset;
        Op op = branch(OpKind::Bl, OpKind::BlAbs, target, ctx);
        op.a = 0;
        op.aux = (ctx.addr + 4) | 1u;  // LR
        return op;
    }
    if ((hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u) {  // MSR
        const unsigned rn = hw1 & 15;
        const unsigned sysm = hw2 & 0xFF;
        if (rn == 13 || rn == 15 || !valid_sysm(sysm)) return unpredictable();
        return make(OpKind::Msr, 0, rn, 0, sysm);
    }
    if (hw1 == 0xF3EFu && (hw2 & 0xF000u) == 0x8000u) {  // MRS
        const unsigned rd = (hw2 >> 8) & 15;
        const unsigned sysm = hw2 & 0xFF;
        if (rd == 13 || rd == 15 || !valid_sysm(sysm)) return unpredictable();
        return make(OpKind::Mrs, rd, 0, 0, sysm);
    }
    if (hw1 == 0xF3BFu && (hw2 & 0xFF00u) == 0x8F00u) {  // DSB, DMB, ISB
        const unsigned op = (hw2 >> 4) & 15;
        if (op == 4 || op == 5 || op == 6) return make(OpKind::Barrier, 0, 0, 0, op);
        return undefined(UndefinedWhy::Unallocated);
    }
    if ((hw1 & 0xFFF0u) == 0xF7F0u && (hw2 & 0xF000u) == 0xA000u) {
        return undefined(UndefinedWhy::Udf);  // UDF.W
    }
    return undefined(UndefinedWhy::ArmV7Only);
}

}  // namespace

Op decode(std::uint16_t hw, std::uint16_t hw2, bool has_hw2, const DecodeContext& ctx) {
    if (is_32bit(hw)) {
        if (!has_hw2) return undefined(UndefinedWhy::Truncated);
        return decode_32(hw, hw2, ctx);
    }
    const unsigned rd = hw & 7;
    const unsigned rn = (hw >> 3) & 7;
    switch (hw >> 11) {
        case 0x00: {
            const unsigned imm5 = (hw >> 6) & 31;
            if (imm5 == 0) return make(OpKind::MovsR, rd, 0, rn);
            return make(OpKind::LslsI, rd, 0, rn, imm5);
        }
        case 0x01: return make(OpKind::LsrsI, rd, 0, rn, ((hw >> 6) & 31) ? (hw >> 6) & 31 : 32);
        case 0x02: return make(OpKind::AsrsI, rd, 0, rn, ((hw >> 6) & 31) ? (hw >> 6) & 31 : 32);
        case 0x03: {
            const unsigned rm_or_imm = (hw >> 6) & 7;
            switch ((hw >> 9) & 3) {
                case 0: return make(OpKind::AddsR, rd, rn, rm_or_imm);
                case 1: return make(OpKind::SubsR, rd, rn, rm_or_imm);
                case 2: return make(OpKind::AddsI, rd, rn, 0, rm_or_imm);
                default: return make(OpKind::SubsI, rd, rn, 0, rm_or_imm);
            }
        }
        case 0x04: return make(OpKind::MovsI, (hw >> 8) & 7, 0, 0, hw & 0xFFu);
        case 0x05: return make(OpKind::CmpI, 0, (hw >> 8) & 7, 0, hw & 0xFFu);
        case 0x06: return make(OpKind::AddsI, (hw >> 8) & 7, (hw >> 8) & 7, 0, hw & 0xFFu);
        case 0x07: return make(OpKind::SubsI, (hw >> 8) & 7, (hw >> 8) & 7, 0, hw & 0xFFu);
        case 0x08:
            if ((hw & 0x0400u) == 0) return decode_data_processing(hw);
            return decode_special(hw, ctx);
        case 0x09: {  // LDR (literal)
            const unsigned rt = (hw >> 8) & 7;
            const std::uint32_t addr = ((ctx.addr + 4) & ~3u) + (hw & 0xFFu) * 4;
            if (ctx.constants != nullptr && addr - ctx.constants_base < ctx.constants_size &&
                ctx.constants_size - (addr - ctx.constants_base) >= 4) {
                std::uint32_t value;
                std::memcpy(&value, ctx.constants + (addr - ctx.constants_base), 4);
                return make(OpKind::LdrConst, rt, 0, 0, value);
            }
            return make(OpKind::LdrAbs, rt, 0, 0, addr);
        }
        case 0x0A:
        case 0x0B: {
            static constexpr OpKind kinds[8] = {OpKind::StrR,   OpKind::StrhR, OpKind::StrbR,
                                                OpKind::LdrsbR, OpKind::LdrR,  OpKind::LdrhR,
                                                OpKind::LdrbR,  OpKind::LdrshR};
            return make(kinds[(hw >> 9) & 7], rd, rn, (hw >> 6) & 7);
        }
        case 0x0C: return make(OpKind::StrI, rd, rn, 0, ((hw >> 6) & 31) * 4);
        case 0x0D: return make(OpKind::LdrI, rd, rn, 0, ((hw >> 6) & 31) * 4);
        case 0x0E: return make(OpKind::StrbI, rd, rn, 0, (hw >> 6) & 31);
        case 0x0F: return make(OpKind::LdrbI, rd, rn, 0, (hw >> 6) & 31);
        case 0x10: return make(OpKind::StrhI, rd, rn, 0, ((hw >> 6) & 31) * 2);
        case 0x11: return make(OpKind::LdrhI, rd, rn, 0, ((hw >> 6) & 31) * 2);
        case 0x12: return make(OpKind::StrI, (hw >> 8) & 7, 13, 0, (hw & 0xFFu) * 4);
        case 0x13: return make(OpKind::LdrI, (hw >> 8) & 7, 13, 0, (hw & 0xFFu) * 4);
        case 0x14:  // ADR
            return make(OpKind::SetConst, (hw >> 8) & 7, 0, 0,
                        ((ctx.addr + 4) & ~3u) + (hw & 0xFFu) * 4);
        case 0x15: return make(OpKind::AddSpI, (hw >> 8) & 7, 13, 0, (hw & 0xFFu) * 4);
        case 0x16:
        case 0x17: return decode_misc(hw);
        case 0x18:
        case 0x19: {
            const unsigned base = (hw >> 8) & 7;
            const std::uint32_t list = hw & 0xFFu;
            if (list == 0) return unpredictable();
            return with_count(make((hw & 0x0800u) ? OpKind::Ldm : OpKind::Stm, 0, base, 0, list));
        }
        case 0x1A:
        case 0x1B: {
            const unsigned cond = (hw >> 8) & 15;
            if (cond == kAl) return undefined(UndefinedWhy::Udf);
            if (cond == kNv) return make(OpKind::Svc, 0, 0, 0, hw & 0xFFu);
            std::uint32_t offset = (hw & 0xFFu) << 1;
            if (offset & 0x100u) offset |= 0xFFFFFE00u;
            const std::uint32_t target = ctx.addr + 4 + offset;
            const auto kind = conditional_branch(cond);
            return branch(kind, OpKind::BcondAbs, target, ctx, cond);
        }
        case 0x1C: {
            std::uint32_t offset = (hw & 0x7FFu) << 1;
            if (offset & 0x800u) offset |= 0xFFFFF000u;
            return branch(OpKind::B, OpKind::BAbs, ctx.addr + 4 + offset, ctx);
        }
        default: return undefined(UndefinedWhy::ArmV7Only);
    }
}

const char* op_kind_name(OpKind kind) {
    static const char* const names[] = {
#define SIM_CORE_OP_NAME(name, cycles) #name,
        SIM_CORE_OP_KINDS(SIM_CORE_OP_NAME)
#undef SIM_CORE_OP_NAME
    };
    const auto i = static_cast<unsigned>(kind);
    return i < static_cast<unsigned>(OpKind::Count) ? names[i] : "?";
}

}  // namespace sim::core
