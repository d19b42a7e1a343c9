// The symbolic walk of one loop iteration (core/loop_walk.h).
#include "core/loop_walk.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "base/bus.h"
#include "core/decoder.h"
#include "core/loop_host.h"

namespace sim::core {

namespace {

// A conditional branch decided by flags that move with the iteration number. The flags are those
// of a + b when `add` is set, else of a - b, and `taken` is the direction in iteration 0.
// Walk::branch_taken records one for each such branch it meets on the path, and Walk::finish asks
// first_change how long that direction lasts; the smallest answer becomes the plan's `iterations`.
// A branch on concrete flags needs none, as its direction follows from invariant values.
struct Constraint {
    unsigned cond = 0;
    bool add = false;
    bool taken = false;
    Val a, b;
};

// Evaluates a condition against flags packed as in the APSR, N in bit 31 down to V in bit 28.
// Comparing equal values, for example, gives 0x60000000 (Z and C), for which EQ, CS, LS, GE and LE
// hold while HI, LT and GT do not. A code outside the listed ones counts as true.
bool holds(unsigned cond, std::uint32_t nzcv) {
    const bool n = nzcv >> 31, z = (nzcv >> 30) & 1, c = (nzcv >> 29) & 1, v = (nzcv >> 28) & 1;
    switch (cond) {
        case kEq: return z;
        case kNe: return !z;
        case kCs: return c;
        case kCc: return !c;
        case kMi: return n;
        case kPl: return !n;
        case kVs: return v;
        case kVc: return !v;
        case kHi: return c && !z;
        case kLs: return !c || z;
        case kGe: return n == v;
        case kLt: return n != v;
        case kGt: return !z && n == v;
        case kLe: return z || n != v;
        default: return true;
    }
}

// The inverse of d modulo 2^32, for odd d; an even d has none, so first_change shifts the trailing
// zeros out first. The starting guess works because d * d is 1 modulo 8 for odd d, and the correct
// bits then go 3, 6, 12, 24 and past 32. For d = 3 the result is 0xAAAAAAAB, since 3 * 0xAAAAAAAB
// wraps to 1.
std::uint32_t inverse_odd(std::uint32_t d) {
    std::uint32_t x = d;  // correct to 3 bits; each Newton step doubles that
    for (int i = 0; i < 5; ++i) x *= 2 - d * x;
    return x;
}

// First k >= 1 at which `f(k) >= 0` (over the integers) differs from its value at k = 0,
// f(k) = f0 + k * g; kForever if never.
std::uint64_t first_change_ge0(__int128 f0, __int128 g) {
    // From 10 by -3 per iteration the value is 1 at k = 3 and -2 at k = 4, and 10 / 3 + 1 gives
    // that 4. Zero still counts as holding, which is why one is added even when the division is
    // exact.
    if (f0 >= 0 && g < 0) return static_cast<std::uint64_t>(f0 / -g + 1);
    // Division rounded up: from -10 by 4 the value is -2 at k = 2 and 2 at k = 3, and (10 + 3) / 4
    // gives 3. Reaching exactly zero is already a change, so from -8 the answer is 2.
    if (f0 < 0 && g > 0) return static_cast<std::uint64_t>((-f0 + g - 1) / g);
    return kForever;
}

}  // namespace

// The cycles of one instruction on the walked path, from which walk_loop builds the boundary
// offsets. The caller supplies what the opcode alone does not tell: whether a conditional branch
// was taken, and the extra cycles of a data access.
unsigned path_cycles(const Op& op, bool taken, int access) {
    unsigned cycles = op_cycles(op.kind);
    switch (op.kind) {
        case OpKind::LdrConst:
        case OpKind::LdrAbs:
        case OpKind::LdrR:
        case OpKind::LdrhR:
        case OpKind::LdrbR:
        case OpKind::LdrsbR:
        case OpKind::LdrshR:
        case OpKind::LdrI:
        case OpKind::LdrhI:
        case OpKind::LdrbI:
        case OpKind::StrR:
        case OpKind::StrhR:
        case OpKind::StrbR:
        case OpKind::StrI:
        case OpKind::StrhI:
        // `access` may be negative, for a port read that is cheaper than an ordinary load, so the
        // sum is made in signed arithmetic before it goes back to unsigned.
        case OpKind::StrbI: return static_cast<unsigned>(static_cast<int>(cycles) + access);
        case OpKind::Push:
        case OpKind::Pop:
        case OpKind::Stm:
        case OpKind::Ldm:
            cycles += kCyclesPerRegister * op.aux;
            // Bit 15 of the register list is the PC: a POP that also returns costs more than one
            // that just loads registers.
            if (op.kind == OpKind::Pop && (op.imm & 0x8000u) != 0) cycles += kPopPcExtra;
            return cycles;
        default:
            if (is_conditional_branch(op.kind) && taken) cycles += kTakenBranchExtra;
            return cycles;
    }
}

namespace {

// The symbolic walk of one iteration from the loop head. Fills the plan or fails.
class Walk {
public:
    // Each register starts as its own slot plus 0, so whatever the path computes stays expressed
    // in the values at the head, while x0 keeps the actual numbers for iteration 0. The head's
    // flags are kept twice: flags_ moves along with the path, and initial_nzcv_ stays for finish
    // to compare with. The memory and device counts of the plan are taken as they are, so the plan
    // must have been reset before.
    Walk(LoopPlan& plan, const std::uint32_t* regs, std::uint32_t nzcv, Bus& bus)
        : plan_(plan), bus_(bus) {
        for (int i = 0; i < kRegs; ++i) {
            reg_[i] = Val::of(i, 0);
            plan_.x0[i] = regs[i];
        }
        flags_.nzcv = nzcv;
        initial_nzcv_ = nzcv;
    }

