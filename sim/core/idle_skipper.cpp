#include "core/idle_skipper.h"

#include <algorithm>
#include <array>
#include <bit>

#include "core/cpu.h"
#include "core/decoder.h"
#include "soc/bus.h"
#include "soc/diagnostics.h"
#include "soc/scheduler.h"

namespace sim::core {

namespace {

constexpr int kMaxPath = 64;       // instructions per iteration
constexpr int kRegs = 15;          // r0..r14 (the PC is implied by the path)
constexpr int kMaxMemSlots = 16;   // SRAM words the loop touches
constexpr int kSlots = kRegs + kMaxMemSlots;
constexpr std::uint64_t kForever = ~std::uint64_t{0};
constexpr int kMaxDeviceReads = 8;  // device registers the loop reads
constexpr std::uint16_t kRetryAfterSkip = 4;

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

struct Constraint {
    unsigned cond = 0;
    bool add = false;
    bool taken = false;
    Val a, b;
};

std::uint32_t nz_of(std::uint32_t r) {
    return (r & 0x80000000u) | (r == 0 ? 0x40000000u : 0u);
}
std::uint32_t sub_flags(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t r = x - y;
    return nz_of(r) | (x >= y ? 0x20000000u : 0u) | ((((x ^ y) & (x ^ r)) >> 31) << 28);
}
std::uint32_t add_flags(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t r = x + y;
    return nz_of(r) | (r < x ? 0x20000000u : 0u) | ((((x ^ r) & (y ^ r)) >> 31) << 28);
}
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

std::uint32_t inverse_odd(std::uint32_t d) {
    std::uint32_t x = d;  // correct to 3 bits; each Newton step doubles that
    for (int i = 0; i < 5; ++i) x *= 2 - d * x;
    return x;
}

// First k >= 1 at which `f(k) >= 0` (over the integers) differs from its value at k = 0,
// f(k) = f0 + k * g; kForever if never.
std::uint64_t first_change_ge0(__int128 f0, __int128 g) {
    if (f0 >= 0 && g < 0) return static_cast<std::uint64_t>(f0 / -g + 1);
    if (f0 < 0 && g > 0) return static_cast<std::uint64_t>((-f0 + g - 1) / g);
    return kForever;
}

}  // namespace

// Cycles of one instruction of a walked path, as the execute loop charges them; `taken` for
// branches, `access` the extra cycles of its data access (flash wait states, -1 for the
// single-cycle I/O port). 0: an instruction the walk does not time.
unsigned path_cycles(const Op& op, bool taken, int access) {
    switch (op.kind) {
        case OpKind::LdrConst:
        case OpKind::LdrAbs:
        case OpKind::LdrR: case OpKind::LdrhR: case OpKind::LdrbR: case OpKind::LdrsbR:
        case OpKind::LdrshR: case OpKind::LdrI: case OpKind::LdrhI: case OpKind::LdrbI:
        case OpKind::StrR: case OpKind::StrhR: case OpKind::StrbR: case OpKind::StrI:
        case OpKind::StrhI: case OpKind::StrbI:
            return static_cast<unsigned>(2 + access);
        case OpKind::Push: return 1 + op.aux;
        case OpKind::Pop: return 1 + op.aux + ((op.imm & 0x8000u) ? 2 : 0);
        case OpKind::Bx: return 2;
        case OpKind::Bl: return 3;
        case OpKind::Barrier: return 3;
        case OpKind::B: return 2;
        default:
            if (is_conditional_branch(op.kind)) return taken ? 2 : 1;
            return 1;  // data processing, moves, extends, SP arithmetic, NOP
    }
}

struct IdleSkipper::Plan {
    // Whether `op` is one of the instructions of the walked path.
    bool on_path(const Op* op) const {
        for (int b = 0; b < path_length; ++b) {
            if (next_op[static_cast<std::size_t>(b)] == op) return true;
        }
        return false;
    }

