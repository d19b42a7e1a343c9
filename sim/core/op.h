#pragma once
// A pre-decoded instruction. Every halfword address of flash (and, on demand, of SRAM) has one
// slot; the decoder fills it the first time the core executes from there, so the execute loop
// only dispatches on `kind` and reads operands that are already extracted, with PC-relative
// values and branch targets worked out at decode time.
#include <cstdint>

namespace sim::core {

// The list of operation kinds; the execute loop builds its dispatch table from the same list.
#define SIM_CORE_OP_KINDS(X)                                                                    \
    /* not an instruction yet or any more */                                                    \
    X(Undecoded) X(RegionEnd) X(Undefined) X(Unpredictable) X(InvState) X(FetchFault)           \
    X(DebugBreak) X(Probe)                                                                      \
    /* shifts, add, subtract, move, compare */                                                  \
    X(MovsR) X(LslsI) X(LsrsI) X(AsrsI) X(AddsR) X(SubsR) X(AddsI) X(SubsI) X(MovsI) X(CmpI)    \
    /* data processing, register */                                                             \
    X(Ands) X(Eors) X(LslsR) X(LsrsR) X(AsrsR) X(Adcs) X(Sbcs) X(Rors) X(Tst) X(Rsbs) X(CmpR)   \
    X(Cmn) X(Orrs) X(Muls) X(Bics) X(Mvns)                                                      \
    /* high registers, no flags */                                                              \
    X(AddHi) X(AddSpR) X(AddPcR) X(AddConst) X(CmpHi) X(MovHi) X(MovSp) X(MovPc) X(SetConst)    \
    X(Bx) X(Blx)                                                                                \
    /* loads and stores */                                                                      \
    X(LdrConst) X(LdrAbs) X(StrR) X(StrhR) X(StrbR) X(LdrsbR) X(LdrR) X(LdrhR) X(LdrbR)         \
    X(LdrshR) X(StrI) X(LdrI) X(StrbI) X(LdrbI) X(StrhI) X(LdrhI)                               \
    /* stack pointer arithmetic */                                                              \
    X(AddSpI) X(SpAdd) X(SpSub)                                                                 \
    /* extend, reverse */                                                                       \
    X(Sxth) X(Sxtb) X(Uxth) X(Uxtb) X(Rev) X(Rev16) X(Revsh)                                    \
    /* multiple */                                                                              \
    X(Push) X(Pop) X(Stm) X(Ldm)                                                                \
    /* system */                                                                                \
    X(Cpsie) X(Cpsid) X(Bkpt) X(Nop) X(Wfe) X(Wfi) X(Sev) X(Svc) X(Msr) X(Mrs) X(Barrier)       \
    /* branches: relative ones jump by `imm` slots, *Abs ones to the address in `imm` */        \
    X(B) X(BAbs) X(Beq) X(Bne) X(Bcs) X(Bcc) X(Bmi) X(Bpl) X(Bvs) X(Bvc) X(Bhi) X(Bls) X(Bge)   \
    X(Blt) X(Bgt) X(Ble) X(BcondAbs) X(Bl) X(BlAbs)

enum class OpKind : std::uint8_t {
#define SIM_CORE_OP_ENUM(name) name,
    SIM_CORE_OP_KINDS(SIM_CORE_OP_ENUM)
#undef SIM_CORE_OP_ENUM
        Count
};

const char* op_kind_name(OpKind kind);

// The relative conditional branches Beq..Ble stand in the order of their condition codes
// (EQ = 0 .. LE = 13).
constexpr bool is_conditional_branch(OpKind kind) {
    return kind >= OpKind::Beq && kind <= OpKind::Ble;
}
constexpr unsigned branch_condition(OpKind kind) {
    return static_cast<unsigned>(kind) - static_cast<unsigned>(OpKind::Beq);
}
constexpr OpKind conditional_branch(unsigned condition) {
    return static_cast<OpKind>(static_cast<unsigned>(OpKind::Beq) + condition);
}

// Why an Undefined slot faults; kept in `imm` for the fault report.
enum class UndefinedWhy : std::uint32_t {
    Udf,          // the permanently undefined UDF encoding
    Unallocated,  // no ARMv6-M instruction has this encoding
    ArmV7Only,    // CBZ, CBNZ, IT or a 32-bit Thumb-2 instruction this core lacks
    Truncated,    // the second half of a 32-bit instruction lies outside the memory
};

struct Op {
    OpKind kind = OpKind::Undecoded;
    std::uint8_t a = 0;  // Rd / Rt / Rdn; for conditional branches: a loop candidate flag or cond
    std::uint8_t b = 0;  // Rn
    std::uint8_t c = 0;  // Rm
    std::uint32_t imm = 0;
    // Idle-skipping countdown of short backward branches (lives beside the operands so that a
    // taken loop branch touches one cache line).
    std::uint16_t countdown = 0;
    std::uint16_t backoff = 0;
    // Worked out at decode time so the execute loop need not: the number of registers in the
    // list of PUSH, POP, LDM and STM; the return address (with the Thumb bit) of BL.
    std::uint32_t aux = 0;
};
static_assert(sizeof(Op) == 16, "a power of two: slot offsets and addresses convert by shifts");

inline constexpr std::uint8_t kLoopCandidate = 1;  // `a` of a short backward branch

}  // namespace sim::core