    // Failure is sticky: nothing sets ok_ back, so a helper deep inside an instruction can give up
    // and walk_loop notices at its next test of ok(). The false result lets callers write `return
    // fail()`.
    bool fail() {
        ok_ = false;
        return false;
    }
    bool ok() const { return ok_; }

    // ---- values ----
    Val read(int r) {
        // A register read before the path writes it carries a value from one iteration into the
        // next, and finish then has to find its step. One written first is recomputed in each
        // iteration and needs none.
        if (!written_[r]) read_first_[r] = true;
        return reg_[r];
    }
    void write(int r, Val v) {
        written_[r] = true;
        reg_[r] = v;
        written_mask_ |= static_cast<std::uint16_t>(1u << r);
        dirty_regs_ |= static_cast<std::uint16_t>(1u << r);
    }
    // The value in iteration 0, where a slot still holds its x0. It puts no condition on the slot,
    // unlike invariant(), so it suits snapshots and the branch direction of iteration 0 but not a
    // result that is to stand for later iterations.
    std::uint32_t concrete(const Val& v) const { return v.affine ? plan_.x0[v.slot] + v.v : v.v; }
    // The value as a constant of the loop: its slot must not change from one iteration to the
    // next.
    std::uint32_t invariant(const Val& v) {
        // The step of a slot is unknown until the path ends, so the demand is noted here and
        // checked in finish. If r1 is used as an address and a later instruction adds 4 to it, the
        // walk carries on and fails only there.
        if (v.affine) must_be_invariant_[v.slot] = true;
        return concrete(v);
    }
    // A Val can name one slot, so the sum of two moving values has no representation. Both are
    // then pinned as invariants and the sum becomes a constant; should either of them turn out to
    // step, finish rejects the loop.
    Val add(const Val& x, const Val& y) {
        if (!x.affine && !y.affine) return Val::inv(x.v + y.v);
        if (x.affine && !y.affine) return Val::of(x.slot, x.v + y.v);
        if (!x.affine && y.affine) return Val::of(y.slot, y.v + x.v);
        return Val::inv(invariant(x) + invariant(y));
    }
    Val sub(const Val& x, const Val& y) {
        if (!x.affine && !y.affine) return Val::inv(x.v - y.v);
        if (x.affine && !y.affine) return Val::of(x.slot, x.v - y.v);
        // The slot cancels out, whatever its step: (X + 8) - (X + 4) is 4 in each iteration, so
        // nothing has to be pinned. Two different slots fall through to the line below, which pins
        // both.
        if (x.affine && y.affine && x.slot == y.slot) return Val::inv(x.v - y.v);
        return Val::inv(invariant(x) - invariant(y));
    }

    // ---- flags ----
    // An instruction that keeps some flags reads the others: they must be concrete.
    bool flags_for_update() {
        if (!flags_written_) flags_read_first_ = true;
        // Flags of a moving comparison are known just as a pair of operands. Bits of them cannot
        // be carried into a new concrete set, as they may differ from one iteration to the next.
        if (flags_.kind != Flags::Concrete) return fail();
        return true;
    }
    std::uint32_t flags_nzcv() const { return flags_.nzcv; }
    void set_flags_concrete(std::uint32_t nzcv) {
        flags_written_ = true;
        flags_.kind = Flags::Concrete;
        flags_.nzcv = nzcv;
    }
    // N and Z come from the result, V is kept, and C is kept too unless the caller passes a carry
    // of 0 or 1. Because of the kept bits this counts as reading the flags: a MOVS or ANDS right
    // after a CMP of a moving value makes the walk give up, while after a CMP of two constants it
    // goes through.
    bool set_logic_flags(std::uint32_t result, int carry = -1) {
        if (!flags_for_update()) return false;
        std::uint32_t nzcv = nz_of(result) | (flags_.nzcv & 0x30000000u);
        if (carry >= 0) nzcv = (nzcv & ~0x20000000u) | (carry ? 0x20000000u : 0u);
        set_flags_concrete(nzcv);
        return true;
    }
    void set_arith_flags(bool is_add, const Val& a, const Val& b) {
        flags_written_ = true;
        // Additions and comparisons replace all four flags, so the old ones are not read here.
        // With two constants the result is settled at once; otherwise the operands are stored, and
        // the flags are worked out from them for whichever iteration is asked about.
        if (!a.affine && !b.affine) {
            flags_.kind = Flags::Concrete;
            flags_.nzcv = is_add ? add_flags(a.v, b.v) : sub_flags(a.v, b.v);
            return;
        }
        flags_.kind = is_add ? Flags::Add : Flags::Sub;
        flags_.a = a;
        flags_.b = b;
    }
    // A conditional branch: its direction now, and (for affine flags) the constraint.
    bool branch_taken(unsigned cond, bool& taken) {
        if (!flags_written_) flags_read_first_ = true;
        if (flags_.kind == Flags::Concrete) {
            taken = holds(cond, flags_.nzcv);
            return true;
        }
        const bool is_add = flags_.kind == Flags::Add;
        const bool ordered = cond == kCs || cond == kCc || cond == kHi || cond == kLs ||
                             cond == kGe || cond == kLt || cond == kGt || cond == kLe;
        // first_change can solve equality for sums and differences, and ordering for differences.
        // The other cases, MI, PL, VS and VC or an ordering after ADDS or CMN, end the walk when
        // the flags move.
        if (!(cond == kEq || cond == kNe || (ordered && !is_add))) return fail();
        const std::uint32_t a = concrete(flags_.a), b = concrete(flags_.b);
        taken = holds(cond, is_add ? add_flags(a, b) : sub_flags(a, b));
        constraints_.push_back({cond, is_add, taken, flags_.a, flags_.b});
        return true;
    }