    Op* branch = nullptr;
    std::uint64_t cycles0 = 0, instret0 = 0, events0 = 0, exceptions0 = 0;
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
    Flags end_flags;
    std::uint64_t iterations = kForever;  // from k = 0, iterations that take the same path
    // Device registers the path reads, with the values the walk took as constants.
    int device_reads = 0;
    std::array<std::uint32_t, kMaxDeviceReads> device_addr{};
    std::array<std::uint8_t, kMaxDeviceReads> device_size{};
    std::array<std::uint32_t, kMaxDeviceReads> device_value{};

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
    // The instruction boundaries of an iteration, for running events between its
    // instructions without executing them (stationary loops): the cycles from the head to each
    // boundary, the instruction that runs next there, and the state there. Boundary 0 is the
    // head, boundary path_length the next head. Known when the cycles add up to the measured
    // iteration.
    bool boundaries_known = false;
    std::array<std::uint32_t, kMaxPath + 1> offset{};
    std::array<const Op*, kMaxPath + 1> next_op{};
    std::array<std::array<std::uint32_t, kRegs>, kMaxPath + 1> regs_at{};
    std::array<std::uint32_t, kMaxPath + 1> nzcv_at{};
    std::array<std::array<std::uint32_t, kMaxMemSlots>, kMaxPath + 1> mem_at{};
    std::array<int, kMaxPath + 1> mem_count_at{};
    // The instruction ending at the boundary reads a device register: the core brings events
    // due by then in before that read, so such an event is not one between instructions.
    std::array<bool, kMaxPath + 1> device_read_at{};
    // Bit i: memory word i holds another value at the boundary than at a head.
    std::array<std::uint16_t, kMaxPath + 1> mem_moved_at{};
    // After a skip: the loop head the core landed on (its iteration number) and the counters
    // there, to recognise exactly one iteration later.
    bool applied = false;
    std::uint64_t head = 0;
    std::uint64_t cycles_at_head = 0, instret_at_head = 0, exceptions_at_head = 0;

    std::uint32_t at(const Val& v, std::uint64_t k) const {
        if (!v.affine) return v.v;
        return x0[v.slot] + v.v + static_cast<std::uint32_t>(k * step[v.slot]);
    }
    std::uint32_t slot_at(int slot, const Val& end, bool written, std::uint64_t k_head) const {
        // Value at the head of iteration k_head (>= 1).
        if (primary[slot] || !written) return x0[slot] + static_cast<std::uint32_t>(k_head * step[slot]);
        return at(end, k_head - 1);
    }
    std::uint32_t flags_at(std::uint64_t k) const {
        switch (end_flags.kind) {
            case Flags::Sub: return sub_flags(at(end_flags.a, k), at(end_flags.b, k));
            case Flags::Add: return add_flags(at(end_flags.a, k), at(end_flags.b, k));
            default: return end_flags.nzcv;
        }
    }
};

namespace {

// The symbolic walk of one iteration from the loop head. Fills the plan or fails.
class Walk {
public:
    Walk(IdleSkipper::Plan& plan, const std::uint32_t* regs, std::uint32_t nzcv, Bus& bus)
        : plan_(plan), bus_(bus) {
        for (int i = 0; i < kRegs; ++i) {
            reg_[i] = Val::of(i, 0);
            plan_.x0[i] = regs[i];
        }
        flags_.nzcv = nzcv;
        initial_nzcv_ = nzcv;
    }

    bool fail() {
        ok_ = false;
        return false;
    }
    bool ok() const { return ok_; }

    // ---- values ----
    Val read(int r) {
        if (!written_[r]) read_first_[r] = true;
        return reg_[r];
    }
    void write(int r, Val v) {
        written_[r] = true;
        reg_[r] = v;
    }
    std::uint32_t concrete(const Val& v) const { return v.affine ? plan_.x0[v.slot] + v.v : v.v; }
    // The value as a constant of the loop: its slot must not change from one iteration to the
    // next.
    std::uint32_t invariant(const Val& v) {
        if (v.affine) must_be_invariant_[v.slot] = true;
        return concrete(v);
    }
    Val add(const Val& x, const Val& y) {
        if (!x.affine && !y.affine) return Val::inv(x.v + y.v);
        if (x.affine && !y.affine) return Val::of(x.slot, x.v + y.v);
        if (!x.affine && y.affine) return Val::of(y.slot, y.v + x.v);
        return Val::inv(invariant(x) + invariant(y));
    }
    Val sub(const Val& x, const Val& y) {
        if (!x.affine && !y.affine) return Val::inv(x.v - y.v);
        if (x.affine && !y.affine) return Val::of(x.slot, x.v - y.v);
        if (x.affine && y.affine && x.slot == y.slot) return Val::inv(x.v - y.v);
        return Val::inv(invariant(x) - invariant(y));
    }

