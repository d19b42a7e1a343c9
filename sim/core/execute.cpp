// The execute loop: threaded dispatch over pre-decoded operations until the cycle limit.
//
// The hot state (next op, cycle and instruction counters, the limit) lives in locals; anything
// that leaves the fast paths (a device access, an exception return, a fault) stores them back
// first and reloads what it may have changed. Flash and SRAM accesses are inlined. Each handler
// charges its cycle cost before its memory access, so an access happens at the time the
// instruction ends.
#include <bit>
#include <cstdint>

#include "base/bus.h"
#include "core/cpu.h"
#include "core/decoder.h"
#include "core/idle_skipper.h"
#include "core/translator.h"

namespace sim {

using core::Op;
using core::OpKind;

void Cpu::execute() {
#define SIM_CORE_OP_LABEL(name, cost_) &&L_##name,
    // Dispatch by the slot's place in its flash line as well as by kind: the first slot of a
    // line goes through its kind's L_LineEntry_ stub (sequential code reaches a new line there),
    // the other three straight to the instruction, so the fetch check costs nothing within a
    // line. Branches check their target themselves.
    static_assert(static_cast<unsigned>(OpKind::Count) <= 128);
#define SIM_CORE_OP_LINE_ENTRY(name, cost_) &&L_LineEntry_##name,
    static const void* const kDispatch[4][128] = {
        {SIM_CORE_OP_KINDS(SIM_CORE_OP_LINE_ENTRY)},
        {SIM_CORE_OP_KINDS(SIM_CORE_OP_LABEL)},
        {SIM_CORE_OP_KINDS(SIM_CORE_OP_LABEL)},
        {SIM_CORE_OP_KINDS(SIM_CORE_OP_LABEL)},
    };
#undef SIM_CORE_OP_LINE_ENTRY
#undef SIM_CORE_OP_LABEL
    const void* const* const dispatch = &kDispatch[0][0];

    Op* ip = const_cast<Op*>(ip_);
    std::uint64_t cycles = cycles_;
    std::uint64_t instret = instret_;
    std::uint64_t limit = limit_;
    std::uint32_t* const r = r_;
    std::uint8_t* const sram = bus_.sram().data();
    const std::uint8_t* const flash = bus_.flash().data();
    // With data watchpoints set every SRAM and flash access takes the slow path, which compares.
    const std::uint32_t sram_fast = watching_ ? 0 : kSramSize;
    const std::uint32_t flash_fast = watching_ ? 0 : kFlashSize;
    // Branch targets in flash may run as translated blocks (core/translator.h).
    const bool native = translating();
    Op* op = ip;

#define SAVE()              \
    do {                    \
        ip_ = ip;           \
        cycles_ = cycles;   \
        instret_ = instret; \
    } while (0)
#define RELOAD_TIME()     \
    do {                  \
        cycles = cycles_; \
        limit = limit_;   \
    } while (0)
#define RELOAD_ALL()               \
    do {                           \
        ip = const_cast<Op*>(ip_); \
        cycles = cycles_;          \
        instret = instret_;        \
        limit = limit_;            \
    } while (0)
#define DISPATCH()                                                             \
    do {                                                                       \
        op = ip;                                                               \
        goto* dispatch[((reinterpret_cast<std::uintptr_t>(op) & 0x30u) << 3) | \
                       static_cast<unsigned>(op->kind)];                       \
    } while (0)
    // Instruction fetch: a slot in another 64-byte block than the last fetch's lies in another
    // flash line, which may cost wait states (core/flash_fetch.h); within a line it is free.
#define FETCH()                                                                   \
    do {                                                                          \
        const auto at_ = reinterpret_cast<std::uintptr_t>(ip);                    \
        if ((at_ & kLineBlockMask) != fetch_block_) {                             \
            const Op* first_ = reinterpret_cast<const Op*>(at_ & kLineBlockMask); \
            if (first_->line_cached != 0) {                                       \
                fetch_block_ = at_ & kLineBlockMask;                              \
            } else {                                                              \
                cycles += fetch_wait(ip);                                         \
            }                                                                     \
        }                                                                         \
    } while (0)
#define CONTINUE()                     \
    do {                               \
        if (cycles >= limit) goto out; \
        DISPATCH();                    \
    } while (0)
    // After a branch: the target may lie in another line.
#define JUMPED()                     \
    do {                             \
        FETCH();                     \
        if (native) goto translated; \
        CONTINUE();                  \
    } while (0)
    // A 32-bit instruction in the last slot of a line has its second half in the next line.
#define SECOND_HALF()                                                                              \
    do {                                                                                           \
        if ((reinterpret_cast<std::uintptr_t>(ip) & 0x30u) == 0x30u) cycles += fetch_wait(ip + 1); \
    } while (0)
#define ADVANCE(n)  \
    do {            \
        ++instret;  \
        ip += (n);  \
        CONTINUE(); \
    } while (0)
#define FAULT(kind, addr, what)  \
    do {                         \
        fault_ = (kind);         \
        fault_address_ = (addr); \
        fault_detail_ = (what);  \
        goto fault_out;          \
    } while (0)

    // Loads and stores: SRAM, then flash, inline; everything else (and misalignment) slow.
#define READ(address, size, dst)                                             \
    do {                                                                     \
        const std::uint32_t a_ = (address);                                  \
        if (a_ - kSramBase < sram_fast && (a_ & ((size)-1)) == 0) {          \
            (dst) = load_le(sram + (a_ - kSramBase), (size));                \
        } else if (a_ - kFlashBase < flash_fast && (a_ & ((size)-1)) == 0) { \
            (dst) = load_le(flash + (a_ - kFlashBase), (size));              \
            cycles += flash_ws_;                                             \
        } else {                                                             \
            SAVE();                                                          \
            std::uint32_t v_;                                                \
            if (!slow_read(a_, (size), v_)) goto fault_out;                  \
            (dst) = v_;                                                      \
            RELOAD_TIME();                                                   \
        }                                                                    \
    } while (0)
#define WRITE(address, value, size)                                 \
    do {                                                            \
        const std::uint32_t a_ = (address);                         \
        if (a_ - kSramBase < sram_fast && (a_ & ((size)-1)) == 0) { \
            store_le(sram + (a_ - kSramBase), (value), (size));     \
            if (sram_executed_) sram_written(a_, (size));           \
        } else {                                                    \
            SAVE();                                                 \
            if (!slow_write(a_, (value), (size))) goto fault_out;   \
            RELOAD_TIME();                                          \
        }                                                           \
    } while (0)

#define ADD_FLAGS(x, y, res)                        \
    do {                                            \
        c_ = (res) < (x);                           \
        v_ = (((x) ^ (res)) & ((y) ^ (res))) >> 31; \
        n_ = z_ = (res);                            \
    } while (0)
#define SUB_FLAGS(x, y, res)                      \
    do {                                          \
        c_ = (x) >= (y);                          \
        v_ = (((x) ^ (y)) & ((x) ^ (res))) >> 31; \
        n_ = z_ = (res);                          \
    } while (0)

    // Interworking branch (BX, BLX, POP {pc}): bit 0 is the Thumb bit.
#define BX_WRITE_PC(target)                                \
    do {                                                   \
        const std::uint32_t t_ = (target);                 \
        if (t_ & 1u) {                                     \
            ip = const_cast<Op*>(branch_target(t_ & ~1u)); \
        } else {                                           \
            special_op_.kind = OpKind::InvState;           \
            special_pc_ = t_;                              \
            ip = &special_op_;                             \
        }                                                  \
    } while (0)

    // Cycle costs come from the operation list (core/op.h), never from literals here.
#define COST(name) core::op_cycles(OpKind::name)

    // A taken branch; short backward ones are where idle skipping looks for waiting loops.
#define TAKE_RELATIVE(cost)                                         \
    do {                                                            \
        cycles += (cost);                                           \
        ++instret;                                                  \
        ip += static_cast<std::int32_t>(op->imm);                   \
        if (op->a != 0 && idle_skipping_ && --op->countdown == 0) { \
            SAVE();                                                 \
            idle_->at_loop_head(op);                                \
            RELOAD_ALL();                                           \
        }                                                           \
        JUMPED();                                                   \
    } while (0)
    // LDM, STM, PUSH, POP: an interrupt arriving while one runs abandons it (it restarts after
    // the handler). Only when an event falls inside the instruction's cycles.
#define ABANDON_IF_INTERRUPTED(cost)                                         \
    do {                                                                     \
        if (cycles + (cost) > limit && !stepping_) {                         \
            SAVE();                                                          \
            const bool abandoned = abandoned_for_interrupt(cycles + (cost)); \
            RELOAD_TIME();                                                   \
            if (abandoned) goto out;                                         \
        }                                                                    \
    } while (0)
#define COND_BRANCH(name, cond)                                        \
    do {                                                               \
        if (cond) TAKE_RELATIVE(COST(name) + core::kTakenBranchExtra); \
        cycles += COST(name);                                          \
        ADVANCE(1);                                                    \
    } while (0)

    if (left_blocks_ != BlocksLeft::None) {
        // The blocks run_handler_block ran left where this loop goes on.
        const BlocksLeft left = left_blocks_;
        left_blocks_ = BlocksLeft::None;
        switch (left) {
            case BlocksLeft::None:
            case BlocksLeft::Returned: return;
            case BlocksLeft::AtInstruction: DISPATCH();
            case BlocksLeft::AtLimitCheck: CONTINUE();
            case BlocksLeft::Faulted: goto fault_out;
            case BlocksLeft::LimitReached: goto out;
        }
    }
    FETCH();
    if (native && cycles < limit) goto translated;
    DISPATCH();

    // ---- translated blocks: run from a branch target until a block leaves, then on here ----
translated : {
    // Reached just after a branch (its target fetched) or at the start: a block, if the target
    // has one, runs until it leaves; where the execute loop goes on depends on how it left.
    if (cycles >= limit) goto out;
    const void* const code = translator_->block_at(ip, limit - cycles);
    if (code == nullptr) DISPATCH();
    SAVE();
    const BlocksLeft left = run_blocks(code, limit);
    RELOAD_ALL();
    switch (left) {
        case BlocksLeft::None:
        case BlocksLeft::AtInstruction: DISPATCH();
        case BlocksLeft::AtLimitCheck: CONTINUE();
        case BlocksLeft::Faulted: goto fault_out;
        case BlocksLeft::Returned: return;  // the core's state is set
        case BlocksLeft::LimitReached: goto out;
    }
}

// ---- the first slot of a line: fetch (the common case, a flash line, inline), then the
// instruction ----
#define SIM_CORE_OP_LINE_STUB(name, cost_)                           \
    L_LineEntry_##name : {                                           \
        if (reinterpret_cast<std::uintptr_t>(ip) != fetch_block_) {  \
            if (ip->line_cached != 0) {                              \
                fetch_block_ = reinterpret_cast<std::uintptr_t>(ip); \
            } else {                                                 \
                cycles += fetch_wait(ip);                            \
            }                                                        \
        }                                                            \
        goto L_##name;                                               \
    }
    SIM_CORE_OP_KINDS(SIM_CORE_OP_LINE_STUB)
#undef SIM_CORE_OP_LINE_STUB

