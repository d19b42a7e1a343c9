#pragma once
// A pre-decoded instruction. Every halfword address of flash (and, on demand, of SRAM) has one
// slot; the decoder fills it the first time the core executes from there, so the execute loop
// only dispatches on `kind` and reads operands that are already extracted, with PC-relative
// values and branch targets worked out at decode time.
#include <cstdint>

namespace sim::core {

// The list of operation kinds with the core cycles each costs at zero wait states (Cortex-M0+
// TRM, table 3.1): the execute loop, the idle skipper and the names are built from this one
// list, so an instruction's timing is written here alone. The column holds the fixed part;
// what varies is added by the rules below it (a taken conditional branch, the registers of a
// multiple transfer, a POP that loads the PC, data accesses to flash or the I/O port).
// clang-format off
#define SIM_CORE_OP_KINDS(X)                                                                    \
    /* not an instruction yet or any more */                                                    \
    X(Undecoded, 0) X(RegionEnd, 0) X(Undefined, 0) X(Unpredictable, 0) X(InvState, 0)          \
    X(FetchFault, 0) X(DebugBreak, 0) X(Probe, 0)                                               \
    /* shifts, add, subtract, move, compare */                                                  \
    X(MovsR, 1) X(LslsI, 1) X(LsrsI, 1) X(AsrsI, 1) X(AddsR, 1) X(SubsR, 1) X(AddsI, 1)         \
    X(SubsI, 1) X(MovsI, 1) X(CmpI, 1)                                                          \
    /* data processing, register */                                                             \
    X(Ands, 1) X(Eors, 1) X(LslsR, 1) X(LsrsR, 1) X(AsrsR, 1) X(Adcs, 1) X(Sbcs, 1) X(Rors, 1)  \
    X(Tst, 1) X(Rsbs, 1) X(CmpR, 1) X(Cmn, 1) X(Orrs, 1) X(Muls, 1) X(Bics, 1) X(Mvns, 1)       \
    /* high registers, no flags */                                                              \
    X(AddHi, 1) X(AddSpR, 1) X(AddPcR, 2) X(AddConst, 1) X(CmpHi, 1) X(MovHi, 1) X(MovSp, 1)    \
    X(MovPc, 2) X(SetConst, 1) X(Bx, 2) X(Blx, 2)                                               \
    /* loads and stores */                                                                      \
    X(LdrConst, 2) X(LdrAbs, 2) X(StrR, 2) X(StrhR, 2) X(StrbR, 2) X(LdrsbR, 2) X(LdrR, 2)      \
    X(LdrhR, 2) X(LdrbR, 2) X(LdrshR, 2) X(StrI, 2) X(LdrI, 2) X(StrbI, 2) X(LdrbI, 2)          \
    X(StrhI, 2) X(LdrhI, 2)                                                                     \
    /* stack pointer arithmetic */                                                              \
    X(AddSpI, 1) X(SpAdd, 1) X(SpSub, 1)                                                        \
    /* extend, reverse */                                                                       \
    X(Sxth, 1) X(Sxtb, 1) X(Uxth, 1) X(Uxtb, 1) X(Rev, 1) X(Rev16, 1) X(Revsh, 1)               \
    /* multiple: 1 + a cycle per register */                                                    \
    X(Push, 1) X(Pop, 1) X(Stm, 1) X(Ldm, 1)                                                    \
    /* system */                                                                                \
    X(Cpsie, 1) X(Cpsid, 1) X(Bkpt, 0) X(Nop, 1) X(Wfe, 2) X(Wfi, 2) X(Sev, 1) X(Svc, 1)        \
    X(Msr, 3) X(Mrs, 3) X(Barrier, 3)                                                           \
    /* branches: relative ones jump by `imm` slots, *Abs ones to the address in `imm` */        \
    X(B, 2) X(BAbs, 2) X(Beq, 1) X(Bne, 1) X(Bcs, 1) X(Bcc, 1) X(Bmi, 1) X(Bpl, 1) X(Bvs, 1)    \
    X(Bvc, 1) X(Bhi, 1) X(Bls, 1) X(Bge, 1) X(Blt, 1) X(Bgt, 1) X(Ble, 1) X(BcondAbs, 1)          \
    X(Bl, 3) X(BlAbs, 3)
// clang-format on

enum class OpKind : std::uint8_t {
#define SIM_CORE_OP_ENUM(name, cycles) name,
    SIM_CORE_OP_KINDS(SIM_CORE_OP_ENUM)
#undef SIM_CORE_OP_ENUM
        Count
};

const char* op_kind_name(OpKind kind);

// The fixed cycles of each kind (the list's second column), and the rules for the rest.
inline constexpr std::uint8_t kOpCycles[] = {
#define SIM_CORE_OP_CYCLES(name, cycles) cycles,
    SIM_CORE_OP_KINDS(SIM_CORE_OP_CYCLES)
#undef SIM_CORE_OP_CYCLES
};
constexpr unsigned op_cycles(OpKind kind) {
    return kOpCycles[static_cast<unsigned>(kind)];
}
inline constexpr unsigned kTakenBranchExtra = 1;   // a taken conditional branch refills the pipe
inline constexpr unsigned kCyclesPerRegister = 1;  // PUSH, POP, LDM, STM: one per transfer
inline constexpr unsigned kPopPcExtra = 2;         // POP {.., pc}: the branch to the popped PC
inline constexpr unsigned kIoPortSaving = 1;       // a load or store to the single-cycle I/O port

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
    std::uint8_t backoff = 0;
    // In the first slot of a flash line: the instruction cache holds the line (kept by the
    // fetch model, core/flash_fetch.h), so entering it costs nothing and changes nothing.
    std::uint8_t line_cached = 0;
    // Worked out at decode time so the execute loop need not: the number of registers in the
    // list of PUSH, POP, LDM and STM; the return address (with the Thumb bit) of BL.
    std::uint32_t aux = 0;
};
static_assert(sizeof(Op) == 16, "a power of two: slot offsets and addresses convert by shifts");

inline constexpr std::uint8_t kLoopCandidate = 1;  // `a` of a short backward branch

}  // namespace sim::core