    // ---- flags ----
    // An instruction that keeps some flags reads the others: they must be concrete.
    bool flags_for_update() {
        if (!flags_written_) flags_read_first_ = true;
        if (flags_.kind != Flags::Concrete) return fail();
        return true;
    }
    std::uint32_t flags_nzcv() const { return flags_.nzcv; }
    void set_flags_concrete(std::uint32_t nzcv) {
        flags_written_ = true;
        flags_.kind = Flags::Concrete;
        flags_.nzcv = nzcv;
    }
    bool set_logic_flags(std::uint32_t result, int carry = -1) {
        if (!flags_for_update()) return false;
        std::uint32_t nzcv = nz_of(result) | (flags_.nzcv & 0x30000000u);
        if (carry >= 0) nzcv = (nzcv & ~0x20000000u) | (carry ? 0x20000000u : 0u);
        set_flags_concrete(nzcv);
        return true;
    }
    void set_arith_flags(bool is_add, const Val& a, const Val& b) {
        flags_written_ = true;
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
        return i;
    }
    bool load(std::uint32_t addr, unsigned size, bool sign, Val& out) {
        if ((addr & (size - 1)) != 0) return fail();
        if (addr - kSramBase < kSramSize) {
            const int i = mem_slot(addr & ~3u, true);
            if (i < 0) return fail();
            if (!mem_written_[i]) mem_read_first_[i] = true;
            if (size == 4) {
                out = mem_[i];
                return true;
            }
            // A part of a word: only of a word that does not change.
            const std::uint32_t word = invariant(mem_[i]);
            std::uint32_t v = (word >> ((addr & 3u) * 8)) & lane_mask(size);
            if (sign) v = size == 1 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(v))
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
            const int i = plan_.device_reads++;
            plan_.device_addr[i] = addr;
            plan_.device_size[i] = static_cast<std::uint8_t>(size);
            plan_.device_value[i] = v;
        }
        if (sign) v = size == 1 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(v))
                                : static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
        out = Val::inv(v);
        return true;
    }
    bool store(std::uint32_t addr, unsigned size, const Val& value) {
        if ((addr & (size - 1)) != 0 || addr - kSramBase >= kSramSize) return fail();
        const int i = mem_slot(addr & ~3u, true);
        if (i < 0) return fail();
        if (size == 4) {
            mem_[i] = value;
            mem_written_[i] = true;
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
        return true;
    }

    // ---- instruction boundaries ----
    // The state after `b` instructions of iteration 0 (for a stationary loop, of every one).
    void snapshot(int b) {
        for (int r = 0; r < kRegs; ++r) plan_.regs_at[b][r] = concrete(reg_[r]);
        switch (flags_.kind) {
            case Flags::Sub:
                plan_.nzcv_at[b] = sub_flags(concrete(flags_.a), concrete(flags_.b));
                break;
            case Flags::Add:
                plan_.nzcv_at[b] = add_flags(concrete(flags_.a), concrete(flags_.b));
                break;
            default: plan_.nzcv_at[b] = flags_.nzcv; break;
        }
        for (int i = 0; i < plan_.mem_count; ++i) plan_.mem_at[b][i] = concrete(mem_[i]);
        plan_.mem_count_at[b] = plan_.mem_count;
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
        if (flags_read_first_) {
            if (flags_.kind != Flags::Concrete || flags_.nzcv != initial_nzcv_) return fail();
        }
        plan_.flags_written = flags_written_;
        plan_.end_flags = flags_;
        plan_.iterations = kForever;
        for (const Constraint& c : constraints_) {
            plan_.iterations = std::min(plan_.iterations, first_change(c));
            if (!ok_) return false;
        }
        return true;
    }

    // First iteration k >= 1 whose branch direction differs from iteration 0's.
    std::uint64_t first_change(const Constraint& c) {
        const std::uint32_t sa = c.a.affine ? plan_.step[c.a.slot] : 0;
        std::uint32_t sb = c.b.affine ? plan_.step[c.b.slot] : 0;
        const std::uint32_t a0 = concrete(c.a);
        std::uint32_t b0 = concrete(c.b);
        if (c.add) {  // a + b == 0  <=>  a == -b
            b0 = 0u - b0;
            sb = 0u - sb;
        }
        if (c.cond == kEq || c.cond == kNe) {
            const std::uint32_t d = sa - sb, e = a0 - b0;
            if (d == 0) return kForever;
            if (e == 0) return 1;
            const int t = std::countr_zero(d);
            const std::uint32_t target = 0u - e;
            if (t > 0 && (target & ((1u << t) - 1)) != 0) return kForever;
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
        const __int128 ga = static_cast<std::int32_t>(sa), gb = static_cast<std::int32_t>(sb);
        // The comparison is exact while neither value wraps around.
        auto no_wrap = [&](__int128 v, __int128 g) -> __int128 {
            if (g > 0) return (hi - v) / g;
            if (g < 0) return (v - lo) / -g;
            return __int128{1} << 70;
        };
        const __int128 k_linear = std::min(no_wrap(av, ga), no_wrap(bv, gb));
        const bool strict = c.cond == kHi || c.cond == kLs || c.cond == kGt || c.cond == kLe;
        const __int128 f0 = av - bv - (strict ? 1 : 0);  // "f >= 0" form of the condition
        const bool now_true = f0 >= 0;
        const bool expect_taken = (c.cond == kCs || c.cond == kHi || c.cond == kGe || c.cond == kGt)
                                      ? now_true
                                      : !now_true;
        if (expect_taken != c.taken) {  // the linear form disagrees with the flags: give up
            fail();
            return 0;
        }
        const std::uint64_t k = first_change_ge0(f0, ga - gb);
        if (__int128{k} > k_linear) {
            return static_cast<std::uint64_t>(std::min<__int128>(k_linear + 1, __int128{1} << 62));
        }
        return k;
    }

    IdleSkipper::Plan& plan_;
    Bus& bus_;
    bool ok_ = true;
    std::array<Val, kRegs> reg_{};
    std::array<bool, kRegs> written_{}, read_first_{};
    std::array<Val, kMaxMemSlots> mem_{};
    std::array<bool, kMaxMemSlots> mem_written_{}, mem_read_first_{};
    std::array<bool, kSlots> must_be_invariant_{};
    Flags flags_;
    bool flags_written_ = false, flags_read_first_ = false;
    std::uint32_t initial_nzcv_ = 0;
    std::vector<Constraint> constraints_;
};

}  // namespace

IdleSkipper::IdleSkipper(Cpu& cpu) : cpu_(cpu) {}

IdleSkipper::~IdleSkipper() = default;

void IdleSkipper::give_up(Op* branch) {
    // Back off exponentially on loops that do real work.
    if (branch->backoff < 12) ++branch->backoff;
    branch->countdown = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(0xFFFF, 16u << branch->backoff));
    active_ = false;
}