    // ---- slots that are not (yet) instructions ----
L_Undecoded:
    decode_at(ip);
    DISPATCH();
L_RegionEnd:
    ip = const_cast<Op*>(branch_target(pc_of(ip)));
    FETCH();
    DISPATCH();
L_Undefined : {
    static const char* const why[] = {"UDF", "no ARMv6-M instruction has this encoding",
                                      "ARMv7-M instruction (not in ARMv6-M)",
                                      "32-bit instruction cut off by the end of memory"};
    FAULT(Fault::Undefined, 0, why[op->imm & 3]);
}
L_Unpredictable:
    FAULT(Fault::Unpredictable, 0, "UNPREDICTABLE encoding");
L_InvState:
    FAULT(Fault::InvState, 0, "branch or return to an even address");
L_FetchFault:
    FAULT(Fault::BusFault, special_pc_, "instruction fetch");
L_DebugBreak:
    stop_pending_ = true;
    stop_reason_ = StopReason::Breakpoint;
    goto out;
L_Probe : {
    // The profile sees the address first; then the instruction decoded there runs once, from
    // its own slot (op stays ip for every handler), and the run loop puts the probe back.
    const std::uint32_t index = ip->imm;
    SAVE();
    on_probe(ip);
    const std::uint8_t cached = ip->line_cached;
    *ip = probes_[index].original;
    ip->line_cached = cached;
    reprobe_ = ip;
    limit_ = 0;
    limit = 0;
    DISPATCH();
}