    // ---- memory ----
    int mem_slot(std::uint32_t word_addr, bool create) {
        for (int i = 0; i < plan_.mem_count; ++i) {
            if (plan_.mem_addr[i] == word_addr) return i;
        }
        if (!create || plan_.mem_count == kMaxMemSlots) return -1;
        const int i = plan_.mem_count++;
        plan_.mem_addr[i] = word_addr;
        plan_.x0[kRegs + i] = load_le(bus_.sram().data() + (word_addr - kSramBase), 4);
        mem_[i] = Val::of(kRegs + i, 0);
        dirty_mem_ |= static_cast<std::uint16_t>(1u << i);
        return i;
    }
    bool load(std::uint32_t addr, unsigned size, bool sign, Val& out) {
        if ((addr & (size - 1)) != 0) return fail();
        // The subtraction is unsigned, so an address below the base wraps to a huge number and one
        // comparison checks both ends of the range.
        if (addr - kSramBase < kSramSize) {
            const int i = mem_slot(addr & ~3u, true);
            if (i < 0) return fail();
            if (!mem_written_[i]) mem_read_first_[i] = true;
            // A whole word passes on its symbolic value, so a counter kept in memory can be
            // loaded, stepped and stored back and still be recognised as moving by a fixed step.
            if (size == 4) {
                out = mem_[i];
                return true;
            }
            // A part of a word: only of a word that does not change.
            const std::uint32_t word = invariant(mem_[i]);
            std::uint32_t v = (word >> ((addr & 3u) * 8)) & lane_mask(size);
            if (sign)
                v = size == 1 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(v))
                              : static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
            out = Val::inv(v);
            return true;
        }
        // Flash, or a device register whose value cannot change but by a write or an event.
        std::uint32_t v = 0;
        if (!bus_.peek_stable(addr, size, v)) return fail();
        const bool in_flash = addr - kFlashBase < kFlashSize || addr - kBootAliasBase < kFlashSize;
        if (!in_flash) {
            // Checked again whenever the plan is used after events have run.
            if (plan_.device_reads == kMaxDeviceReads) return fail();
            // Each load gets an entry of its own, even for an address read earlier on the path,
            // because walk_loop stores the destination register and sign extension per entry. The
            // value goes in before the sign extension below.
            const int i = plan_.device_reads++;
            plan_.device_addr[i] = addr;
            plan_.device_size[i] = static_cast<std::uint8_t>(size);
            plan_.device_value[i] = v;
            const Bus::Region* region = bus_.find(addr);
            plan_.device_region[i] = region;
            plan_.device_layout = bus_.layout();
            plan_.device_stamp[i] = region != nullptr ? region->device->stable_state_stamp() : 0;
        }
        if (sign)
            v = size == 1 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(v))
                          : static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
        out = Val::inv(v);
        return true;
    }
    bool store(std::uint32_t addr, unsigned size, const Val& value) {
        if ((addr & (size - 1)) != 0 || addr - kSramBase >= kSramSize) return fail();
        const int i = mem_slot(addr & ~3u, true);
        if (i < 0) return fail();
        // A whole-word store keeps the value symbolic, and it does not count as reading the word.
        // A word that is stored before it is loaded therefore needs no step of its own.
        if (size == 4) {
            mem_[i] = value;
            mem_written_[i] = true;
            mem_written_mask_ |= static_cast<std::uint16_t>(1u << i);
            dirty_mem_ |= static_cast<std::uint16_t>(1u << i);
            return true;
        }
        // A byte or halfword store: fine when it changes nothing, or into a word the loop
        // has already made constant.
        const std::uint32_t v = invariant(value);
        const bool known = mem_written_[i] && !mem_[i].affine;
        const std::uint32_t word = known ? mem_[i].v : plan_.x0[kRegs + i];
        const std::uint32_t merged = merge_lanes(word, addr, v, size);
        if (!known) {
            if (merged != word) return fail();
            mem_read_first_[i] = true;
            return true;
        }
        mem_[i] = Val::inv(merged);
        dirty_mem_ |= static_cast<std::uint16_t>(1u << i);
        return true;
    }

    // ---- instruction boundaries ----
    // The state after `b` instructions of iteration 0 (for a stationary loop, of every one).
    // Boundaries are taken in order, each from the one before: only the registers and words
    // written since are worked out again, so that a long path costs a copy per boundary.
    void snapshot(int b) {
        const auto at = static_cast<std::size_t>(b);
        // Boundary 0 is taken before any instruction, so there is no earlier boundary to copy
        // from. From then on the order matters: skipping a boundary would lose the writes made
        // since the last one, as the dirty masks are cleared each time.
        if (b == 0) {
            for (int r = 0; r < kRegs; ++r) plan_.regs_at[0][r] = concrete(reg_[r]);
            for (int i = 0; i < plan_.mem_count; ++i) plan_.mem_at[0][i] = concrete(mem_[i]);
        } else {
            plan_.regs_at[at] = plan_.regs_at[at - 1];
            for (std::uint32_t m = dirty_regs_; m != 0; m &= m - 1) {
                const int r = std::countr_zero(m);
                plan_.regs_at[at][static_cast<std::size_t>(r)] = concrete(reg_[r]);
            }
            plan_.mem_at[at] = plan_.mem_at[at - 1];
            for (std::uint32_t m = dirty_mem_; m != 0; m &= m - 1) {
                const int i = std::countr_zero(m);
                plan_.mem_at[at][static_cast<std::size_t>(i)] = concrete(mem_[i]);
            }
        }
        dirty_regs_ = dirty_mem_ = 0;
        switch (flags_.kind) {
            case Flags::Sub:
                plan_.nzcv_at[at] = sub_flags(concrete(flags_.a), concrete(flags_.b));
                break;
            case Flags::Add:
                plan_.nzcv_at[at] = add_flags(concrete(flags_.a), concrete(flags_.b));
                break;
            default: plan_.nzcv_at[at] = flags_.nzcv; break;
        }
        // How many words were known at this boundary. Entries of mem_at from this index on are not
        // filled yet, and complete_snapshots uses the count to find them.
        plan_.mem_count_at[at] = plan_.mem_count;
        // The symbolic state whole: only the entries of written slots are ever read.
        MovingBoundaries& moving = *plan_.moving;
        moving.reg_val_at[at] = reg_;
        moving.reg_set_at[at] = written_mask_;
        moving.flags_val_at[at] = flags_;
        moving.flags_set_at[at] = flags_written_;
        moving.mem_val_at[at] = mem_;
        moving.mem_set_at[at] = mem_written_mask_;
    }
    // Words first touched later were as at the head before.
    void complete_snapshots(int length) {
        for (int b = 0; b <= length; ++b) {
            for (int i = plan_.mem_count_at[b]; i < plan_.mem_count; ++i) {
                plan_.mem_at[b][i] = plan_.x0[kRegs + i];
            }
        }
    }