bool IdleSkipper::state_matches(const Plan& p, std::uint64_t k, bool measured) const {
    const Cpu& cpu = cpu_;
    if (cpu.flash_ws_ != p.flash_wait_states) return false;  // the iteration would cost more
    // After the measured iteration everything is checked against the walk; later a stationary
    // loop needs only what it uses to be as it was.
    if (p.stationary && !measured) {
        for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {
            const int r = std::countr_zero(m);
            if (cpu.r_[r] != p.head_reg[r]) return false;
        }
        const std::uint8_t* sram = cpu.bus_.sram().data();
        for (int i = 0; i < p.mem_count; ++i) {
            if (load_le(sram + (p.mem_addr[i] - kSramBase), 4) != p.head_mem[i]) return false;
        }
        if (p.flags_written && cpu.apsr() != p.head_flags) return false;
        return devices_unchanged(p);
    }
    for (int r = 0; r < kRegs; ++r) {
        if (cpu.r_[r] != p.slot_at(r, p.end_reg[r], true, k)) return false;
    }
    const std::uint8_t* sram = cpu.bus_.sram().data();
    for (int i = 0; i < p.mem_count; ++i) {
        const std::uint32_t actual = load_le(sram + (p.mem_addr[i] - kSramBase), 4);
        if (actual != p.slot_at(kRegs + i, p.end_mem[i], p.mem_written[i], k)) return false;
    }
    if (p.flags_written && cpu.apsr() != p.flags_at(k - 1)) return false;
    return devices_unchanged(p);
}

bool IdleSkipper::devices_unchanged(const Plan& p) const {
    for (int i = 0; i < p.device_reads; ++i) {
        std::uint32_t v = 0;
        if (!cpu_.bus_.peek_stable(p.device_addr[i], p.device_size[i], v) ||
            v != p.device_value[i]) {
            return false;
        }
    }
    return true;
}