    // ---- shifts, add, subtract, move, compare (immediate and low registers) ----
L_MovsR : {
    const std::uint32_t v = r[op->c];
    r[op->a] = v;
    n_ = z_ = v;
    cycles += COST(MovsR);
    ADVANCE(1);
}
L_LslsI : {
    std::uint32_t x = r[op->c];
    const unsigned s = op->imm;
    c_ = (x >> (32 - s)) & 1u;
    x <<= s;
    r[op->a] = x;
    n_ = z_ = x;
    cycles += COST(LslsI);
    ADVANCE(1);
}
L_LsrsI : {
    std::uint32_t x = r[op->c];
    const unsigned s = op->imm;
    c_ = (x >> (s - 1)) & 1u;
    x = s == 32 ? 0u : x >> s;
    r[op->a] = x;
    n_ = z_ = x;
    cycles += COST(LsrsI);
    ADVANCE(1);
}
L_AsrsI : {
    const auto x = static_cast<std::int32_t>(r[op->c]);
    const unsigned s = op->imm;
    c_ = static_cast<std::uint32_t>(x >> (s - 1)) & 1u;
    const auto res = static_cast<std::uint32_t>(x >> (s == 32 ? 31 : s));
    r[op->a] = res;
    n_ = z_ = res;
    cycles += COST(AsrsI);
    ADVANCE(1);
}
L_AddsR : {
    const std::uint32_t x = r[op->b], y = r[op->c], res = x + y;
    ADD_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += COST(AddsR);
    ADVANCE(1);
}
L_SubsR : {
    const std::uint32_t x = r[op->b], y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += COST(SubsR);
    ADVANCE(1);
}
L_AddsI : {
    const std::uint32_t x = r[op->b], y = op->imm, res = x + y;
    ADD_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += COST(AddsI);
    ADVANCE(1);
}
L_SubsI : {
    const std::uint32_t x = r[op->b], y = op->imm, res = x - y;
    SUB_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += COST(SubsI);
    ADVANCE(1);
}
L_MovsI : {
    const std::uint32_t v = op->imm;
    r[op->a] = v;
    n_ = z_ = v;
    cycles += COST(MovsI);
    ADVANCE(1);
}
L_CmpI : {
    const std::uint32_t x = r[op->b], y = op->imm, res = x - y;
    SUB_FLAGS(x, y, res);
    cycles += COST(CmpI);
    ADVANCE(1);
}