    // ---- the end of the iteration ----
    bool finish() {
        // Works out how one slot moves between loop heads. A slot that is read first or never
        // written is primary and needs a step. After SUBS r2, r2, #1 the register ends as X[2] +
        // 0xFFFFFFFF, so its step is 0xFFFFFFFF, or -1. Ending on a constant equal to the head's
        // value gives step 0. Any other end, such as r0 and r1 trading places, has no fixed step
        // and fails the loop.
        auto settle = [&](int slot, bool read_first, bool written, const Val& end) {
            plan_.primary[slot] = read_first || !written;
            if (!plan_.primary[slot]) return true;
            if (!written) {
                plan_.step[slot] = 0;
                return true;
            }
            if (end.affine && end.slot == slot) {
                plan_.step[slot] = end.v;
                return true;
            }
            if (!end.affine && end.v == plan_.x0[slot]) {
                plan_.step[slot] = 0;
                return true;
            }
            return false;
        };
        for (int r = 0; r < kRegs; ++r) {
            if (!settle(r, read_first_[r], written_[r], reg_[r])) return fail();
            plan_.end_reg[r] = reg_[r];
        }
        for (int i = 0; i < plan_.mem_count; ++i) {
            if (!settle(kRegs + i, mem_read_first_[i], mem_written_[i], mem_[i])) return fail();
            plan_.end_mem[i] = mem_[i];
            plan_.mem_written[i] = mem_written_[i];
        }
        // The demands made by invariant() can be judged only now, after the loops above have given
        // the registers and the memory words their steps.
        for (int s = 0; s < kSlots; ++s) {
            if (must_be_invariant_[s] && plan_.step[s] != 0) return fail();
        }
        if (plan_.step[13] != 0) return fail();  // calls and returns, but SP ends where it began
        plan_.stationary = true;
        for (int s = 0; s < kRegs + plan_.mem_count; ++s) {
            if (plan_.step[s] != 0) plan_.stationary = false;
        }
        plan_.used_regs = 0;
        for (int r = 0; r < kRegs; ++r) {
            if (read_first_[r] || written_[r]) {
                plan_.used_regs |= static_cast<std::uint16_t>(1u << r);
            }
        }
        // Values that depend on k must come from slots that step (the primaries).
        auto uses_primary = [&](const Val& v) { return !v.affine || plan_.primary[v.slot]; };
        for (int r = 0; r < kRegs; ++r) {
            if (!uses_primary(plan_.end_reg[r])) return fail();
        }
        // If the path used the flags before setting them, the head's flags shaped this iteration.
        // The next one repeats it only when it starts with the same flags, so they must end
        // concrete and equal to those at the start. A path that never writes flags meets this by
        // itself.
        if (flags_read_first_) {
            if (flags_.kind != Flags::Concrete || flags_.nzcv != initial_nzcv_) return fail();
        }
        plan_.flags_written = flags_written_;
        plan_.flags_read = flags_read_first_;
        plan_.end_flags = flags_;
        plan_.iterations = kForever;
        // The path stays the same until the first of its branches turns, hence the minimum.
        // first_change can itself fail the walk, and its 0 must not then be taken as a result.
        for (const Constraint& c : constraints_) {
            plan_.iterations = std::min(plan_.iterations, first_change(c));
            if (!ok_) return false;
        }
        return true;
    }

