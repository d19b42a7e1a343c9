// The execute loop: threaded dispatch over pre-decoded operations until the cycle limit.
//
// The hot state (next op, cycle and instruction counters, the limit) lives in locals; anything
// that leaves the fast paths (a device access, an exception return, a fault) stores them back
// first and reloads what it may have changed. Flash and SRAM accesses are inlined. Each handler
// charges its cycle cost before its memory access, so an access happens at the time the
// instruction ends.
#include <bit>
#include <cstdint>

#include "core/cpu.h"
#include "core/decoder.h"
#include "core/idle_skipper.h"
#include "soc/bus.h"

namespace sim {

using core::Op;
using core::OpKind;

void Cpu::execute() {
    static const void* const kHandlers[] = {
#define SIM_CORE_OP_LABEL(name) &&L_##name,
        SIM_CORE_OP_KINDS(SIM_CORE_OP_LABEL)
#undef SIM_CORE_OP_LABEL
    };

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
    Op* op = ip;

#define SAVE()                \
    do {                      \
        ip_ = ip;             \
        cycles_ = cycles;     \
        instret_ = instret;   \
    } while (0)
#define RELOAD_TIME()         \
    do {                      \
        cycles = cycles_;     \
        limit = limit_;       \
    } while (0)
#define RELOAD_ALL()                      \
    do {                                  \
        ip = const_cast<Op*>(ip_);        \
        cycles = cycles_;                 \
        instret = instret_;               \
        limit = limit_;                   \
    } while (0)
#define DISPATCH()                                                \
    do {                                                          \
        op = ip;                                                  \
        goto* kHandlers[static_cast<unsigned>(op->kind)];         \
    } while (0)
#define CONTINUE()                        \
    do {                                  \
        if (cycles >= limit) goto out;    \
        DISPATCH();                       \
    } while (0)
#define ADVANCE(n)      \
    do {                \
        ++instret;      \
        ip += (n);      \
        CONTINUE();     \
    } while (0)
#define FAULT(kind, addr, what)       \
    do {                              \
        fault_ = (kind);              \
        fault_address_ = (addr);      \
        fault_detail_ = (what);       \
        goto fault_out;               \
    } while (0)

    // Loads and stores: SRAM, then flash, inline; everything else (and misalignment) slow.
#define READ(address, size, dst)                                                     \
    do {                                                                             \
        const std::uint32_t a_ = (address);                                          \
        if (a_ - kSramBase < sram_fast && (a_ & ((size) - 1)) == 0) {                \
            (dst) = load_le(sram + (a_ - kSramBase), (size));                        \
        } else if (a_ - kFlashBase < flash_fast && (a_ & ((size) - 1)) == 0) {       \
            (dst) = load_le(flash + (a_ - kFlashBase), (size));                      \
            cycles += flash_ws_;                                                     \
        } else {                                                                     \
            SAVE();                                                                  \
            std::uint32_t v_;                                                        \
            if (!slow_read(a_, (size), v_)) goto fault_out;                          \
            (dst) = v_;                                                              \
            RELOAD_TIME();                                                           \
        }                                                                            \
    } while (0)
#define WRITE(address, value, size)                                                  \
    do {                                                                             \
        const std::uint32_t a_ = (address);                                          \
        if (a_ - kSramBase < sram_fast && (a_ & ((size) - 1)) == 0) {                \
            store_le(sram + (a_ - kSramBase), (value), (size));                      \
            if (sram_executed_) sram_written(a_, (size));                            \
        } else {                                                                     \
            SAVE();                                                                  \
            if (!slow_write(a_, (value), (size))) goto fault_out;                    \
            RELOAD_TIME();                                                           \
        }                                                                            \
    } while (0)

#define ADD_FLAGS(x, y, res)                              \
    do {                                                  \
        c_ = (res) < (x);                                 \
        v_ = (((x) ^ (res)) & ((y) ^ (res))) >> 31;       \
        n_ = z_ = (res);                                  \
    } while (0)
#define SUB_FLAGS(x, y, res)                              \
    do {                                                  \
        c_ = (x) >= (y);                                  \
        v_ = (((x) ^ (y)) & ((x) ^ (res))) >> 31;         \
        n_ = z_ = (res);                                  \
    } while (0)

    // Interworking branch (BX, BLX, POP {pc}): bit 0 is the Thumb bit.
#define BX_WRITE_PC(target)                                  \
    do {                                                     \
        const std::uint32_t t_ = (target);                   \
        if (t_ & 1u) {                                       \
            ip = const_cast<Op*>(branch_target(t_ & ~1u));   \
        } else {                                             \
            special_op_.kind = OpKind::InvState;             \
            special_pc_ = t_;                                \
            ip = &special_op_;                               \
        }                                                    \
    } while (0)

    // A taken branch; short backward ones are where idle skipping looks for waiting loops.
#define TAKE_RELATIVE(cost)                                                        \
    do {                                                                           \
        cycles += (cost);                                                          \
        ++instret;                                                                 \
        ip += static_cast<std::int32_t>(op->imm);                                  \
        if (op->a != 0 && idle_skipping_ && --op->countdown == 0) {                \
            SAVE();                                                                \
            idle_->at_loop_head(op);                                               \
            RELOAD_ALL();                                                          \
        }                                                                          \
        CONTINUE();                                                                \
    } while (0)
#define COND_BRANCH(cond)                \
    do {                                 \
        if (cond) TAKE_RELATIVE(2);      \
        cycles += 1;                     \
        ADVANCE(1);                      \
    } while (0)

    DISPATCH();

    // ---- slots that are not (yet) instructions ----
L_Undecoded:
    decode_at(ip);
    DISPATCH();
L_RegionEnd:
    ip = const_cast<Op*>(branch_target(pc_of(ip)));
    DISPATCH();
L_Undefined: {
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
L_Probe: {
    // The profile sees the address first; then the instruction decoded there runs once, from
    // its own slot (op stays ip for every handler), and the run loop puts the probe back.
    const std::uint32_t index = ip->imm;
    SAVE();
    on_probe(ip);
    *ip = probes_[index].original;
    reprobe_ = ip;
    limit_ = 0;
    limit = 0;
    DISPATCH();
}

    // ---- shifts, add, subtract, move, compare (immediate and low registers) ----
L_MovsR: {
    const std::uint32_t v = r[op->c];
    r[op->a] = v;
    n_ = z_ = v;
    cycles += 1;
    ADVANCE(1);
}
L_LslsI: {
    std::uint32_t x = r[op->c];
    const unsigned s = op->imm;
    c_ = (x >> (32 - s)) & 1u;
    x <<= s;
    r[op->a] = x;
    n_ = z_ = x;
    cycles += 1;
    ADVANCE(1);
}
L_LsrsI: {
    std::uint32_t x = r[op->c];
    const unsigned s = op->imm;
    c_ = (x >> (s - 1)) & 1u;
    x = s == 32 ? 0u : x >> s;
    r[op->a] = x;
    n_ = z_ = x;
    cycles += 1;
    ADVANCE(1);
}
L_AsrsI: {
    const auto x = static_cast<std::int32_t>(r[op->c]);
    const unsigned s = op->imm;
    c_ = static_cast<std::uint32_t>(x >> (s - 1)) & 1u;
    const auto res = static_cast<std::uint32_t>(x >> (s == 32 ? 31 : s));
    r[op->a] = res;
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}
L_AddsR: {
    const std::uint32_t x = r[op->b], y = r[op->c], res = x + y;
    ADD_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += 1;
    ADVANCE(1);
}
L_SubsR: {
    const std::uint32_t x = r[op->b], y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += 1;
    ADVANCE(1);
}
L_AddsI: {
    const std::uint32_t x = r[op->b], y = op->imm, res = x + y;
    ADD_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += 1;
    ADVANCE(1);
}
L_SubsI: {
    const std::uint32_t x = r[op->b], y = op->imm, res = x - y;
    SUB_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += 1;
    ADVANCE(1);
}
L_MovsI: {
    const std::uint32_t v = op->imm;
    r[op->a] = v;
    n_ = z_ = v;
    cycles += 1;
    ADVANCE(1);
}
L_CmpI: {
    const std::uint32_t x = r[op->b], y = op->imm, res = x - y;
    SUB_FLAGS(x, y, res);
    cycles += 1;
    ADVANCE(1);
}

    // ---- data processing on low registers: a = Rdn, c = Rm ----
L_Ands: {
    const std::uint32_t res = r[op->a] & r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}
L_Eors: {
    const std::uint32_t res = r[op->a] ^ r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}
L_LslsR: {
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
    cycles += 1;
    ADVANCE(1);
}
L_LsrsR: {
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
    cycles += 1;
    ADVANCE(1);
}
L_AsrsR: {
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
    cycles += 1;
    ADVANCE(1);
}
L_Adcs: {
    const std::uint32_t x = r[op->a], y = r[op->c];
    const std::uint64_t sum = std::uint64_t{x} + y + c_;
    const auto res = static_cast<std::uint32_t>(sum);
    c_ = static_cast<std::uint32_t>(sum >> 32);
    v_ = ((x ^ res) & (y ^ res)) >> 31;
    n_ = z_ = res;
    r[op->a] = res;
    cycles += 1;
    ADVANCE(1);
}
L_Sbcs: {
    const std::uint32_t x = r[op->a], y = ~r[op->c];
    const std::uint64_t sum = std::uint64_t{x} + y + c_;
    const auto res = static_cast<std::uint32_t>(sum);
    c_ = static_cast<std::uint32_t>(sum >> 32);
    v_ = ((x ^ res) & (y ^ res)) >> 31;
    n_ = z_ = res;
    r[op->a] = res;
    cycles += 1;
    ADVANCE(1);
}
L_Rors: {
    std::uint32_t x = r[op->a];
    const unsigned s = r[op->c] & 0xFFu;
    if (s != 0) {
        x = std::rotr(x, static_cast<int>(s & 31u));
        c_ = x >> 31;
    }
    r[op->a] = x;
    n_ = z_ = x;
    cycles += 1;
    ADVANCE(1);
}
L_Tst: {
    const std::uint32_t res = r[op->a] & r[op->c];
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}
L_Rsbs: {
    const std::uint32_t x = 0, y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    r[op->a] = res;
    cycles += 1;
    ADVANCE(1);
}
L_CmpR: {
    const std::uint32_t x = r[op->a], y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    cycles += 1;
    ADVANCE(1);
}
L_Cmn: {
    const std::uint32_t x = r[op->a], y = r[op->c], res = x + y;
    ADD_FLAGS(x, y, res);
    cycles += 1;
    ADVANCE(1);
}
L_Orrs: {
    const std::uint32_t res = r[op->a] | r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}
L_Muls: {
    const std::uint32_t res = r[op->a] * r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}
L_Bics: {
    const std::uint32_t res = r[op->a] & ~r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}
L_Mvns: {
    const std::uint32_t res = ~r[op->c];
    r[op->a] = res;
    n_ = z_ = res;
    cycles += 1;
    ADVANCE(1);
}

    // ---- high registers (no flags) ----
L_AddHi:
    r[op->a] += r[op->c];
    cycles += 1;
    ADVANCE(1);
L_AddSpR: {
    const std::uint32_t sp = (r[13] + r[op->c]) & ~3u;
    r[13] = sp;
    cycles += 1;
    if (sp < sp_watch_) {
        SAVE();
        sp_check(sp);
        RELOAD_TIME();
    }
    ADVANCE(1);
}
L_AddPcR:
    cycles += 2;
    ++instret;
    ip = const_cast<Op*>(branch_target((op->imm + r[op->c]) & ~1u));
    CONTINUE();
L_AddConst:
    r[op->a] += op->imm;
    cycles += 1;
    ADVANCE(1);
L_CmpHi: {
    const std::uint32_t x = r[op->b], y = r[op->c], res = x - y;
    SUB_FLAGS(x, y, res);
    cycles += 1;
    ADVANCE(1);
}
L_MovHi:
    r[op->a] = r[op->c];
    cycles += 1;
    ADVANCE(1);
L_MovSp: {
    const std::uint32_t sp = r[op->c] & ~3u;
    r[13] = sp;
    cycles += 1;
    if (sp < sp_watch_) {
        SAVE();
        sp_check(sp);
        RELOAD_TIME();
    }
    ADVANCE(1);
}
L_MovPc:
    cycles += 2;
    ++instret;
    ip = const_cast<Op*>(branch_target(r[op->c] & ~1u));
    CONTINUE();
L_SetConst:
    r[op->a] = op->imm;
    cycles += 1;
    ADVANCE(1);
L_Bx: {
    const std::uint32_t target = r[op->c];
    cycles += 2;
    ++instret;
    if (ipsr_ != 0 && (target >> 28) == 0xFu) {
        SAVE();
        exception_return(target);
        return;
    }
    BX_WRITE_PC(target);
    CONTINUE();
}
L_Blx: {
    const std::uint32_t target = r[op->c];
    r[14] = op->imm;
    cycles += 2;
    ++instret;
    BX_WRITE_PC(target);
    CONTINUE();
}

    // ---- loads and stores ----
L_LdrConst:
    r[op->a] = op->imm;
    cycles += 2 + flash_ws_;
    ADVANCE(1);
L_LdrAbs: {
    cycles += 2;
    std::uint32_t v;
    READ(op->imm, 4, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_StrR:
    cycles += 2;
    WRITE(r[op->b] + r[op->c], r[op->a], 4);
    ADVANCE(1);
L_StrhR:
    cycles += 2;
    WRITE(r[op->b] + r[op->c], r[op->a], 2);
    ADVANCE(1);
L_StrbR:
    cycles += 2;
    WRITE(r[op->b] + r[op->c], r[op->a], 1);
    ADVANCE(1);
L_LdrsbR: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 1, v);
    r[op->a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
    ADVANCE(1);
}
L_LdrR: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 4, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_LdrhR: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 2, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_LdrbR: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 1, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_LdrshR: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + r[op->c], 2, v);
    r[op->a] =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
    ADVANCE(1);
}
L_StrI:
    cycles += 2;
    WRITE(r[op->b] + op->imm, r[op->a], 4);
    ADVANCE(1);
L_LdrI: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + op->imm, 4, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_StrbI:
    cycles += 2;
    WRITE(r[op->b] + op->imm, r[op->a], 1);
    ADVANCE(1);
L_LdrbI: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + op->imm, 1, v);
    r[op->a] = v;
    ADVANCE(1);
}
L_StrhI:
    cycles += 2;
    WRITE(r[op->b] + op->imm, r[op->a], 2);
    ADVANCE(1);