    // ---- data processing on low registers: a = Rdn, c = Rm ----
L_Ands : {
    const std::uint32_t res = r[op->a] & r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += COST(Ands);
    ADVANCE(1);
}
L_Eors : {
    const std::uint32_t res = r[op->a] ^ r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += COST(Eors);
    ADVANCE(1);
}
L_LslsR : {
    std::uint32_t x = r[op->a];
    const unsigned s = r[op->c] & 0xFFu;
    if (s != 0) {
        if (s < 32) {
            c_ = (x >> (32 - s)) & 1u;
            x <<= s;
        } else {
            c_ = s == 32 ? (x & 1u) : 0u;
            x = 0;
        }
    }
    r[op->a] = x;
    n_ = z_ = x;
    cycles += COST(LslsR);
    ADVANCE(1);
}
L_LsrsR : {
    std::uint32_t x = r[op->a];
    const unsigned s = r[op->c] & 0xFFu;
    if (s != 0) {
        if (s < 32) {
            c_ = (x >> (s - 1)) & 1u;
            x >>= s;
        } else {
            c_ = s == 32 ? (x >> 31) : 0u;
            x = 0;
        }
    }
    r[op->a] = x;
    n_ = z_ = x;
    cycles += COST(LsrsR);
    ADVANCE(1);
}
L_AsrsR : {
    std::uint32_t x = r[op->a];
    const unsigned s = r[op->c] & 0xFFu;
    if (s != 0) {
        const auto sx = static_cast<std::int32_t>(x);
        if (s < 32) {
            c_ = static_cast<std::uint32_t>(sx >> (s - 1)) & 1u;
            x = static_cast<std::uint32_t>(sx >> s);
        } else {
            c_ = x >> 31;
            x = static_cast<std::uint32_t>(sx >> 31);
        }
    }
    r[op->a] = x;
    n_ = z_ = x;
    cycles += COST(AsrsR);
    ADVANCE(1);
}
L_Adcs : {
    const std::uint32_t x = r[op->a], y = r[op->c];
    const std::uint64_t sum = std::uint64_t{x} + y + c_;
    const auto res = static_cast<std::uint32_t>(sum);
    c_ = static_cast<std::uint32_t>(sum >> 32);
    v_ = ((x ^ res) & (y ^ res)) >> 31;
    n_ = z_ = res;
    r[op->a] = res;
    cycles += COST(Adcs);
    ADVANCE(1);
}
L_Sbcs : {
    const std::uint32_t x = r[op->a], y = ~r[op->c];
    const std::uint64_t sum = std::uint64_t{x} + y + c_;
    const auto res = static_cast<std::uint32_t>(sum);
    c_ = static_cast<std::uint32_t>(sum >> 32);
    v_ = ((x ^ res) & (y ^ res)) >> 31;
    n_ = z_ = res;
    r[op->a] = res;
    cycles += COST(Sbcs);
    ADVANCE(1);
}
L_Rors : {
    std::uint32_t x = r[op->a];
    const unsigned s = r[op->c] & 0xFFu;
    if (s != 0) {
        x = std::rotr(x, static_cast<int>(s & 31u));
        c_ = x >> 31;
    }
    r[op->a] = x;
    n_ = z_ = x;
    cycles += COST(Rors);
    ADVANCE(1);
}
L_Tst : {
    const std::uint32_t res = r[op->a] & r[op->c];
    n_ = z_ = res;
    cycles += COST(Tst);
    ADVANCE(1);
}
L_Rsbs : {
    const std::uint32_t x = 0, y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += COST(Rsbs);
    ADVANCE(1);
}
L_CmpR : {
    const std::uint32_t x = r[op->a], y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    cycles += COST(CmpR);
    ADVANCE(1);
}
L_Cmn : {
    const std::uint32_t x = r[op->a], y = r[op->c], res = x + y;
    ADD_FLAGS(x, y, res);
    cycles += COST(Cmn);
    ADVANCE(1);
}
L_Orrs : {
    const std::uint32_t res = r[op->a] | r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += COST(Orrs);
    ADVANCE(1);
}
L_Muls : {
    const std::uint32_t res = r[op->a] * r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += COST(Muls);
    ADVANCE(1);
}
L_Bics : {
    const std::uint32_t res = r[op->a] & ~r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += COST(Bics);
    ADVANCE(1);
}
L_Mvns : {
    const std::uint32_t res = ~r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += COST(Mvns);
    ADVANCE(1);
}