    // First iteration k >= 1 whose branch direction differs from iteration 0's.
    std::uint64_t first_change(const Constraint& c) {
        // The steps are available because finish has settled the slots before it looks at the
        // constraints. A constant operand has step 0.
        const std::uint32_t sa = c.a.affine ? plan_.step[c.a.slot] : 0;
        std::uint32_t sb = c.b.affine ? plan_.step[c.b.slot] : 0;
        const std::uint32_t a0 = concrete(c.a);
        std::uint32_t b0 = concrete(c.b);
        if (c.add) {  // a + b == 0  <=>  a == -b
            b0 = 0u - b0;
            sb = 0u - sb;
        }
        if (c.cond == kEq || c.cond == kNe) {
            // In iteration k the difference is e + k * d modulo 2^32, so the branch turns where k
            // * d equals -e. When they are equal now, any nonzero d separates them at k = 1.
            // Example: SUBS r0, r0, #4 with BNE and r0 = 12 at the head gives e = 8 and d = -4,
            // and the result is 2: iterations 0 and 1 branch, and iteration 2 compares 4 with 4
            // and leaves.
            const std::uint32_t d = sa - sb, e = a0 - b0;
            if (d == 0) return kForever;
            if (e == 0) return 1;
            const int t = std::countr_zero(d);
            const std::uint32_t target = 0u - e;
            // k * d is a multiple of 2^t, so a target with lower bits set is never hit. Stepping
            // by 4 towards a value 6 away passes it on each trip round the 32-bit range.
            if (t > 0 && (target & ((1u << t) - 1)) != 0) return kForever;
            // With the trailing zeros divided out, d is odd and can be inverted. Solutions repeat
            // every 2^(32 - t) iterations, and the remainder picks the smallest one. It is not 0,
            // because e is not 0.
            const std::uint32_t k = (target >> t) * inverse_odd(d >> t);
            const std::uint64_t period = std::uint64_t{1} << (32 - t);
            return static_cast<std::uint64_t>(k) % period;
        }
        const bool is_signed = c.cond == kGe || c.cond == kLt || c.cond == kGt || c.cond == kLe;
        const __int128 lo = is_signed ? -(__int128{1} << 31) : 0;
        const __int128 hi = is_signed ? (__int128{1} << 31) - 1 : (__int128{1} << 32) - 1;
        auto as_int = [&](std::uint32_t v) -> __int128 {
            return is_signed ? __int128{static_cast<std::int32_t>(v)} : __int128{v};
        };
        const __int128 av = as_int(a0), bv = as_int(b0);
        // Steps are taken as signed in both kinds of comparison, so that 0xFFFFFFFF means counting
        // down by one and not up by almost 2^32.
        const __int128 ga = static_cast<std::int32_t>(sa), gb = static_cast<std::int32_t>(sb);
        // The comparison is exact while neither value wraps around.
        auto no_wrap = [&](__int128 v, __int128 g) -> __int128 {
            if (g > 0) return (hi - v) / g;
            if (g < 0) return (v - lo) / -g;
            return __int128{1} << 70;
        };
        const __int128 k_linear = std::min(no_wrap(av, ga), no_wrap(bv, gb));
        const bool strict = c.cond == kHi || c.cond == kLs || c.cond == kGt || c.cond == kLe;
        // Strict conditions fit the same test by subtracting one: over the integers a > b is a - b
        // - 1 >= 0. LS and LE are the opposites of HI and GT, so they share that form and are
        // taken when it is false.
        const __int128 f0 = av - bv - (strict ? 1 : 0);  // "f >= 0" form of the condition
        const bool now_true = f0 >= 0;
        const bool expect_taken = (c.cond == kCs || c.cond == kHi || c.cond == kGe || c.cond == kGt)
                                      ? now_true
                                      : !now_true;
        if (expect_taken != c.taken) {  // the linear form disagrees with the flags: give up
            fail();
            return 0;
        }
        // Example: CMP r0, #10 with BLT, r0 starting at 0 and growing by 3, gives f0 = -10 and
        // slope 3, hence k = 4, where r0 is 12.
        const std::uint64_t k = first_change_ge0(f0, ga - gb);
        // Past k_linear an operand has wrapped and the straight line no longer describes the
        // comparison, so the plan ends at the wrap even if the branch might keep its direction. An
        // unsigned r0 = 0xFFFFFFF0 growing by 4 has k_linear = 3, and the result is 4, the
        // iteration in which it is 0 again.
        if (__int128{k} > k_linear) {
            return static_cast<std::uint64_t>(std::min<__int128>(k_linear + 1, __int128{1} << 62));
        }
        return k;
    }

    LoopPlan& plan_;
    Bus& bus_;
    bool ok_ = true;
    std::array<Val, kRegs> reg_{};
    std::array<bool, kRegs> written_{}, read_first_{};
    std::array<Val, kMaxMemSlots> mem_{};
    std::array<bool, kMaxMemSlots> mem_written_{}, mem_read_first_{};
    std::uint16_t written_mask_ = 0, mem_written_mask_ = 0;  // the same as bits
    // Registers and memory words written since the last boundary was taken.
    std::uint16_t dirty_regs_ = 0, dirty_mem_ = 0;
    std::array<bool, kSlots> must_be_invariant_{};
    // Until flags_written_ is set, these are still the flags of the loop head.
    Flags flags_;
    bool flags_written_ = false, flags_read_first_ = false;
    std::uint32_t initial_nzcv_ = 0;
    std::vector<Constraint> constraints_;
};

}  // namespace

