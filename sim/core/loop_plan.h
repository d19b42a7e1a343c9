#pragma once
// The plan of a loop the idle skipper measures and skips: what the symbolic walk of one
// iteration found (core/loop_walk.h) and what measuring it added. Every value of the walk is
// invariant across iterations or affine in the iteration number k.
#include <array>
#include <cstdint>

#include "base/bus.h"
#include "core/op.h"

namespace sim::core {

inline constexpr int kMaxPath = 64;      // instructions per iteration
inline constexpr int kRegs = 15;         // r0..r14 (the PC is implied by the path)
inline constexpr int kMaxMemSlots = 16;  // SRAM words the loop touches
inline constexpr int kSlots = kRegs + kMaxMemSlots;
inline constexpr std::uint64_t kForever = ~std::uint64_t{0};
inline constexpr int kMaxDeviceReads = 8;  // device registers the loop reads

// A value during the walk: invariant (`v`), or X[slot](k) + v, affine in the iteration k.
struct Val {
    bool affine = false;
    int slot = 0;
    std::uint32_t v = 0;
    static Val inv(std::uint32_t v) { return {false, 0, v}; }
    static Val of(int slot, std::uint32_t c) { return {true, slot, c}; }
};

// The flags: concrete, or those of a - b (CMP, SUBS) or a + b (ADDS, CMN) on affine values.
struct Flags {
    enum Kind { Concrete, Sub, Add } kind = Concrete;
    std::uint32_t nzcv = 0;
    Val a, b;
};

inline std::uint32_t nz_of(std::uint32_t r) {
    return (r & 0x80000000u) | (r == 0 ? 0x40000000u : 0u);
}
inline std::uint32_t sub_flags(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t r = x - y;
    return nz_of(r) | (x >= y ? 0x20000000u : 0u) | ((((x ^ y) & (x ^ r)) >> 31) << 28);
}
inline std::uint32_t add_flags(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t r = x + y;
    return nz_of(r) | (r < x ? 0x20000000u : 0u) | ((((x ^ r) & (y ^ r)) >> 31) << 28);
}

// What a walk starts afresh: everything but the per-boundary tables below, so that starting one
// costs a few hundred bytes, not the tables' ten kilobytes.
struct LoopSummary {
    Op* branch = nullptr;
    std::uint64_t cycles0 = 0, instret0 = 0, events0 = 0, exceptions0 = 0, fills0 = 0;
    int path_length = 0;
    std::array<std::uint32_t, kSlots> x0{};  // slot values at the head of iteration 0
    std::array<std::uint32_t, kSlots> step{};
    std::array<bool, kSlots> primary{};  // read before written: X(k) = x0 + k * step
    std::array<Val, kRegs> end_reg{};
    int mem_count = 0;
    std::array<std::uint32_t, kMaxMemSlots> mem_addr{};
    std::array<Val, kMaxMemSlots> end_mem{};
    std::array<bool, kMaxMemSlots> mem_written{};
    bool flags_written = false;
    bool flags_read = false;  // before the path writes them: the head's flags decide a branch
    Flags end_flags;
    std::uint64_t iterations = kForever;  // from k = 0, iterations that take the same path
    // Device registers the path reads, with the values the walk took as constants.
    int device_reads = 0;
    std::array<std::uint32_t, kMaxDeviceReads> device_addr{};
    std::array<std::uint8_t, kMaxDeviceReads> device_size{};
    std::array<std::uint32_t, kMaxDeviceReads> device_value{};
    // The register each read loads, and whether the load extends the sign.
    std::array<std::uint8_t, kMaxDeviceReads> device_dst{};
    std::array<bool, kMaxDeviceReads> device_sign{};
    // Their windows, found by the walk, while the bus's layout is device_layout; and the
    // device's stable-state stamp when the value was last seen (0: none), which later checks
    // bring up to date.
    std::array<const Bus::Region*, kMaxDeviceReads> device_region{};
    std::uint64_t device_layout = 0;
    mutable std::array<std::uint64_t, kMaxDeviceReads> device_stamp{};
    // The last stamp given out by any device when every one of these was last found under the
    // stamp it has in device_stamp (0: not so), for a check that needs no device.
    mutable std::uint64_t stamps_seen = 0;