    // ---- high registers (no flags) ----
L_AddHi:
    r[op->a] += r[op->c];
    cycles += COST(AddHi);
    ADVANCE(1);
L_AddSpR : {
    const std::uint32_t sp = (r[13] + r[op->c]) & ~3u;
    r[13] = sp;
    cycles += COST(AddSpR);
    if (sp < sp_watch_) {
        SAVE();
        sp_check(sp);
        RELOAD_TIME();
    }
    ADVANCE(1);
}
L_AddPcR:
    cycles += COST(AddPcR);
    ++instret;
    ip = const_cast<Op*>(branch_target((op->imm + r[op->c]) & ~1u));
    JUMPED();
L_AddConst:
    r[op->a] += op->imm;
    cycles += COST(AddConst);
    ADVANCE(1);
L_CmpHi : {
    const std::uint32_t x = r[op->b], y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    cycles += COST(CmpHi);
    ADVANCE(1);
}
L_MovHi:
    r[op->a] = r[op->c];
    cycles += COST(MovHi);
    ADVANCE(1);
L_MovSp : {
    const std::uint32_t sp = r[op->c] & ~3u;
    r[13] = sp;
    cycles += COST(MovSp);
    if (sp < sp_watch_) {
        SAVE();
        sp_check(sp);
        RELOAD_TIME();
    }
    ADVANCE(1);
}
L_MovPc:
    cycles += COST(MovPc);
    ++instret;
    ip = const_cast<Op*>(branch_target(r[op->c] & ~1u));
    JUMPED();
L_SetConst:
    r[op->a] = op->imm;
    cycles += COST(SetConst);
    ADVANCE(1);
L_Bx : {
    const std::uint32_t target = r[op->c];
    cycles += COST(Bx);
    ++instret;
    if (ipsr_ != 0 && (target >> 28) == 0xFu) {
        SAVE();
        exception_return(target);
        return;
    }
    BX_WRITE_PC(target);
    JUMPED();
}
L_Blx : {
    const std::uint32_t target = r[op->c];
    r[14] = op->imm;
    cycles += COST(Blx);
    ++instret;
    BX_WRITE_PC(target);
    JUMPED();
}