L_LdrhI: {
    cycles += 2;
    std::uint32_t v;
    READ(r[op->b] + op->imm, 2, v);
    r[op->a] = v;
    ADVANCE(1);
}

    // ---- stack pointer arithmetic ----
L_AddSpI:
    r[op->a] = r[13] + op->imm;
    cycles += 1;
    ADVANCE(1);
L_SpAdd:
    r[13] += op->imm;
    cycles += 1;
    ADVANCE(1);
L_SpSub: {
    const std::uint32_t sp = r[13] - op->imm;
    r[13] = sp;
    cycles += 1;
    if (sp < sp_watch_) {
        SAVE();
        sp_check(sp);
        RELOAD_TIME();
    }
    ADVANCE(1);
}

    // ---- extend and reverse ----
L_Sxth:
    r[op->a] = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(static_cast<std::int16_t>(r[op->c])));
    cycles += 1;
    ADVANCE(1);
L_Sxtb:
    r[op->a] = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(static_cast<std::int8_t>(r[op->c])));
    cycles += 1;
    ADVANCE(1);
L_Uxth:
    r[op->a] = r[op->c] & 0xFFFFu;
    cycles += 1;
    ADVANCE(1);
L_Uxtb:
    r[op->a] = r[op->c] & 0xFFu;
    cycles += 1;
    ADVANCE(1);