    // Measured on iteration 0.
    std::uint64_t cycles_per_iteration = 0;
    unsigned flash_wait_states = 0;
    // Every step is 0: the state at every loop head is the same, whatever happened since. Its
    // values then, for the registers the loop reads or writes (the others do not matter to
    // it), the memory words and the flags.
    bool stationary = false;
    std::uint16_t used_regs = 0;  // bit r: the path reads or writes r
    std::array<std::uint32_t, kRegs> head_reg{};
    std::array<std::uint32_t, kMaxMemSlots> head_mem{};
    std::uint32_t head_flags = 0;
    // With known boundaries: every boundary has the head's registers and flags (the loop
    // writes each with the value it holds), so a skip that ends at any of them changes none.
    // Looked at when a skip first ends.
    enum class Uniform : std::uint8_t { Unknown, Yes, No } uniform = Uniform::Unknown;
    // After a skip: the loop head the core landed on (its iteration number) and the counters
    // there, to recognise exactly one iteration later.
    bool applied = false;
    std::uint64_t head = 0;
    std::uint64_t cycles_at_head = 0, instret_at_head = 0, exceptions_at_head = 0;
    std::uint64_t fills_at_head = 0;
    int refills = 0;                // plain iterations run since the plan last held, for the cache
    bool boundaries_known = false;  // the tables of LoopPlan add up to the measured iteration
    bool words_move = false;        // some mem_moved_at is not 0
    // The flash lines of the path, looked up when it is first resumed (-1: more than these;
    // negative: not known).
    int line_count = -1;
    std::array<std::uint32_t, 4> lines{};
    bool code_saved = false;  // LoopPlan::code holds the path's instructions
    // Set by a skip across events: the plan may be taken up where a handler returns into its
    // path (its words stay as at a head and its lines are known).
    bool resumable = false;
    // Bit b: the instruction at boundary b is met once on the path, so that a return there
    // says which boundary it is (found at the first return there); and the boundary the last
    // skip ended on, where the handler that ended it most often returns.
    std::uint64_t met_once = 0;
    int parked = 0;
};

// The symbolic state at each instruction boundary, for a loop whose state moves on each
// iteration: the registers and memory words written so far in the iteration (bit r of
// reg_set_at, bit i of mem_set_at; the others hold what they held at the head) and the flags
// (those of the previous iteration until flags_set_at), each a value of the iteration number k.
// Apart from the plan: the skipper keeps one, for the plan it walks, while the plans it sets
// aside are of loops that do not move and need none.
struct MovingBoundaries {
    std::array<std::array<Val, kRegs>, kMaxPath + 1> reg_val_at{};
    std::array<std::uint16_t, kMaxPath + 1> reg_set_at{};
    std::array<Flags, kMaxPath + 1> flags_val_at{};
    std::array<bool, kMaxPath + 1> flags_set_at{};
    std::array<std::array<Val, kMaxMemSlots>, kMaxPath + 1> mem_val_at{};
    std::array<std::uint16_t, kMaxPath + 1> mem_set_at{};
};

struct LoopPlan : LoopSummary {
    // Starts the plan of a new walk. The tables are written by the walk at every boundary up to
    // path_length before anything reads them; plain_at is only ever set, so it is cleared.
    void reset() {
        static_cast<LoopSummary&>(*this) = LoopSummary{};
        plain_at.fill(false);
        read_at.fill(-1);
    }

    // Whether `op` is one of the instructions of the walked path.
    bool on_path(const Op* op) const {
        for (int b = 0; b < path_length; ++b) {
            if (next_op[static_cast<std::size_t>(b)] == op) return true;
        }
        return false;
    }