    // ---- loads and stores ----
L_LdrConst:
    r[op->a] = op->imm;
    cycles += COST(LdrConst) + flash_ws_;
    ADVANCE(1);
L_LdrAbs : {
    cycles += COST(LdrAbs);
    std::uint32_t v;
    READ(op->imm, 4, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_StrR:
    cycles += COST(StrR);
    WRITE(r[op->b] + r[op->c], r[op->a], 4);
    ADVANCE(1);
L_StrhR:
    cycles += COST(StrhR);
    WRITE(r[op->b] + r[op->c], r[op->a], 2);
    ADVANCE(1);
L_StrbR:
    cycles += COST(StrbR);
    WRITE(r[op->b] + r[op->c], r[op->a], 1);
    ADVANCE(1);
L_LdrsbR : {
    cycles += COST(LdrsbR);
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 1, v);
    r[op->a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
    ADVANCE(1);
}
L_LdrR : {
    cycles += COST(LdrR);
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 4, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_LdrhR : {
    cycles += COST(LdrhR);
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 2, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_LdrbR : {
    cycles += COST(LdrbR);
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 1, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_LdrshR : {
    cycles += COST(LdrshR);
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 2, v);
    r[op->a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
    ADVANCE(1);
}
L_StrI:
    cycles += COST(StrI);
    WRITE(r[op->b] + op->imm, r[op->a], 4);
    ADVANCE(1);
L_LdrI : {
    cycles += COST(LdrI);
    std::uint32_t v;
    READ(r[op->b] + op->imm, 4, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_StrbI:
    cycles += COST(StrbI);
    WRITE(r[op->b] + op->imm, r[op->a], 1);
    ADVANCE(1);
L_LdrbI : {
    cycles += COST(LdrbI);
    std::uint32_t v;
    READ(r[op->b] + op->imm, 1, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_StrhI:
    cycles += COST(StrhI);
    WRITE(r[op->b] + op->imm, r[op->a], 2);
    ADVANCE(1);
L_LdrhI : {
    cycles += COST(LdrhI);
    std::uint32_t v;
    READ(r[op->b] + op->imm, 2, v);
    r[op->a] = v;
    ADVANCE(1);
}

    // ---- stack pointer arithmetic ----
L_AddSpI:
    r[op->a] = r[13] + op->imm;
    cycles += COST(AddSpI);
    ADVANCE(1);
L_SpAdd:
    r[13] += op->imm;
    cycles += COST(SpAdd);
    ADVANCE(1);
L_SpSub : {
    const std::uint32_t sp = r[13] - op->imm;
    r[13] = sp;
    cycles += COST(SpSub);
    if (sp < sp_watch_) {
        SAVE();
        sp_check(sp);
        RELOAD_TIME();
    }
    ADVANCE(1);
}

    // ---- extend and reverse ----
L_Sxth:
    r[op->a] =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(r[op->c])));
    cycles += COST(Sxth);
    ADVANCE(1);
L_Sxtb:
    r[op->a] =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(r[op->c])));
    cycles += COST(Sxtb);
    ADVANCE(1);
L_Uxth:
    r[op->a] = r[op->c] & 0xFFFFu;
    cycles += COST(Uxth);
    ADVANCE(1);
L_Uxtb:
    r[op->a] = r[op->c] & 0xFFu;
    cycles += COST(Uxtb);
    ADVANCE(1);
L_Rev:
    r[op->a] = __builtin_bswap32(r[op->c]);
    cycles += COST(Rev);
    ADVANCE(1);
L_Rev16 : {
    const std::uint32_t x = r[op->c];
    r[op->a] = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
    cycles += COST(Rev16);
    ADVANCE(1);
}
L_Revsh : {
    const std::uint32_t x = r[op->c];
    const auto h = static_cast<std::int16_t>(((x & 0xFFu) << 8) | ((x >> 8) & 0xFFu));
    r[op->a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(h));
    cycles += COST(Revsh);
    ADVANCE(1);
}

    // ---- load and store multiple ----
L_Push : {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    ABANDON_IF_INTERRUPTED(COST(Push) + core::kCyclesPerRegister * count);
    const std::uint32_t base = r[13] - 4 * count;
    cycles += COST(Push) + core::kCyclesPerRegister * count;
    // The stack check before the stores: a push below the limit stops with the overflow
    // report, not with the bus error its stores would meet below SRAM.
    if (base < sp_watch_) {
        SAVE();
        const bool within = sp_check(base);
        RELOAD_TIME();
        if (!within) {
            r[13] = base;
            ADVANCE(1);
        }
    }
    std::uint32_t addr = base;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
        WRITE(addr, r[std::countr_zero(bits)], 4);
        addr += 4;
    }
    r[13] = base;
    ADVANCE(1);
}
L_Pop : {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    ABANDON_IF_INTERRUPTED(COST(Pop) + core::kCyclesPerRegister * count +
                           ((list & 0x8000u) ? core::kPopPcExtra : 0u));
    std::uint32_t addr = r[13];
    std::uint32_t loaded[16];
    cycles += COST(Pop) + core::kCyclesPerRegister * count;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
        READ(addr, 4, loaded[std::countr_zero(bits)]);
        addr += 4;
    }
    for (std::uint32_t bits = list & 0xFFu; bits != 0; bits &= bits - 1) {
        r[std::countr_zero(bits)] = loaded[std::countr_zero(bits)];
    }
    r[13] = addr;
    if (list & 0x8000u) {
        const std::uint32_t target = loaded[15];
        cycles += core::kPopPcExtra;
        ++instret;
        if (ipsr_ != 0 && (target >> 28) == 0xFu) {
            SAVE();
            exception_return(target);
            return;
        }
        BX_WRITE_PC(target);
        JUMPED();
    }
    ADVANCE(1);
}
L_Stm : {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    ABANDON_IF_INTERRUPTED(COST(Stm) + core::kCyclesPerRegister * count);
    std::uint32_t addr = r[op->b];
    cycles += COST(Stm) + core::kCyclesPerRegister * count;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
        WRITE(addr, r[std::countr_zero(bits)], 4);
        addr += 4;
    }
    r[op->b] = addr;
    ADVANCE(1);
}
L_Ldm : {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    ABANDON_IF_INTERRUPTED(COST(Ldm) + core::kCyclesPerRegister * count);
    std::uint32_t addr = r[op->b];
    std::uint32_t loaded[8];
    cycles += COST(Ldm) + core::kCyclesPerRegister * count;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
        READ(addr, 4, loaded[std::countr_zero(bits)]);
        addr += 4;
    }
    if ((list >> op->b & 1u) == 0) r[op->b] = addr;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
        r[std::countr_zero(bits)] = loaded[std::countr_zero(bits)];
    }
    ADVANCE(1);
}