void IdleSkipper::skip_from(Plan& p, std::uint64_t k, Op* branch) {
    // The core stands at the head of iteration k (>= 1), every iteration up to k - 1 having
    // taken the walked path. Apply as many whole iterations as fit before the next event, the
    // end of the run and the first iteration that leaves the path.
    Cpu& cpu = cpu_;
    if (p.stationary && p.boundaries_known && p.iterations == kForever) {
        skip_across_events(p, branch);
        return;
    }
    cpu.refresh_event_cycle();
    const std::uint64_t cycles = p.cycles_per_iteration;
    const std::uint64_t instructions = static_cast<std::uint64_t>(p.path_length);
    const std::uint64_t limit = std::min(cpu.event_cycle_, cpu.stop_cycle_);
    const std::uint64_t by_time = limit > cpu.cycles_ ? (limit - cpu.cycles_) / cycles : 0;
    const std::uint64_t by_path = p.iterations > k ? p.iterations - k : 0;
    const std::uint64_t n = std::min(by_time, by_path);
    if (n >= 1 && p.stationary) {
        // Every head looks alike, and this one was checked: only time moves on.
        cpu.cycles_ += n * cycles;
        cpu.instret_ += n * instructions;
        cpu.cycles_skipped_ += n * cycles;
        ++skips_;
        iterations_skipped_ += n;
    } else if (n >= 1) {
        const std::uint64_t head = k + n;  // we land at the head of this iteration
        for (int r = 0; r < kRegs; ++r) cpu.r_[r] = p.slot_at(r, p.end_reg[r], true, head);
        for (int i = 0; i < p.mem_count; ++i) {
            if (!p.mem_written[i]) continue;
            store_le(cpu.bus_.sram().data() + (p.mem_addr[i] - kSramBase),
                     p.slot_at(kRegs + i, p.end_mem[i], true, head), 4);
            cpu.sram_written(p.mem_addr[i], 4);
        }
        if (p.flags_written) cpu.write_apsr(p.flags_at(head - 1));
        cpu.cycles_ += n * cycles;
        cpu.instret_ += n * instructions;
        cpu.cycles_skipped_ += n * cycles;
        ++skips_;
        iterations_skipped_ += n;
    }
    if (n == by_path) {
        // The path changes at the next iteration (or the loop ends): run it normally.
        active_ = false;
        branch->backoff = 0;
        branch->countdown = kRetryAfterSkip;
        return;
    }
    // Keep the plan: one iteration later (an event will have run in it) the core is back here
    // and the plan is checked against the state instead of walked again.
    p.applied = true;
    p.head = k + n;
    p.cycles_at_head = cpu.cycles_;
    p.instret_at_head = cpu.instret_;
    p.exceptions_at_head = cpu.exceptions_taken_;
    branch->backoff = 0;
    branch->countdown = 1;
}

void IdleSkipper::set_boundary_state(const Plan& p, int b) {
    // A head (after iteration 0) has the state of the boundary after the last instruction.
    const auto at = static_cast<std::size_t>(b == 0 ? p.path_length : b);
    Cpu& cpu = cpu_;
    for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {
        const int r = std::countr_zero(m);
        cpu.r_[r] = p.regs_at[at][static_cast<std::size_t>(r)];
    }
    if (p.flags_written) cpu.write_apsr(p.nzcv_at[at]);
    for (int i = 0; i < p.mem_count; ++i) {
        if (p.mem_written[i]) set_word(p, i, p.mem_at[at][static_cast<std::size_t>(i)]);
    }
}

void IdleSkipper::set_word(const Plan& p, int i, std::uint32_t value) {
    store_le(cpu_.bus_.sram().data() + (p.mem_addr[i] - kSramBase), value, 4);
    cpu_.sram_written(p.mem_addr[i], 4);
}

bool IdleSkipper::inputs_as_at(const Plan& p, int b) const {
    const auto at = static_cast<std::size_t>(b == 0 ? p.path_length : b);
    const std::uint8_t* sram = cpu_.bus_.sram().data();
    for (int i = 0; i < p.mem_count; ++i) {
        if (load_le(sram + (p.mem_addr[i] - kSramBase), 4) !=
            p.mem_at[at][static_cast<std::size_t>(i)]) {
            return false;
        }
    }
    return devices_unchanged(p);
}