    // The instruction boundaries of an iteration, for running events between its
    // instructions without executing them (stationary loops): the cycles from the head to each
    // boundary, the instruction that runs next there, and the state there. Boundary 0 is the
    // head, boundary path_length the next head. Known when the cycles add up to the measured
    // iteration (boundaries_known, with the summary).
    std::array<std::uint32_t, kMaxPath + 1> offset{};
    std::array<const Op*, kMaxPath + 1> next_op{};
    std::array<std::array<std::uint32_t, kRegs>, kMaxPath + 1> regs_at{};
    std::array<std::uint32_t, kMaxPath + 1> nzcv_at{};
    std::array<std::array<std::uint32_t, kMaxMemSlots>, kMaxPath + 1> mem_at{};
    std::array<int, kMaxPath + 1> mem_count_at{};
    // Bit i: memory word i holds another value at the boundary than at a head.
    std::array<std::uint16_t, kMaxPath + 1> mem_moved_at{};
    // The same symbolically (the walk writes them; a plan whose state moves on reads them).
    MovingBoundaries* moving = nullptr;
    // The instruction ending at the boundary meets an event due inside it other than at a
    // boundary: a device read brings it in before the read, a PUSH or POP runs it before its
    // transfers (and is abandoned if it lets an interrupt in). Plain execution handles those.
    std::array<bool, kMaxPath + 1> plain_at{};
    // Of those, a device read (the LDR before the boundary): the index of the read, else -1.
    std::array<std::int8_t, kMaxPath + 1> read_at{};
    // A plan set aside (IdleSkipper keeps a few): the instructions of its path as they were
    // decoded, so that it is never used for code that has changed since (held once
    // code_saved).
    std::array<Op, kMaxPath> code{};

    std::uint32_t at(const Val& v, std::uint64_t k) const {
        if (!v.affine) return v.v;
        return x0[v.slot] + v.v + static_cast<std::uint32_t>(k * step[v.slot]);
    }
    std::uint32_t slot_at(int slot, const Val& end, bool written, std::uint64_t k_head) const {
        // Value at the head of iteration k_head (>= 1).
        if (primary[slot] || !written)
            return x0[slot] + static_cast<std::uint32_t>(k_head * step[slot]);
        return at(end, k_head - 1);
    }
    std::uint32_t flags_at(std::uint64_t k) const { return flags_of(end_flags, k); }
    std::uint32_t flags_of(const Flags& f, std::uint64_t k) const {
        switch (f.kind) {
            case Flags::Sub: return sub_flags(at(f.a, k), at(f.b, k));
            case Flags::Add: return add_flags(at(f.a, k), at(f.b, k));
            default: return f.nzcv;
        }
    }
    // Register r, the flags and memory word i at boundary b (0 < b <= path_length) of
    // iteration k.
    std::uint32_t reg_at(int r, int b, std::uint64_t k) const {
        const auto at_b = static_cast<std::size_t>(b);
        if ((moving->reg_set_at[at_b] >> r) & 1u)
            return at(moving->reg_val_at[at_b][static_cast<std::size_t>(r)], k);
        return slot_at(r, end_reg[r], true, k);
    }
    std::uint32_t nzcv_at_boundary(int b, std::uint64_t k) const {
        const auto at_b = static_cast<std::size_t>(b);
        return moving->flags_set_at[at_b] ? flags_of(moving->flags_val_at[at_b], k)
                                          : flags_at(k - 1);
    }
    std::uint32_t mem_at_boundary(int i, int b, std::uint64_t k) const {
        const auto at_b = static_cast<std::size_t>(b);
        if ((moving->mem_set_at[at_b] >> i) & 1u)
            return at(moving->mem_val_at[at_b][static_cast<std::size_t>(i)], k);
        return slot_at(kRegs + i, end_mem[i], mem_written[i], k);
    }
};

}  // namespace sim::core