    // ---- system ----
L_Cpsie:
    if (privileged()) {
        primask_ = false;
        limit = 0;  // a pending interrupt is taken right after this instruction
    }
    cycles += COST(Cpsie);
    ADVANCE(1);
L_Cpsid:
    if (privileged()) primask_ = true;
    cycles += COST(Cpsid);
    ADVANCE(1);
L_Bkpt:
    if (debugger_attached_) {
        stop_pending_ = true;
        stop_reason_ = StopReason::Breakpoint;
        goto out;
    }
    FAULT(Fault::Bkpt, 0, "");
L_Nop:
    cycles += COST(Nop);
    ADVANCE(1);
L_Sev:
    event_register_ = true;
    cycles += COST(Sev);
    ADVANCE(1);
L_Wfe:
    cycles += COST(Wfe);
    if (event_register_) {
        event_register_ = false;
        ADVANCE(1);
    }
    sleeping_ = sleeping_wfe_ = true;
    ++instret;
    ++ip;
    goto out;
L_Wfi:
    cycles += COST(Wfi);
    sleeping_ = true;
    sleeping_wfe_ = false;
    ++instret;
    ++ip;
    goto out;
L_Svc : {
    cycles += COST(Svc);
    // SVCall must be able to preempt the current priority; otherwise the SVC escalates.
    if (exc_.priority[core::kExcSvc] >= exc_.execution_priority(primask_)) {
        FAULT(Fault::SvcEscalation, 0, "");
    }
    ++instret;
    ++ip;
    exc_.set_pending(core::kExcSvc);
    goto out;
}
L_Msr:
    SECOND_HALF();
    cycles += COST(Msr);
    SAVE();
    write_special(op->imm, r[op->b]);
    RELOAD_TIME();
    limit = 0;
    ADVANCE(2);
L_Mrs:
    SECOND_HALF();
    r[op->a] = read_special(op->imm);
    cycles += COST(Mrs);
    ADVANCE(2);
L_Barrier:
    SECOND_HALF();
    cycles += COST(Barrier);
    ADVANCE(2);

    // ---- branches ----
L_B:
    TAKE_RELATIVE(COST(B));
L_BAbs:
    cycles += COST(BAbs);
    ++instret;
    ip = const_cast<Op*>(branch_target(op->imm));
    JUMPED();
L_Beq:
    COND_BRANCH(Beq, z_ == 0);
L_Bne:
    COND_BRANCH(Bne, z_ != 0);
L_Bcs:
    COND_BRANCH(Bcs, c_ != 0);
L_Bcc:
    COND_BRANCH(Bcc, c_ == 0);
L_Bmi:
    COND_BRANCH(Bmi, (n_ >> 31) != 0);
L_Bpl:
    COND_BRANCH(Bpl, (n_ >> 31) == 0);
L_Bvs:
    COND_BRANCH(Bvs, v_ != 0);
L_Bvc:
    COND_BRANCH(Bvc, v_ == 0);
L_Bhi:
    COND_BRANCH(Bhi, c_ != 0 && z_ != 0);
L_Bls:
    COND_BRANCH(Bls, c_ == 0 || z_ == 0);
L_Bge:
    COND_BRANCH(Bge, (n_ >> 31) == v_);
L_Blt:
    COND_BRANCH(Blt, (n_ >> 31) != v_);
L_Bgt:
    COND_BRANCH(Bgt, z_ != 0 && (n_ >> 31) == v_);
L_Ble:
    COND_BRANCH(Ble, z_ == 0 || (n_ >> 31) != v_);
L_BcondAbs : {
    bool taken = false;
    switch (op->a) {
        case core::kEq: taken = z_ == 0; break;
        case core::kNe: taken = z_ != 0; break;
        case core::kCs: taken = c_ != 0; break;
        case core::kCc: taken = c_ == 0; break;
        case core::kMi: taken = (n_ >> 31) != 0; break;
        case core::kPl: taken = (n_ >> 31) == 0; break;
        case core::kVs: taken = v_ != 0; break;
        case core::kVc: taken = v_ == 0; break;
        case core::kHi: taken = c_ != 0 && z_ != 0; break;
        case core::kLs: taken = c_ == 0 || z_ == 0; break;
        case core::kGe: taken = (n_ >> 31) == v_; break;
        case core::kLt: taken = (n_ >> 31) != v_; break;
        case core::kGt: taken = z_ != 0 && (n_ >> 31) == v_; break;
        default: taken = z_ == 0 || (n_ >> 31) != v_; break;
    }
    if (!taken) {
        cycles += COST(BcondAbs);
        ADVANCE(1);
    }
    cycles += COST(BcondAbs) + core::kTakenBranchExtra;
    ++instret;
    ip = const_cast<Op*>(branch_target(op->imm));
    JUMPED();
}
L_Bl:
    SECOND_HALF();
    r[14] = op->aux;
    cycles += COST(Bl);
    ++instret;
    ip += static_cast<std::int32_t>(op->imm);
    JUMPED();
L_BlAbs:
    SECOND_HALF();
    r[14] = op->aux;
    cycles += COST(BlAbs);
    ++instret;
    ip = const_cast<Op*>(branch_target(op->imm));
    JUMPED();

fault_out:
    SAVE();
    return;
out:
    SAVE();
    return;

#undef SAVE
#undef RELOAD_TIME
#undef RELOAD_ALL
#undef DISPATCH
#undef CONTINUE
#undef ADVANCE
#undef FAULT
#undef READ
#undef WRITE
#undef ADD_FLAGS
#undef SUB_FLAGS
#undef BX_WRITE_PC
#undef TAKE_RELATIVE
#undef COND_BRANCH
#undef COST
#undef FETCH
#undef JUMPED
#undef SECOND_HALF
#undef ABANDON_IF_INTERRUPTED
}