void IdleSkipper::skip_across_events(Plan& p, Op* branch) {
    // A stationary loop with known boundaries, at a head: every event up to the run's end is
    // run at the instruction boundary where plain execution would meet it. Registers and
    // flags stay as at a head meanwhile (no event sees them); memory words the loop has changed
    // by that boundary are set to their values there while the event runs (a DMA transfer
    // could read them). An event that leaves the loop's inputs as they were and asks nothing
    // of the core (no interrupt, clock change or stop: the core's limit stays as it was set)
    // changes nothing the loop does, so the skip goes on past it; otherwise the core takes the
    // whole state of that boundary and plain execution resumes there, exactly where the event
    // found the core. The run's end is met the same way.
    Cpu& cpu = cpu_;
    const std::uint64_t c = p.cycles_per_iteration;
    const auto length = static_cast<std::size_t>(p.path_length);
    constexpr std::uint64_t kUntouched = ~std::uint64_t{0};
    std::uint64_t head_cycles = cpu.cycles_, head_instret = cpu.instret_;
    std::size_t b = 0;  // the boundary of the iteration from head_cycles the core has reached
    auto reach = [&](std::size_t to) {
        const std::uint64_t at = head_cycles + p.offset[to];
        cpu.cycles_skipped_ += at - cpu.cycles_;
        cpu.cycles_ = at;
        cpu.instret_ = head_instret + to;
        b = to;
    };
    auto set_moved_words = [&](std::size_t at) {
        for (std::uint32_t m = p.mem_moved_at[at]; m != 0; m &= m - 1) {
            const int i = std::countr_zero(m);
            set_word(p, i, p.mem_at[at][static_cast<std::size_t>(i)]);
        }
    };
    ++skips_;
    for (;;) {
        cpu.refresh_event_cycle();
        const bool stop_first = cpu.stop_cycle_ <= cpu.event_cycle_;
        const std::uint64_t target = stop_first ? cpu.stop_cycle_ : cpu.event_cycle_;
        if (target >= head_cycles + c) {
            // Whole iterations first, to the head of the one the target falls in.
            const std::uint64_t n = (target - head_cycles) / c;
            head_cycles += n * c;
            head_instret += n * length;
            iterations_skipped_ += n;
            reach(0);
        }
        // The first boundary at or after the target (the current one if it is already due).
        const std::uint64_t into = target > head_cycles ? target - head_cycles : 0;
        std::size_t to = b;
        while (p.offset[to] < into) ++to;
        if (to > b && p.device_read_at[to]) {
            // The instruction before it reads a device: plain execution from before that
            // instruction, which brings the event in ahead of its read.
            reach(to - 1);
            break;
        }
        reach(to);
        if (stop_first) break;

        set_moved_words(b);
        cpu.limit_ = kUntouched;
        cpu.fire_due_events();
        const bool quiet = cpu.limit_ == kUntouched && !cpu.stop_pending_ && !cpu.scheduler_.halted() &&
                           !(cpu.diagnostics_ != nullptr && cpu.diagnostics_->stop_requested()) &&
                           inputs_as_at(p, static_cast<int>(b));
        if (!quiet) break;
        set_moved_words(length);  // back to a head's memory; b stays where the core is
    }
    // Plain execution from this boundary: the run loop sees what the event did, or the end.
    set_boundary_state(p, static_cast<int>(b));
    cpu.ip_ = p.next_op[b];
    cpu.limit_ = 0;
    p.applied = true;
    p.cycles_at_head = cpu.cycles_;
    p.instret_at_head = cpu.instret_;
    p.exceptions_at_head = cpu.exceptions_taken_;
    branch->backoff = 0;
    branch->countdown = 1;
}