L_Rev:
    r[op->a] = __builtin_bswap32(r[op->c]);
    cycles += 1;
    ADVANCE(1);
L_Rev16: {
    const std::uint32_t x = r[op->c];
    r[op->a] = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
    cycles += 1;
    ADVANCE(1);
}
L_Revsh: {
    const std::uint32_t x = r[op->c];
    const auto h = static_cast<std::int16_t>(((x & 0xFFu) << 8) | ((x >> 8) & 0xFFu));
    r[op->a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(h));
    cycles += 1;
    ADVANCE(1);
}

    // ---- load and store multiple ----
L_Push: {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    const std::uint32_t base = r[13] - 4 * count;
    cycles += 1 + count;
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
L_Pop: {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    std::uint32_t addr = r[13];
    std::uint32_t loaded[16];
    cycles += 1 + count;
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
        cycles += 2;
        ++instret;
        if (ipsr_ != 0 && (target >> 28) == 0xFu) {
            SAVE();
            exception_return(target);
            return;
        }
        BX_WRITE_PC(target);
        CONTINUE();
    }
    ADVANCE(1);
}
L_Stm: {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    std::uint32_t addr = r[op->b];
    cycles += 1 + count;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
        WRITE(addr, r[std::countr_zero(bits)], 4);
        addr += 4;
    }
    r[op->b] = addr;
    ADVANCE(1);
}
L_Ldm: {
    const std::uint32_t list = op->imm;
    const std::uint32_t count = op->aux;
    std::uint32_t addr = r[op->b];
    std::uint32_t loaded[8];
    cycles += 1 + count;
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
    cycles += 1;
    ADVANCE(1);
L_Cpsid:
    if (privileged()) primask_ = true;
    cycles += 1;
    ADVANCE(1);
L_Bkpt:
    if (debugger_attached_) {
        stop_pending_ = true;
        stop_reason_ = StopReason::Breakpoint;
        goto out;
    }
    FAULT(Fault::Bkpt, 0, "");
L_Nop:
    cycles += 1;
    ADVANCE(1);
L_Sev:
    event_register_ = true;
    cycles += 1;
    ADVANCE(1);
L_Wfe:
    cycles += 2;
    if (event_register_) {
        event_register_ = false;
        ADVANCE(1);
    }
    sleeping_ = sleeping_wfe_ = true;
    ++instret;
    ++ip;
    goto out;
L_Wfi:
    cycles += 2;
    sleeping_ = true;
    sleeping_wfe_ = false;
    ++instret;
    ++ip;
    goto out;
L_Svc: {
    cycles += 1;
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
    cycles += 3;
    SAVE();
    write_special(op->imm, r[op->b]);
    RELOAD_TIME();
    limit = 0;
    ADVANCE(2);
L_Mrs:
    r[op->a] = read_special(op->imm);
    cycles += 3;
    ADVANCE(2);
L_Barrier:
    cycles += 3;
    ADVANCE(2);

    // ---- branches ----
L_B:
    TAKE_RELATIVE(2);
L_BAbs:
    cycles += 2;
    ++instret;
    ip = const_cast<Op*>(branch_target(op->imm));
    CONTINUE();
L_Beq:
    COND_BRANCH(z_ == 0);
L_Bne:
    COND_BRANCH(z_ != 0);
L_Bcs:
    COND_BRANCH(c_ != 0);
L_Bcc:
    COND_BRANCH(c_ == 0);
L_Bmi:
    COND_BRANCH((n_ >> 31) != 0);
L_Bpl:
    COND_BRANCH((n_ >> 31) == 0);
L_Bvs:
    COND_BRANCH(v_ != 0);
L_Bvc:
    COND_BRANCH(v_ == 0);
L_Bhi:
    COND_BRANCH(c_ != 0 && z_ != 0);
L_Bls:
    COND_BRANCH(c_ == 0 || z_ == 0);
L_Bge:
    COND_BRANCH((n_ >> 31) == v_);
L_Blt:
    COND_BRANCH((n_ >> 31) != v_);
L_Bgt:
    COND_BRANCH(z_ != 0 && (n_ >> 31) == v_);
L_Ble:
    COND_BRANCH(z_ == 0 || (n_ >> 31) != v_);
L_BcondAbs: {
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
        cycles += 1;
        ADVANCE(1);
    }
    cycles += 2;
    ++instret;
    ip = const_cast<Op*>(branch_target(op->imm));
    CONTINUE();
}
L_Bl:
    r[14] = op->aux;
    cycles += 3;
    ++instret;
    ip += static_cast<std::int32_t>(op->imm);
    CONTINUE();
L_BlAbs:
    r[14] = op->aux;
    cycles += 3;
    ++instret;
    ip = const_cast<Op*>(branch_target(op->imm));
    CONTINUE();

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
}

}  // namespace sim