Cpu::BlocksLeft Cpu::run_blocks(const void* code, std::uint64_t limit) {
    // The blocks from `code` on (nullptr: the block at ip_, if it has one that fits), each run
    // until it leaves, with the core's counters and slot as the execute loop keeps them in
    // between (stored before a block runs, read after). The first runs to `limit`, the others
    // to the limit as the one before left it.
    for (;;) {
        if (code == nullptr) {
            if (cycles_ >= limit) return BlocksLeft::LimitReached;
            code = translator_->block_at(const_cast<Op*>(ip_), limit - cycles_);
            if (code == nullptr) return BlocksLeft::AtInstruction;
        }
        std::uint64_t cycles = cycles_;
        std::uint64_t instret = instret_;
        const core::Translator::Result result = translator_->run(code, cycles, limit, instret);
        // An exception return has set the core's own state (the block's counters are older).
        if (result.exit == core::Translator::Exit::Returned) return BlocksLeft::Returned;
        cycles_ = cycles;
        instret_ = instret;
        switch (result.exit) {
            case core::Translator::Exit::Interpret:
                // Inside a block: the limit allowed this instruction, and its line is fetched.
                ip_ = result.slot;
                return BlocksLeft::AtInstruction;
            case core::Translator::Exit::Refused:
                ip_ = result.slot;
                return BlocksLeft::AtLimitCheck;
            case core::Translator::Exit::Fault: ip_ = result.slot; return BlocksLeft::Faulted;
            case core::Translator::Exit::Returned: return BlocksLeft::Returned;
            case core::Translator::Exit::Jumped: ip_ = result.slot; break;
            case core::Translator::Exit::LoopHead: {
                Op* const branch = result.loop;
                ip_ = branch + static_cast<std::int32_t>(branch->imm);
                idle_->at_loop_head(branch);
                fetch(ip_);
                break;
            }
            case core::Translator::Exit::Indirect:
                set_pc_keeping_limit(result.target);
                fetch(ip_);
                break;
        }
        limit = limit_;  // a device access from the block may have brought it forward
        code = nullptr;
    }
}

bool Cpu::run_handler_block() {
    // What execute() does from its start, for a handler just entered, without its set-up: the
    // handler's first line fetched, then its block run if it has one that fits before the
    // limit. Most handlers run to their exception return in it.
    // translating() without the tests that cannot hold here: the run loop comes here only off a
    // single step and outside the step off a breakpoint.
    if (translator_ == nullptr || watching_ || profile_ != nullptr) return false;
    fetch(ip_);
    if (cycles_ >= limit_) return false;  // execute() runs the first instruction itself
    // Without a block, interpreted from here as execute() would (the limit is not reached).
    const BlocksLeft left = run_blocks(nullptr, limit_);
    if (left == BlocksLeft::Returned) return true;
    left_blocks_ = left;
    return false;
}

}  // namespace sim