void IdleSkipper::at_loop_head(Op* branch) {
    Cpu& cpu = cpu_;
    if (cpu.stepping_ || !cpu.breakpoints_.empty()) {
        branch->countdown = 0xFFFF;
        return;
    }

    // A backward branch on the path of the loop being measured or skipped (a loop inside a
    // function that loop calls, such as a soft-float comparison) must not take the plan over:
    // the two would walk each other's plan afresh at every visit and neither be measured.
    if (active_ && plan_->branch != branch && plan_->on_path(branch)) {
        branch->countdown = 0xFFFF;
        return;
    }

    if (active_ && plan_->branch == branch) {
        Plan& p = *plan_;
        if (p.applied) {
            // Back after a skip. A stationary loop's state is the same at every head, so the
            // plan holds whatever ran in between (events, interrupts) if the state and the
            // device inputs are as walked. Otherwise it holds when exactly one iteration of
            // the walked path ran since the landing, without an interrupt.
            std::uint64_t k = 0;
            if (p.stationary) {
                k = 1;
            } else if (cpu.exceptions_taken_ == p.exceptions_at_head &&
                       cpu.instret_ - p.instret_at_head ==
                           static_cast<std::uint64_t>(p.path_length) &&
                       cpu.cycles_ - p.cycles_at_head == p.cycles_per_iteration) {
                k = p.head + 1;
            }
            if (k != 0 && k < p.iterations && state_matches(p, k, false)) {
                skip_from(p, k, branch);
                return;
            }
            // Something the loop reads changed, or it did other work: look at it afresh.
            active_ = false;
            branch->countdown = kRetryAfterSkip;
            return;
        }

        // Second visit: iteration 0 ran; measure it, check the prediction, skip.
        const std::uint64_t instructions = cpu.instret_ - p.instret0;
        const std::uint64_t cycles = cpu.cycles_ - p.cycles0;
        // Events may have run meanwhile: whatever they changed that the loop reads shows in the
        // check of the state and of the device registers below.
        bool valid = instructions == static_cast<std::uint64_t>(p.path_length) && cycles > 0 &&
                     cpu.exceptions_taken_ == p.exceptions0;
        p.cycles_per_iteration = cycles;
        p.flash_wait_states = cpu.flash_ws_;
        p.boundaries_known = p.stationary && p.offset[p.path_length] == cycles;
        const auto& head = p.mem_at[static_cast<std::size_t>(p.path_length)];
        for (int b = 0; b <= p.path_length; ++b) {
            const auto& at = p.mem_at[static_cast<std::size_t>(b)];
            std::uint16_t moved = 0;
            for (int i = 0; i < p.mem_count; ++i) {
                const auto w = static_cast<std::size_t>(i);
                if (p.mem_written[i] && at[w] != head[w]) {
                    moved |= static_cast<std::uint16_t>(1u << i);
                }
            }
            p.mem_moved_at[static_cast<std::size_t>(b)] = moved;
        }
        if (p.stationary) {
            for (int r = 0; r < kRegs; ++r) p.head_reg[r] = p.slot_at(r, p.end_reg[r], true, 1);
            for (int i = 0; i < p.mem_count; ++i) {
                p.head_mem[i] = p.slot_at(kRegs + i, p.end_mem[i], p.mem_written[i], 1);
            }
            p.head_flags = p.flags_at(0);
        }
        if (!valid || !state_matches(p, 1, true)) {
            give_up(branch);
            return;
        }
        skip_from(p, 1, branch);
        return;
    }

    // First visit: walk the path of one iteration from the loop head.
    if (!plan_) plan_ = std::make_unique<Plan>();
    *plan_ = Plan{};
    active_ = true;
    Plan& p = *plan_;
    p.branch = branch;
    p.cycles0 = cpu.cycles_;
    p.instret0 = cpu.instret_;
    p.events0 = cpu.scheduler_.events_run();
    p.exceptions0 = cpu.exceptions_taken_;
    const Op* head = cpu.ip_;
    Walk w(p, cpu.r_, cpu.apsr(), cpu.bus_);

    // A return (POP {pc}, BX): to Thumb code in memory, never an exception return.
    auto return_to = [&](std::uint32_t target) -> const Op* {
        if ((target & 1u) == 0 || (target >> 28) == 0xFu) return nullptr;
        return cpu.slot_for(target & ~1u);
    };
    const Op* ip = head;
    int length = 0;
    bool closed = false;
    p.next_op[0] = head;
    p.offset[0] = 0;
    w.snapshot(0);
    while (w.ok() && length < kMaxPath) {
        Op* op = const_cast<Op*>(ip);
        if (op->kind == OpKind::Undecoded) {
            if (cpu.region_of(op) == nullptr) break;
            cpu.decode_at(op);
            continue;
        }
        if (op->kind == OpKind::Probe) op = cpu.probed_original(op);  // the instruction there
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
            case OpKind::LdrConst:
                w.write(op->a, Val::inv(op->imm));
                access = static_cast<int>(cpu.flash_ws_);
                break;
            case OpKind::MovHi: w.write(op->a, w.read(op->c)); break;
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
                const unsigned sh = w.invariant(w.read(op->c)) & 0xFFu;
                int carry = -1;
                if (sh != 0) {
                    const auto sx = static_cast<std::int32_t>(x);
                    switch (op->kind) {
                        case OpKind::LslsR:
                            carry = sh < 32 ? static_cast<int>((x >> (32 - sh)) & 1u) : (sh == 32 ? static_cast<int>(x & 1u) : 0);
                            x = sh < 32 ? x << sh : 0u;
                            break;
                        case OpKind::LsrsR:
                            carry = sh < 32 ? static_cast<int>((x >> (sh - 1)) & 1u) : (sh == 32 ? static_cast<int>(x >> 31) : 0);
                            x = sh < 32 ? x >> sh : 0u;
                            break;
                        case OpKind::AsrsR:
                            carry = sh < 32 ? static_cast<int>(static_cast<std::uint32_t>(sx >> (sh - 1)) & 1u) : static_cast<int>(x >> 31);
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
                const std::uint32_t list = op->imm;
                const Val sp = w.read(13);
                std::uint32_t addr = w.invariant(sp) - 4u * static_cast<std::uint32_t>(std::popcount(list));
                for (std::uint32_t bits = list; bits != 0 && w.ok(); bits &= bits - 1) {
                    w.store(addr, 4, w.read(std::countr_zero(bits)));
                    addr += 4;
                }
                w.write(13, w.sub(sp, Val::inv(4u * static_cast<std::uint32_t>(std::popcount(list)))));
                break;
            }
            case OpKind::Pop: {
                const std::uint32_t list = op->imm;
                const Val sp = w.read(13);
                std::uint32_t addr = w.invariant(sp);
                Val pc_value;
                for (std::uint32_t bits = list; bits != 0 && w.ok(); bits &= bits - 1) {
                    Val v;
                    if (!w.load(addr, 4, false, v)) break;
                    const int r = std::countr_zero(bits);
                    if (r == 15) {
                        pc_value = v;
                    } else {
                        w.write(r, v);
                    }
                    addr += 4;
                }
                w.write(13, w.add(sp, Val::inv(4u * static_cast<std::uint32_t>(std::popcount(list)))));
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
                w.write(14, Val::inv(op->aux));
                advance = static_cast<std::int32_t>(op->imm);
                break;
            case OpKind::AddHi: w.write(op->a, w.add(w.read(op->a), w.read(op->c))); break;
            case OpKind::AddConst: w.write(op->a, w.add(w.read(op->a), Val::inv(op->imm))); break;
            case OpKind::AddSpI: w.write(op->a, w.add(w.read(13), Val::inv(op->imm))); break;
            case OpKind::Uxtb: w.write(op->a, Val::inv(w.invariant(w.read(op->c)) & 0xFFu)); break;
            case OpKind::Uxth: w.write(op->a, Val::inv(w.invariant(w.read(op->c)) & 0xFFFFu)); break;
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
                if (addr - kFlashBase < kFlashSize || addr - kBootAliasBase < kFlashSize) {
                    access = static_cast<int>(cpu.flash_ws_);
                } else if (addr - kSramBase >= kSramSize) {
                    p.device_read_at[static_cast<std::size_t>(length)] = true;
                    if ((addr >> 28) == 0x5u) access = -1;  // the single-cycle I/O port
                }
                Val v;
                if (w.load(addr, size, sign, v)) w.write(op->a, v);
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
                const std::uint32_t addr = w.invariant(w.read(op->b)) +
                                           (by_reg ? w.invariant(w.read(op->c)) : op->imm);
                const unsigned size =
                    (op->kind == OpKind::StrR || op->kind == OpKind::StrI)   ? 4
                    : (op->kind == OpKind::StrhR || op->kind == OpKind::StrhI) ? 2
                                                                             : 1;
                w.store(addr, size, w.read(op->a));
                break;
            }
            case OpKind::B:
            case OpKind::Beq: {  // every conditional branch (see the switch's operand)
                taken = true;
                if (op->kind != OpKind::B) {
                    if (!w.branch_taken(branch_condition(op->kind), taken)) break;
                }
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
            default: w.fail(); break;
        }
        ip = next != nullptr ? next : ip + advance;
        p.offset[length] = p.offset[length - 1] + path_cycles(*op, taken, access);
        p.next_op[length] = ip;
        if (w.ok()) w.snapshot(length);
    }
walked:
    if (w.ok()) w.complete_snapshots(length);
    p.path_length = length;
    if (!closed || !w.ok() || !w.finish() || p.iterations < 3) {
        give_up(branch);
        return;
    }
    branch->countdown = 1;  // back here at the end of iteration 0
}

}  // namespace sim::core