// Follows the code from the instruction the core stands on, which must be the loop head, until
// `branch` goes back to it. No instruction is executed and no memory is written, though slots may
// get decoded. The plan must come in reset, with `moving` pointing at tables for snapshot to fill.
// True means that the path closed and finish could describe it; on false the plan is left partly
// filled and does not describe a loop.
bool walk_loop(LoopPlan& p, LoopHost& host, Op* branch) {
    const Op* head = host.next_op();
    Walk w(p, host.registers(), host.nzcv(), host.bus());
    const unsigned flash_ws = host.flash_wait_states();

    // A return (POP {pc}, BX): to Thumb code in memory, never an exception return.
    auto return_to = [&](std::uint32_t target) -> const Op* {
        // Bit 0 marks Thumb code, and it is cleared for the lookup: 0x08000101 leads to the slot
        // of 0x08000100. Targets starting with 0xF are where exception return values such as
        // 0xFFFFFFF9 lie.
        if ((target & 1u) == 0 || (target >> 28) == 0xFu) return nullptr;
        return host.code_at(target & ~1u);
    };
    const Op* ip = head;
    int length = 0;
    bool closed = false;
    p.next_op[0] = head;
    p.offset[0] = 0;
    w.snapshot(0);
    // The tables have kMaxPath + 1 entries, so boundary 64 still fits. A path that has not met
    // `branch` by then ends the loop with `closed` false.
    while (w.ok() && length < kMaxPath) {
        Op* op = const_cast<Op*>(ip);
        // After decoding, the same slot is looked at again with its real kind; it has not been
        // counted in `length` yet.
        if (op->kind == OpKind::Undecoded) {
            if (!host.decode(op)) break;
            continue;
        }
        // `ip` stays on the probed slot while `op` becomes the instruction it covers, so
        // displacements further down are still counted from the right place.
        if (op->kind == OpKind::Probe) op = host.instruction_at(op);  // the instruction there
        ++length;
        int advance = 1;
        const Op* next = nullptr;  // set by returns: where the path continues
        bool taken = false;        // a branch's direction
        int access = 0;            // extra cycles of a data access
        // The conditional branches share one case, under Beq.
        switch (is_conditional_branch(op->kind) ? OpKind::Beq : op->kind) {
            case OpKind::Nop: break;
            case OpKind::Barrier: advance = 2; break;
            case OpKind::MovsI:
                w.write(op->a, Val::inv(op->imm));
                w.set_logic_flags(op->imm);
                break;
            case OpKind::SetConst: w.write(op->a, Val::inv(op->imm)); break;
            // The loaded constant is already in the instruction, but the load still costs its
            // flash access, so the wait states are added.
            case OpKind::LdrConst:
                w.write(op->a, Val::inv(op->imm));
                access = static_cast<int>(flash_ws);
                break;
            case OpKind::MovHi: w.write(op->a, w.read(op->c)); break;
            // MOVS sets N and Z from the value, which needs a constant, so the source is pinned.
            // MovHi above leaves the flags alone and can copy a moving value as it is.
            case OpKind::MovsR: {
                const std::uint32_t v = w.invariant(w.read(op->c));
                w.write(op->a, Val::inv(v));
                w.set_logic_flags(v);
                break;
            }
            case OpKind::LslsI:
            case OpKind::LsrsI:
            case OpKind::AsrsI: {
                const std::uint32_t x = w.invariant(w.read(op->c));
                // The expressions below need s from 1 to 31 for LSLS and from 1 to 32 for the
                // right shifts. A shift by 32 is undefined in C++ and is handled apart: LSRS by 32
                // of 0x80000000 gives 0 with carry 1, and ASRS by 32 fills the word with the sign.
                const unsigned s = op->imm;
                std::uint32_t res, carry;
                if (op->kind == OpKind::LslsI) {
                    carry = (x >> (32 - s)) & 1u;
                    res = x << s;
                } else if (op->kind == OpKind::LsrsI) {
                    carry = (x >> (s - 1)) & 1u;
                    res = s == 32 ? 0 : x >> s;
                } else {
                    const auto sx = static_cast<std::int32_t>(x);
                    carry = static_cast<std::uint32_t>(sx >> (s - 1)) & 1u;
                    res = static_cast<std::uint32_t>(sx >> (s == 32 ? 31 : s));
                }
                w.write(op->a, Val::inv(res));
                w.set_logic_flags(res, static_cast<int>(carry));
                break;
            }
            case OpKind::AddsR:
            case OpKind::AddsI:
            case OpKind::SubsR:
            case OpKind::SubsI: {
                // Both operands are read before the destination is written, since it may be one of
                // them. This is also where loop counters come from: the result stays slot plus
                // constant, and the flags remember the operands for the branch that follows.
                const Val x = w.read(op->b);
                const Val y = (op->kind == OpKind::AddsR || op->kind == OpKind::SubsR)
                                  ? w.read(op->c)
                                  : Val::inv(op->imm);
                const bool is_add = op->kind == OpKind::AddsR || op->kind == OpKind::AddsI;
                w.set_arith_flags(is_add, x, y);
                w.write(op->a, is_add ? w.add(x, y) : w.sub(x, y));
                break;
            }
            case OpKind::CmpI: w.set_arith_flags(false, w.read(op->b), Val::inv(op->imm)); break;
            case OpKind::CmpR: w.set_arith_flags(false, w.read(op->a), w.read(op->c)); break;
            case OpKind::CmpHi: w.set_arith_flags(false, w.read(op->b), w.read(op->c)); break;
            case OpKind::Cmn: w.set_arith_flags(true, w.read(op->a), w.read(op->c)); break;
            case OpKind::Ands:
            case OpKind::Eors:
            case OpKind::Orrs:
            case OpKind::Bics:
            case OpKind::Tst:
            case OpKind::Mvns:
            case OpKind::Muls: {
                const std::uint32_t x = w.invariant(w.read(op->a));
                const std::uint32_t y = w.invariant(w.read(op->c));
                std::uint32_t res = 0;
                switch (op->kind) {
                    case OpKind::Ands:
                    case OpKind::Tst: res = x & y; break;
                    case OpKind::Eors: res = x ^ y; break;
                    case OpKind::Orrs: res = x | y; break;
                    case OpKind::Bics: res = x & ~y; break;
                    case OpKind::Mvns: res = ~y; break;
                    default: res = x * y; break;
                }
                if (op->kind != OpKind::Tst) w.write(op->a, Val::inv(res));
                w.set_logic_flags(res);
                break;
            }
            case OpKind::Rsbs: {
                // A Val can add to a slot but not negate it, so the operand has to be invariant.
                const std::uint32_t x = w.invariant(w.read(op->c));
                w.write(op->a, Val::inv(0u - x));
                w.set_arith_flags(false, Val::inv(0), Val::inv(x));
                break;
            }
            case OpKind::Adcs:
            case OpKind::Sbcs: {
                const std::uint32_t x = w.invariant(w.read(op->a));
                std::uint32_t y = w.invariant(w.read(op->c));
                if (!w.flags_for_update()) break;
                // Subtraction with carry is x + ~y + C, so both instructions share one addition.
                // Its bit 32 is the new carry: SBCS of 5 and 3 with C set sums to 0x100000002,
                // which leaves 2 with C set, meaning no borrow.
                if (op->kind == OpKind::Sbcs) y = ~y;
                const std::uint32_t carry = (w.flags_nzcv() >> 29) & 1u;
                const std::uint64_t sum = std::uint64_t{x} + y + carry;
                const auto res = static_cast<std::uint32_t>(sum);
                w.write(op->a, Val::inv(res));
                w.set_flags_concrete(nz_of(res) | (static_cast<std::uint32_t>(sum >> 32) << 29) |
                                     ((((x ^ res) & (y ^ res)) >> 31) << 28));
                break;
            }
            case OpKind::LslsR:
            case OpKind::LsrsR:
            case OpKind::AsrsR:
            case OpKind::Rors: {
                std::uint32_t x = w.invariant(w.read(op->a));
                // Only the low byte of the register counts as the distance. Distance 0 changes
                // neither the value nor C, which is why carry stays -1, though N and Z are still
                // set. From 32 on the results are spelled out: LSLS by 32 gives 0 with bit 0 as
                // carry, by 33 gives 0 with carry 0.
                const unsigned sh = w.invariant(w.read(op->c)) & 0xFFu;
                int carry = -1;
                if (sh != 0) {
                    const auto sx = static_cast<std::int32_t>(x);
                    switch (op->kind) {
                        case OpKind::LslsR:
                            carry = sh < 32 ? static_cast<int>((x >> (32 - sh)) & 1u)
                                            : (sh == 32 ? static_cast<int>(x & 1u) : 0);
                            x = sh < 32 ? x << sh : 0u;
                            break;
                        case OpKind::LsrsR:
                            carry = sh < 32 ? static_cast<int>((x >> (sh - 1)) & 1u)
                                            : (sh == 32 ? static_cast<int>(x >> 31) : 0);
                            x = sh < 32 ? x >> sh : 0u;
                            break;
                        case OpKind::AsrsR:
                            carry = sh < 32 ? static_cast<int>(
                                                  static_cast<std::uint32_t>(sx >> (sh - 1)) & 1u)
                                            : static_cast<int>(x >> 31);
                            x = static_cast<std::uint32_t>(sx >> (sh < 32 ? sh : 31));
                            break;
                        default:
                            x = std::rotr(x, static_cast<int>(sh & 31u));
                            carry = static_cast<int>(x >> 31);
                            break;
                    }
                }
                w.write(op->a, Val::inv(x));
                w.set_logic_flags(x, carry);
                break;
            }
            case OpKind::SpAdd: w.write(13, w.add(w.read(13), Val::inv(op->imm))); break;
            case OpKind::SpSub: w.write(13, w.sub(w.read(13), Val::inv(op->imm))); break;
            case OpKind::Push: {
                p.plain_at[static_cast<std::size_t>(length)] = true;
                const std::uint32_t list = op->imm;
                const Val sp = w.read(13);
                std::uint32_t addr =
                    w.invariant(sp) - 4u * static_cast<std::uint32_t>(std::popcount(list));
                // The lowest register goes to the lowest address. With SP at 0x20001000 and r4 and
                // LR in the list, r4 is stored at 0x20000FF8 and LR at 0x20000FFC, and SP ends 8
                // lower. The values are stored as they are, so a moving register can be saved and
                // restored.
                for (std::uint32_t bits = list; bits != 0 && w.ok(); bits &= bits - 1) {
                    w.store(addr, 4, w.read(std::countr_zero(bits)));
                    addr += 4;
                }
                w.write(13,
                        w.sub(sp, Val::inv(4u * static_cast<std::uint32_t>(std::popcount(list)))));
                break;
            }
            case OpKind::Pop: {
                p.plain_at[static_cast<std::size_t>(length)] = true;
                const std::uint32_t list = op->imm;
                const Val sp = w.read(13);
                std::uint32_t addr = w.invariant(sp);
                Val pc_value;
                for (std::uint32_t bits = list; bits != 0 && w.ok(); bits &= bits - 1) {
                    Val v;
                    if (!w.load(addr, 4, false, v)) break;
                    const int r = std::countr_zero(bits);
                    // The walk has no slot for the PC, so the loaded return address is held aside
                    // until SP has been updated. After a BL and a PUSH on the same path it is the
                    // constant that BL put into LR, which lets the walk follow a call and its
                    // return.
                    if (r == 15) {
                        pc_value = v;
                    } else {
                        w.write(r, v);
                    }
                    addr += 4;
                }
                w.write(13,
                        w.add(sp, Val::inv(4u * static_cast<std::uint32_t>(std::popcount(list)))));
                if ((list & 0x8000u) && w.ok()) {
                    const std::uint32_t target = w.invariant(pc_value);
                    next = return_to(target);
                    if (next == nullptr) w.fail();
                }
                break;
            }
            case OpKind::Bx: {
                const std::uint32_t target = w.invariant(w.read(op->c));
                next = return_to(target);
                if (next == nullptr) w.fail();
                break;
            }
            case OpKind::Bl:
                // The return address goes in as a constant, so a later BX or POP can resolve it to
                // a slot.
                w.write(14, Val::inv(op->aux));
                advance = static_cast<std::int32_t>(op->imm);
                break;
            case OpKind::AddHi: w.write(op->a, w.add(w.read(op->a), w.read(op->c))); break;
            case OpKind::AddConst: w.write(op->a, w.add(w.read(op->a), Val::inv(op->imm))); break;
            case OpKind::AddSpI: w.write(op->a, w.add(w.read(13), Val::inv(op->imm))); break;
            case OpKind::Uxtb: w.write(op->a, Val::inv(w.invariant(w.read(op->c)) & 0xFFu)); break;
            case OpKind::Uxth:
                w.write(op->a, Val::inv(w.invariant(w.read(op->c)) & 0xFFFFu));
                break;
            case OpKind::Sxtb:
                w.write(op->a, Val::inv(static_cast<std::uint32_t>(
                                   static_cast<std::int8_t>(w.invariant(w.read(op->c))))));
                break;
            case OpKind::Sxth:
                w.write(op->a, Val::inv(static_cast<std::uint32_t>(
                                   static_cast<std::int16_t>(w.invariant(w.read(op->c))))));
                break;
            case OpKind::LdrAbs:
            case OpKind::LdrR:
            case OpKind::LdrhR:
            case OpKind::LdrbR:
            case OpKind::LdrsbR:
            case OpKind::LdrshR:
            case OpKind::LdrI:
            case OpKind::LdrhI:
            case OpKind::LdrbI: {
                std::uint32_t addr;
                if (op->kind == OpKind::LdrAbs) {
                    addr = op->imm;
                } else if (op->kind == OpKind::LdrI || op->kind == OpKind::LdrhI ||
                           op->kind == OpKind::LdrbI) {
                    addr = w.invariant(w.read(op->b)) + op->imm;
                } else {
                    addr = w.invariant(w.read(op->b)) + w.invariant(w.read(op->c));
                }
                unsigned size = 4;
                if (op->kind == OpKind::LdrhR || op->kind == OpKind::LdrshR ||
                    op->kind == OpKind::LdrhI) {
                    size = 2;
                } else if (op->kind == OpKind::LdrbR || op->kind == OpKind::LdrsbR ||
                           op->kind == OpKind::LdrbI) {
                    size = 1;
                }
                const bool sign = op->kind == OpKind::LdrsbR || op->kind == OpKind::LdrshR;
                // Decides the time of the access from its address: flash adds its wait states and
                // SRAM adds nothing. Anything else is treated as a device, and the boundary this
                // instruction ends at is marked for plain execution; `length` was already
                // advanced, so it is that boundary's index.
                if (addr - kFlashBase < kFlashSize || addr - kBootAliasBase < kFlashSize) {
                    access = static_cast<int>(flash_ws);
                } else if (addr - kSramBase >= kSramSize) {
                    p.plain_at[static_cast<std::size_t>(length)] = true;
                    if ((addr >> 28) == 0x5u) access = -static_cast<int>(kIoPortSaving);
                }
                Val v;
                const int reads = p.device_reads;
                if (w.load(addr, size, sign, v)) w.write(op->a, v);
                // A grown count means that load() took the value from a device, and the old count
                // is the index of the new entry. Flash and SRAM loads leave the count alone and
                // read_at at -1.
                if (w.ok() && p.device_reads > reads) {
                    p.read_at[static_cast<std::size_t>(length)] = static_cast<std::int8_t>(reads);
                    p.device_dst[reads] = op->a;
                    p.device_sign[reads] = sign;
                }
                break;
            }
            case OpKind::StrR:
            case OpKind::StrhR:
            case OpKind::StrbR:
            case OpKind::StrI:
            case OpKind::StrhI:
            case OpKind::StrbI: {
                const bool by_reg = op->kind == OpKind::StrR || op->kind == OpKind::StrhR ||
                                    op->kind == OpKind::StrbR;
                const std::uint32_t addr =
                    w.invariant(w.read(op->b)) + (by_reg ? w.invariant(w.read(op->c)) : op->imm);
                const unsigned size = (op->kind == OpKind::StrR || op->kind == OpKind::StrI) ? 4
                                      : (op->kind == OpKind::StrhR || op->kind == OpKind::StrhI)
                                          ? 2
                                          : 1;
                // store() accepts SRAM addresses only, so a loop that writes a device register
                // ends the walk here, and `access` can stay 0 for the stores that remain.
                w.store(addr, size, w.read(op->a));
                break;
            }
            case OpKind::B:
            case OpKind::Beq: {  // every conditional branch (see the switch's operand)
                taken = true;
                if (op->kind != OpKind::B) {
                    if (!w.branch_taken(branch_condition(op->kind), taken)) break;
                }
                // Only this branch closes the iteration. Other backward branches on the path are
                // simply followed, so a short inner loop is walked as many times as it runs,
                // within the limit of kMaxPath instructions. The goto is needed because a break
                // would leave just the switch.
                if (op == branch) {
                    closed = taken;  // taken back to the head: one iteration; else it exits
                    p.offset[length] = p.offset[length - 1] + path_cycles(*op, true, 0);
                    p.next_op[length] = head;
                    w.snapshot(length);
                    goto walked;
                }
                if (taken) advance = static_cast<std::int32_t>(op->imm);
                break;
            }
            // An instruction without a case above ends the walk, so an unhandled one can never
            // slip into a plan.
            default: w.fail(); break;
        }
        ip = next != nullptr ? next : ip + advance;
        p.offset[length] = p.offset[length - 1] + path_cycles(*op, taken, access);
        p.next_op[length] = ip;
        // After a failure the symbolic state may be half updated, so no boundary is taken from it.
        if (w.ok()) w.snapshot(length);
    }
walked:
    if (w.ok()) w.complete_snapshots(length);
    p.path_length = length;
    // finish runs only for a path that came back to its head, because the steps it derives compare
    // the end of an iteration with its start.
    return closed && w.ok() && w.finish();
}
}  // namespace sim::core
