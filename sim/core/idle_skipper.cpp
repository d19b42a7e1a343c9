#include "core/idle_skipper.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "base/bus.h"
#include "base/device.h"
#include "core/loop_host.h"
#include "core/loop_plan.h"
#include "core/loop_walk.h"

namespace sim::core {

namespace {
constexpr std::uint16_t kRetryAfterSkip = 4;
constexpr int kMaxRefills = 2;     // passes that may bring a loop's lines back into the cache
constexpr int kLinesUnknown = -2;  // LoopSummary::line_count before the first look
// The core's own registers: an unprivileged load there faults, which plain execution handles.
constexpr std::uint32_t kSystemBase = 0xE000'0000u;
}  // namespace

IdleSkipper::IdleSkipper(LoopHost& host) : host_(host) {}

IdleSkipper::~IdleSkipper() = default;

void IdleSkipper::give_up(Op* branch) {
    // Back off exponentially on loops that do real work.
    if (branch->backoff < 12) ++branch->backoff;
    branch->countdown =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(0xFFFF, 16u << branch->backoff));
    active_ = false;
}

inline bool IdleSkipper::holds_as(const LoopPlan& p, const std::uint32_t* regs_then,
                                  std::uint32_t nzcv_then, const std::uint32_t* mem_then) const {
    // Only what the loop uses must be as it was. Memory first: what a handler changes (and
    // what tells the plans set aside apart). Each part asks the core only when the loop uses
    // it: this runs at every return into a waiting loop.
    if (p.mem_count != 0) {
        const std::uint8_t* sram = sram_;
        for (int i = 0; i < p.mem_count; ++i) {
            if (load_le(sram + (p.mem_addr[i] - kSramBase), 4) != mem_then[i]) {
                return false;
            }
        }
    }
    if (p.used_regs != 0) {
        const std::uint32_t* regs = regs_;
        for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {
            const int r = std::countr_zero(m);
            if (regs[r] != regs_then[r]) return false;
        }
    }
    if ((p.flags_written || p.flags_read) && host_.nzcv() != nzcv_then) return false;
    if (host_.flash_wait_states() != p.flash_wait_states) return false;  // it would cost more
    return p.device_reads == 0 || devices_unchanged(p);
}

inline bool IdleSkipper::stationary_holds(const LoopPlan& p) const {
    // A stationary loop's state is the same at every head.
    return holds_as(p, p.head_reg.data(), p.head_flags, p.head_mem.data());
}

bool IdleSkipper::state_matches(const LoopPlan& p, std::uint64_t k, bool measured) const {
    // After the measured iteration everything is checked against the walk; later a stationary
    // loop needs only what it uses to be as it was.
    if (p.stationary && !measured) return stationary_holds(p);
    if (host_.flash_wait_states() != p.flash_wait_states) return false;
    const std::uint32_t* regs = regs_;
    const std::uint8_t* sram = sram_;
    // Registers the path neither reads nor writes are invariant. The measured iteration checks
    // them all; later, one iteration after a landing with no exception between, only the loop
    // ran, so they are as they were.
    const std::uint32_t regs_to_check = measured ? (1u << kRegs) - 1u : p.used_regs;
    for (std::uint32_t m = regs_to_check; m != 0; m &= m - 1) {
        const int r = std::countr_zero(m);
        if (regs[r] != p.slot_at(r, p.end_reg[r], true, k)) return false;
    }
    for (int i = 0; i < p.mem_count; ++i) {
        const std::uint32_t actual = load_le(sram + (p.mem_addr[i] - kSramBase), 4);
        if (actual != p.slot_at(kRegs + i, p.end_mem[i], p.mem_written[i], k)) return false;
    }
    if (p.flags_written && host_.nzcv() != p.flags_at(k - 1)) return false;
    return devices_unchanged(p);
}

inline bool IdleSkipper::devices_unchanged(const LoopPlan& p) const {
    if (p.device_reads == 0) return true;
    if (p.stamps_seen != 0 && latest_state_stamp() == p.stamps_seen &&
        bus_->layout() == p.device_layout) {
        // No device has taken a stamp since each of these had the one it was seen under: only
        // a clock gate can have changed what they read.
        // (A gate the bus asks a function about is left to the full check.)
        auto open = [](const Bus::Region& r) {
            return r.gate_bit.word != nullptr ? (*r.gate_bit.word & r.gate_bit.mask) != 0
                                              : !r.clock_enabled;
        };
        int i = 0;
        while (i < p.device_reads && open(*p.device_region[i])) ++i;
        if (i == p.device_reads) return true;
    }
    return devices_read_unchanged(p);
}

bool IdleSkipper::devices_read_unchanged(const LoopPlan& p) const {
    const Bus& bus = *bus_;
    const bool regions_valid = bus.layout() == p.device_layout;
    const std::uint64_t latest = latest_state_stamp();
    bool stamped = regions_valid;
    for (int i = 0; i < p.device_reads; ++i) {
        std::uint32_t v = 0;
        const Bus::Region* region = regions_valid ? p.device_region[i] : nullptr;
        if (region == nullptr) {
            if (!bus.peek_stable(p.device_addr[i], p.device_size[i], v) || v != p.device_value[i]) {
                p.stamps_seen = 0;
                return false;
            }
            continue;
        }
        // A device whose stable state has not changed since its value was seen needs no
        // read: the check after an event that left it alone costs a stamp, not a read.
        const std::uint64_t stamp = region->device->stable_state_stamp();
        if (stamp == 0) stamped = false;
        // The clock gate is no part of the stamp: a gated device reads 0, which no stamp shows.
        if (stamp != 0 && stamp == p.device_stamp[i] && region->clocked()) continue;
        if (!bus.peek_stable(*region, p.device_addr[i], p.device_size[i], v) ||
            v != p.device_value[i]) {
            p.stamps_seen = 0;
            return false;
        }
        p.device_stamp[i] = stamp;
    }
    p.stamps_seen = stamped ? latest : 0;
    return true;
}

void IdleSkipper::skip_from(LoopPlan& p, std::uint64_t k, Op* branch, std::uint64_t event) {
    // The core stands at the head of iteration k (>= 1), every iteration up to k - 1 having
    // taken the walked path. Apply as many whole iterations as fit before the next event, the
    // end of the run and the first iteration that leaves the path.
    if (p.stationary && p.boundaries_known && p.iterations == kForever) {
        const LoopCounters now = host_.counters();
        skip_across_events(p, branch, 0, now.cycles, now.instructions, event);
        return;
    }
    if (!p.stationary && p.boundaries_known) {
        skip_counted_across_events(p, k, branch);
        return;
    }
    const std::uint64_t cycles = p.cycles_per_iteration;
    const std::uint64_t instructions = static_cast<std::uint64_t>(p.path_length);
    if (event == kEventUnknown) event = host_.event_cycle();
    const std::uint64_t limit = std::min(event, host_.stop_cycle());
    const LoopCounters now = host_.counters();
    const std::uint64_t by_time = limit > now.cycles ? (limit - now.cycles) / cycles : 0;
    const std::uint64_t by_path = p.iterations > k ? p.iterations - k : 0;
    const std::uint64_t n = std::min(by_time, by_path);
    if (n >= 1 && p.stationary) {
        // Every head looks alike, and this one was checked: only time moves on.
        host_.skip_to(now.cycles + n * cycles, now.instructions + n * instructions);
        ++skips_;
        iterations_skipped_ += n;
    } else if (n >= 1) {
        const std::uint64_t head = k + n;  // we land at the head of this iteration
        std::uint32_t* regs = regs_;
        for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {  // the others stay
            const int r = std::countr_zero(m);
            regs[r] = p.slot_at(r, p.end_reg[r], true, head);
        }
        for (int i = 0; i < p.mem_count; ++i) {
            if (p.mem_written[i]) set_word(p, i, p.slot_at(kRegs + i, p.end_mem[i], true, head));
        }
        if (p.flags_written) host_.set_nzcv(p.flags_at(head - 1));
        host_.skip_to(now.cycles + n * cycles, now.instructions + n * instructions);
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
    note_landing(p);
    branch->backoff = 0;
    branch->countdown = 1;
}

void IdleSkipper::note_landing(LoopPlan& p) {
    const LoopCounters now = host_.counters();
    p.cycles_at_head = now.cycles;
    p.instret_at_head = now.instructions;
    p.exceptions_at_head = now.exceptions;
    p.fills_at_head = now.fetch_fills;
}

void IdleSkipper::settle_boundaries(LoopPlan& p) {
    // The walk took the state at each boundary of iteration 0, where what the path writes
    // before it reads it (a register loaded in the loop, the flags of its compare, a word it
    // stores first) still held what the code before the loop left there until written. Every
    // later iteration finds there what the one before wrote, as at the next head: the state
    // a skip that ends mid-iteration gives the core, which an interrupt then stacks.
    // What is written so far only grows along the path: the loop ends where all of it is.
    const auto length = static_cast<std::size_t>(p.path_length);
    const MovingBoundaries& written = *p.moving;
    const std::uint32_t regs = written.reg_set_at[length];
    const std::uint32_t words = written.mem_set_at[length];
    for (std::size_t b = 1; b < length; ++b) {
        const std::uint32_t regs_left = regs & ~std::uint32_t{written.reg_set_at[b]};
        const std::uint32_t words_left = words & ~std::uint32_t{written.mem_set_at[b]};
        const bool flags_left = p.flags_written && !written.flags_set_at[b];
        if (regs_left == 0 && words_left == 0 && !flags_left) break;
        for (std::uint32_t m = regs_left; m != 0; m &= m - 1) {
            const auto r = static_cast<std::size_t>(std::countr_zero(m));
            p.regs_at[b][r] = p.regs_at[length][r];
        }
        for (std::uint32_t m = words_left; m != 0; m &= m - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(m));
            p.mem_at[b][i] = p.mem_at[length][i];
        }
        if (flags_left) p.nzcv_at[b] = p.nzcv_at[length];
    }
}

void IdleSkipper::set_boundary_state(const LoopPlan& p, int b) {
    // The registers and flags there. A head (after iteration 0) has the state of the boundary
    // after the last instruction.
    const auto at = static_cast<std::size_t>(b == 0 ? p.path_length : b);
    std::uint32_t* regs = regs_;
    for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {
        const int r = std::countr_zero(m);
        regs[r] = p.regs_at[at][static_cast<std::size_t>(r)];
    }
    if (p.flags_written) host_.set_nzcv(p.nzcv_at[at]);
}

bool IdleSkipper::uniform(const LoopPlan& p) {
    // Whether the registers the path uses and the flags it writes hold at every boundary what
    // they hold at a head (a loop that writes each with the value it has): a skip that ends
    // anywhere in it leaves them as it found them.
    const auto length = static_cast<std::size_t>(p.path_length);
    for (std::size_t b = 1; b <= length; ++b) {
        for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {
            const auto r = static_cast<std::size_t>(std::countr_zero(m));
            if (p.regs_at[b][r] != p.head_reg[r]) return false;
        }
        if (p.flags_written && p.nzcv_at[b] != p.head_flags) return false;
    }
    return true;
}

void IdleSkipper::set_word(const LoopPlan& p, int i, std::uint32_t value) {
    store_le(sram_ + (p.mem_addr[i] - kSramBase), value, 4);
    host_.sram_written(p.mem_addr[i], 4);
}

inline bool IdleSkipper::inputs_as_at(const LoopPlan& p, int b) const {
    if (p.mem_count == 0) return p.device_reads == 0 || devices_unchanged(p);
    const auto at = static_cast<std::size_t>(b == 0 ? p.path_length : b);
    const std::uint8_t* sram = sram_;
    for (int i = 0; i < p.mem_count; ++i) {
        if (load_le(sram + (p.mem_addr[i] - kSramBase), 4) !=
            p.mem_at[at][static_cast<std::size_t>(i)]) {
            return false;
        }
    }
    return devices_unchanged(p);
}

template <bool kWordsMove>
void IdleSkipper::skip_across_events_as(LoopPlan& p, Op* branch, int from, std::uint64_t cycles,
                                        std::uint64_t instructions, std::uint64_t event) {
    // A stationary loop with known boundaries, at a head: every event up to the run's end is
    // run at the instruction boundary where plain execution would meet it. Registers and
    // flags stay as at a head meanwhile (no event sees them); memory words the loop has changed
    // by that boundary are set to their values there while the event runs (a DMA transfer
    // could read them). An event that leaves the loop's inputs as they were and asks nothing
    // of the core (no interrupt, clock change or stop: the core's limit stays as it was set)
    // changes nothing the loop does, so the skip goes on past it; otherwise the core takes the
    // registers and flags of that boundary, the memory keeps what the event left in it, and
    // plain execution resumes there, exactly where the event found the core. The run's end is
    // met the same way.
    const std::uint64_t c = p.cycles_per_iteration;
    const auto length = static_cast<std::size_t>(p.path_length);
    // The core stands at boundary `from` of an iteration (0: its head).
    std::uint64_t head_cycles = cycles - p.offset[static_cast<std::size_t>(from)];
    std::uint64_t head_instret = instructions - static_cast<std::uint64_t>(from);
    // Only the run loop sets the run's end; an event that asks for a stop is not quiet.
    const std::uint64_t stop = host_.stop_cycle();
    auto b = static_cast<std::size_t>(from);  // the boundary the core has reached
    auto reach = [&](std::size_t to) {
        host_.skip_to(head_cycles + p.offset[to], head_instret + to);
        b = to;
    };
    auto set_moved_words = [&](std::size_t at) {
        for (std::uint32_t m = p.mem_moved_at[at]; m != 0; m &= m - 1) {
            const int i = std::countr_zero(m);
            set_word(p, i, p.mem_at[at][static_cast<std::size_t>(i)]);
        }
    };
    auto set_head_words = [&](std::size_t at) {  // the words moved at `at` back as at a head
        for (std::uint32_t m = p.mem_moved_at[at]; m != 0; m &= m - 1) {
            const int i = std::countr_zero(m);
            set_word(p, i, p.mem_at[length][static_cast<std::size_t>(i)]);
        }
    };
    ++skips_;
    bool words_at_b = false;  // the memory words hold their values at boundary b
    int device_read = -1;     // the read the events ran in, still to be made
    if (event == kEventUnknown) event = host_.event_cycle();
    for (;;) {
        const bool stop_first = stop <= event;
        const std::uint64_t target = stop_first ? stop : event;
        if (target >= head_cycles + c) {
            // Whole iterations first, to the head of the one the target falls in.
            const std::uint64_t n = (target - head_cycles) / c;
            head_cycles += n * c;
            head_instret += n * length;
            iterations_skipped_ += n;
            b = 0;  // the core gets there below, with the boundary
        }
        // The first boundary at or after the target (the current one if it is already due).
        const std::uint64_t into = target > head_cycles ? target - head_cycles : 0;
        std::size_t to = b;
        while (p.offset[to] < into) ++to;
        if (to > b && p.plain_at[to]) {
            // The event falls inside the instruction before it. A device read brings it in
            // ahead of the access, on the cycle the instruction ends: run there, then the read
            // is made with what the events left, unless they left the loop's inputs as they
            // were. A PUSH or POP (or the run's end) is met by plain execution from before
            // that instruction, as the core meets it.
            const int d = p.read_at[to];
            if (stop_first || d < 0 || p.device_addr[d] >= kSystemBase) {
                reach(to - 1);
                break;
            }
            device_read = d;
        }
        b = to;
        if (stop_first) {
            reach(to);
            break;
        }

        if (kWordsMove) set_moved_words(b);
        event = host_.run_events_at(head_cycles + p.offset[b], head_instret + b);
        if (event == LoopHost::kNotQuiet || !inputs_as_at(p, static_cast<int>(b))) {
            words_at_b = true;  // with whatever the event wrote into them
            break;
        }
        device_read = -1;                   // it reads what the walk read
        if (kWordsMove) set_head_words(b);  // back to a head's memory; b stays where it is
    }
    // Plain execution from this boundary: the run loop sees what the event did, or the end.
    // (The core holds the state of every boundary of a uniform loop already.)
    if (p.uniform == LoopSummary::Uniform::Unknown) {
        p.uniform = uniform(p) ? LoopSummary::Uniform::Yes : LoopSummary::Uniform::No;
    }
    if (p.uniform == LoopSummary::Uniform::No) set_boundary_state(p, static_cast<int>(b));
    if (device_read >= 0) {
        // The load the events fell into, completed as the core completes it.
        std::uint32_t v = host_.read_device(p.device_addr[device_read], p.device_size[device_read]);
        if (p.device_sign[device_read]) {
            v = p.device_size[device_read] == 1
                    ? static_cast<std::uint32_t>(static_cast<std::int8_t>(v))
                    : static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
        }
        regs_[p.device_dst[device_read]] = v;
    }
    if (!words_at_b && kWordsMove) set_moved_words(b);
    host_.resume_at(p.next_op[b]);
    p.applied = true;  // a stationary plan holds at any later head that matches: no landing
    p.resumable = !kWordsMove && p.line_count >= 0;
    p.parked = b == length ? 0 : static_cast<int>(b);
    branch->backoff = 0;
    branch->countdown = 1;
}

void IdleSkipper::skip_across_events(LoopPlan& p, Op* branch, int from, std::uint64_t cycles,
                                     std::uint64_t instructions, std::uint64_t event) {
    // Apart for a loop that writes no word with another value than a head's (every waiting
    // loop a return takes up): nothing to set around its events.
    if (p.words_move) {
        skip_across_events_as<true>(p, branch, from, cycles, instructions, event);
    } else {
        skip_across_events_as<false>(p, branch, from, cycles, instructions, event);
    }
}

void IdleSkipper::skip_counted_across_events(LoopPlan& p, std::uint64_t k, Op* branch) {
    // A loop whose state moves on by a constant step each iteration (a counted delay), at the
    // head of iteration k (>= 1): as for a stationary loop, events run at the instruction
    // boundary where plain execution would meet them and a quiet one lets the skip go on, up to
    // the last iteration of the walked path. While an event runs, the memory words the loop
    // writes hold their values at that boundary of that iteration; registers and flags, which
    // no event sees, are set only where plain execution resumes.
    const std::uint64_t c = p.cycles_per_iteration;
    const int length = p.path_length;
    const LoopCounters start = host_.counters();
    std::uint64_t head_cycles = start.cycles, head_instret = start.instructions;
    std::uint64_t iteration = k;  // the one whose head is at head_cycles
    int b = 0;                    // the boundary of that iteration the core has reached
    auto reach = [&](int to) {
        host_.skip_to(head_cycles + p.offset[static_cast<std::size_t>(to)],
                      head_instret + static_cast<std::uint64_t>(to));
        b = to;
    };
    // The memory words the loop has written hold their values at the boundary reached.
    bool words_in_place = true;  // at a head they are where plain execution left them
    auto place_words = [&] {
        for (int i = 0; i < p.mem_count; ++i) {
            if (p.mem_written[i]) set_word(p, i, p.mem_at_boundary(i, b, iteration));
        }
        words_in_place = true;
    };
    auto inputs_unchanged = [&] {
        const std::uint8_t* sram = sram_;
        for (int i = 0; i < p.mem_count; ++i) {
            if (load_le(sram + (p.mem_addr[i] - kSramBase), 4) !=
                p.mem_at_boundary(i, b, iteration)) {
                return false;
            }
        }
        return devices_unchanged(p);
    };
    ++skips_;
    bool path_ends = false;
    for (;;) {
        const std::uint64_t event = host_.event_cycle(), stop = host_.stop_cycle();
        const bool stop_first = stop <= event;
        const std::uint64_t target = stop_first ? stop : event;
        if (target >= head_cycles + c) {
            // Whole iterations, to the head of the one the target falls in, or of the first
            // that leaves the walked path.
            std::uint64_t n = (target - head_cycles) / c;
            if (n >= p.iterations - iteration) {
                n = p.iterations - iteration;
                path_ends = true;
            }
            head_cycles += n * c;
            head_instret += n * static_cast<std::uint64_t>(length);
            iteration += n;
            iterations_skipped_ += n;
            reach(0);
            words_in_place = false;
            if (path_ends) break;
        }
        const std::uint64_t into = target > head_cycles ? target - head_cycles : 0;
        int to = b;
        while (p.offset[static_cast<std::size_t>(to)] < into) ++to;
        if (to > b && p.plain_at[static_cast<std::size_t>(to)]) {
            reach(to - 1);  // plain execution meets the event inside the next instruction
            words_in_place = false;
            break;
        }
        if (to != b) words_in_place = false;
        reach(to);
        if (stop_first) break;

        place_words();
        const std::uint64_t at = head_cycles + p.offset[static_cast<std::size_t>(b)];
        if (host_.run_events_at(at, head_instret + static_cast<std::uint64_t>(b)) ==
                LoopHost::kNotQuiet ||
            !inputs_unchanged()) {
            break;  // the event's effects stay
        }
    }
    // The next head, reached by the boundary loop: count it as the head of the next iteration.
    if (b == length) {
        head_cycles += c;
        head_instret += static_cast<std::uint64_t>(length);
        ++iteration;
        b = 0;
        if (iteration >= p.iterations) path_ends = true;
    }
    // Plain execution from boundary b of `iteration`, with the whole state of that point.
    std::uint32_t* regs = regs_;
    for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {
        const int r = std::countr_zero(m);
        regs[r] = b == 0 ? p.slot_at(r, p.end_reg[r], true, iteration) : p.reg_at(r, b, iteration);
    }
    if (p.flags_written) {
        host_.set_nzcv(b == 0 ? p.flags_at(iteration - 1) : p.nzcv_at_boundary(b, iteration));
    }
    if (!words_in_place) place_words();
    host_.resume_at(p.next_op[static_cast<std::size_t>(b)]);
    branch->backoff = 0;
    if (path_ends) {
        // The path changes at this iteration (or the loop ends): it runs normally.
        active_ = false;
        branch->countdown = kRetryAfterSkip;
        return;
    }
    // As after a landing at the head of this iteration: one iteration later the core is back
    // at the head and the plan is checked against the state.
    p.applied = true;
    p.head = iteration;
    note_landing(p);
    p.cycles_at_head = head_cycles;
    p.instret_at_head = head_instret;
    branch->countdown = 1;
}

bool IdleSkipper::keepable(const LoopPlan& p) {
    // Measured and used: a stationary plan that held once holds in any state that matches it.
    return p.applied && p.stationary && p.boundaries_known && p.iterations == kForever;
}

void IdleSkipper::set_aside(std::size_t slot) {
    // The plan in `slot` is kept, with the instructions of its path as they were walked
    // (the first time it is set aside: it has held for them since).
    LoopPlan& p = *kept_[slot];
    if (!p.code_saved) {
        for (int b = 0; b < p.path_length; ++b) {
            p.code[static_cast<std::size_t>(b)] = *p.next_op[static_cast<std::size_t>(b)];
        }
        p.code_saved = true;
    }
    kept_used_[slot] = ++kept_clock_;
    kept_branch_[slot] = p.branch;
}

void IdleSkipper::keep_plan() {
    // Sets the active plan aside, in a free slot or in place of the one used longest ago;
    // plan_ takes that slot's storage.
    std::size_t slot = 0;
    for (std::size_t i = 1; i < kept_.size(); ++i) {
        if (kept_used_[i] < kept_used_[slot]) slot = i;
    }
    std::swap(plan_, kept_[slot]);
    if (!plan_) plan_ = std::make_unique<LoopPlan>();
    set_aside(slot);
    active_ = false;
}

bool IdleSkipper::take_kept_plan(Op* branch) {
    // A plan set aside for this loop whose head state is the core's now, for the same code.
    auto same_code = [](const LoopPlan& p) {
        // The decoded instruction: kind, operands and immediate (the first eight bytes) and
        // aux; not the countdown and marks the core keeps beside them.
        static_assert(offsetof(Op, imm) + sizeof(Op::imm) == 8 && offsetof(Op, countdown) == 8);
        auto operands = [](const Op& op) {
            std::uint64_t v;
            std::memcpy(&v, &op, sizeof v);
            return v;
        };
        for (int b = 0; b < p.path_length; ++b) {
            const Op& now = *p.next_op[static_cast<std::size_t>(b)];
            const Op& then = p.code[static_cast<std::size_t>(b)];
            if (operands(now) != operands(then) || now.aux != then.aux) return false;
        }
        return true;
    };
    // The memory words first, without a call: they tell the plans of one loop apart, most
    // often by the same word (quadrive's speed), which is looked at first.
    const std::uint8_t* sram = sram_;
    auto same_words = [this, sram](const LoopPlan& p) {
        auto same = [&](int i) {
            return load_le(sram + (p.mem_addr[i] - kSramBase), 4) == p.head_mem[i];
        };
        const int first = kept_word_hint_ < p.mem_count ? kept_word_hint_ : 0;
        if (p.mem_count == 0) return true;
        if (!same(first)) return false;
        for (int i = 0; i < p.mem_count; ++i) {
            if (i != first && !same(i)) {
                kept_word_hint_ = i;
                return false;
            }
        }
        return true;
    };
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_branch_[i] != branch) continue;  // a free slot's loop is none
        const LoopPlan& p = *kept_[i];
        if (!same_words(p) || !stationary_holds(p) || !same_code(p)) continue;
        // The active plan takes the slot: set aside if it may be, else as storage.
        const bool keep = active_ && keepable(*plan_);
        std::swap(plan_, kept_[i]);
        kept_used_[i] = 0;
        kept_branch_[i] = nullptr;
        if (keep) set_aside(i);
        active_ = true;
        ++kept_taken_;
        return true;
    }
    return false;
}

void IdleSkipper::set_head_state(const LoopPlan& p) {
    // A stationary loop's registers and flags at a head (its memory words are as at a head
    // there whatever ran in the pass).
    std::uint32_t* regs = regs_;
    for (std::uint32_t m = p.used_regs; m != 0; m &= m - 1) {
        const int r = std::countr_zero(m);
        regs[r] = p.head_reg[static_cast<std::size_t>(r)];
    }
    if (p.flags_written) host_.set_nzcv(p.head_flags);
}

inline IdleSkipper::Refill IdleSkipper::refill(LoopPlan& p, int from, std::uint64_t event,
                                               std::uint64_t& cycles, std::uint64_t& instructions) {
    // A stationary loop that holds at boundary `from` (0: a head) while the cache lacks some of
    // its lines: the passes plain execution makes to the next heads until the cache holds them
    // all, run here. Such a pass is the walked one with its fetches' waits added, which the
    // fetch model gives as it takes the lines in, so no event or the run's end may fall in it;
    // NotRun (nothing changed) when one might. Held: the core is at a head with every line held;
    // Plain: they do not stay, and plain execution goes on from that head.
    // `cycles` and `instructions` are the core's counters, kept up to date.
    if (p.iterations != kForever || p.line_count < 0) return Refill::NotRun;
    const auto length = static_cast<std::size_t>(p.path_length);
    // Each instruction fetches at most two lines.
    const std::uint64_t most_waited = 2 * std::uint64_t{host_.flash_wait_states()};
    const std::uint64_t limit = std::min(event, host_.stop_cycle());
    auto at = static_cast<std::size_t>(from);
    for (int pass = 0;; ++pass) {
        const std::uint64_t rest =
            at == 0 ? p.cycles_per_iteration : p.offset[length] - p.offset[at];
        if (cycles + rest + most_waited * (length - at) >= limit) {
            return pass == 0 ? Refill::NotRun : Refill::Plain;
        }
        cycles += rest + host_.fetch_along(p.next_op.data() + at, static_cast<int>(length - at));
        instructions += length - at;
        host_.skip_to(cycles, instructions);
        at = 0;
        if (host_.lines_held(p.lines.data(), p.line_count)) return Refill::Held;
        if (pass + 1 == kMaxRefills) return Refill::Plain;
    }
}

void IdleSkipper::resume_plan(LoopPlan& p, Op* branch) {
    // At the head with a plan that holds: skip, unless what ran meanwhile (a handler) took the
    // loop's lines out of the cache; the passes that bring them back run first, then the plan
    // holds again.
    if (p.line_count == kLinesUnknown) {
        p.line_count = host_.flash_lines(p.next_op.data(), p.path_length, p.lines.data(),
                                         static_cast<int>(p.lines.size()));
    }
    std::uint64_t event = kEventUnknown;
    const bool fills = p.line_count >= 0 ? host_.lines_fill(p.lines.data(), p.line_count)
                                         : host_.fetches_fill(p.next_op.data(), p.path_length);
    if (fills) {
        const LoopCounters now = host_.counters();
        std::uint64_t cycles = now.cycles, instructions = now.instructions;
        event = host_.event_cycle();
        const Refill r = refill(p, 0, event, cycles, instructions);
        if (r == Refill::NotRun && p.refills++ < kMaxRefills) {
            // Plain execution brings the lines back.
            branch->countdown = 1;
            return;
        }
        if (r != Refill::Held) {
            if (r == Refill::Plain) {
                set_head_state(p);
                host_.resume_at(p.next_op[0]);
            }
            // The lines do not stay: the plan still holds, for when they do.
            p.refills = 0;
            if (keepable(p)) {
                keep_plan();
            } else {
                active_ = false;
            }
            branch->countdown = kRetryAfterSkip;
            return;
        }
    }
    p.refills = 0;
    skip_from(p, 1, branch, event);
}

bool IdleSkipper::holds_at_boundary(const LoopPlan& p, int b) const {
    // As stationary_holds, against the state the walk found at boundary b (0 < b < length).
    const auto at = static_cast<std::size_t>(b);
    return holds_as(p, p.regs_at[at].data(), p.nzcv_at[at], p.mem_at[at].data());
}

bool IdleSkipper::resumed_after_return() {
    // A handler that interrupted a skipped waiting loop returns into it, most often in the
    // middle of an iteration. Run up to the head, the loop would be checked there and skipped
    // again; taken up where the core stands, the skip spares that: when the plan holds at
    // that boundary (the state the loop has there, the lines of its path held by the cache
    // whatever the handler fetched last), what plain execution does from there is the plan.
    if (!active_) return false;
    LoopPlan& p = *plan_;
    if (!p.resumable) return false;
    const Op* at = host_.next_op();
    int from = p.parked;
    if (((p.met_once >> from) & 1u) == 0 || p.next_op[static_cast<std::size_t>(from)] != at) {
        from = -1;
        for (int b = 0; b < p.path_length; ++b) {
            if (p.next_op[static_cast<std::size_t>(b)] != at) continue;
            if (from >= 0) return false;  // the path passes there twice: which pass is unknown
            from = b;
        }
        if (from < 0) return false;
        p.met_once |= std::uint64_t{1} << from;
    }
    // A handler takes one of the lines out of the cache often enough; with no cache (no line
    // is ever held) every pass waits for its fetches, which the plan does not know.
    const bool held = host_.lines_held(p.lines.data(), p.line_count);
    if (!held && !host_.lines_fill(p.lines.data(), p.line_count)) return false;
    if (!host_.may_skip()) return false;
    if (!(from == 0 ? stationary_holds(p) : holds_at_boundary(p, from))) return false;
    const LoopCounters now = host_.counters();
    std::uint64_t cycles = now.cycles, instructions = now.instructions;
    std::uint64_t event = kEventUnknown;
    if (!held) {
        event = host_.event_cycle();
        switch (refill(p, from, event, cycles, instructions)) {
            case Refill::NotRun: return false;
            case Refill::Plain:
                set_head_state(p);
                host_.resume_at(p.next_op[0]);
                p.branch->countdown = 1;  // checked again at the head
                return true;
            case Refill::Held: from = 0; break;
        }
    }
    skip_across_events(p, p.branch, from, cycles, instructions, event);
    return true;
}

void IdleSkipper::plan_left(Op* branch) {
    // Something the loop reads changed, or it did other work: a plan set aside may hold for
    // the state now; else look at it afresh.
    if (keepable(*plan_)) keep_plan();
    if (take_kept_plan(branch)) {
        resume_plan(*plan_, branch);
        return;
    }
    active_ = false;
    branch->countdown = kRetryAfterSkip;
}

void IdleSkipper::at_loop_head(Op* branch) {
    if (!host_.may_skip()) {
        branch->countdown = 0xFFFF;
        return;
    }

    // The common case first: back at the head of a waiting loop after a skip, an interrupt
    // having ended it and its handler returned (the state is the same at every head).
    if (active_ && plan_->branch == branch && plan_->applied && plan_->stationary) {
        if (plan_->iterations > 1 && stationary_holds(*plan_)) {
            resume_plan(*plan_, branch);
        } else {
            plan_left(branch);
        }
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
        LoopPlan& p = *plan_;
        if (p.applied) {
            // Back after a skip of a loop whose state moves on (a stationary one is taken up
            // above): the plan holds when exactly one iteration of the walked path ran since
            // the landing, without an interrupt.
            const LoopCounters now = host_.counters();
            const std::uint64_t k = p.head + 1;
            const bool one_iteration =
                now.exceptions == p.exceptions_at_head && now.fetch_fills == p.fills_at_head &&
                now.instructions - p.instret_at_head == static_cast<std::uint64_t>(p.path_length) &&
                now.cycles - p.cycles_at_head == p.cycles_per_iteration;
            if (one_iteration && k < p.iterations && state_matches(p, k, false)) {
                skip_from(p, k, branch);
            } else {
                plan_left(branch);
            }
            return;
        }

        // Second visit: iteration 0 ran; measure it, check the prediction, skip.
        const LoopCounters now = host_.counters();
        const std::uint64_t instructions = now.instructions - p.instret0;
        const std::uint64_t cycles = now.cycles - p.cycles0;
        // Events may have run meanwhile: whatever they changed that the loop reads shows in the
        // check of the state and of the device registers below.
        bool valid = instructions == static_cast<std::uint64_t>(p.path_length) && cycles > 0 &&
                     now.exceptions == p.exceptions0 && now.fetch_fills == p.fills0;
        p.cycles_per_iteration = cycles;
        p.flash_wait_states = host_.flash_wait_states();
        p.boundaries_known = p.offset[p.path_length] == cycles;
        if (p.stationary) settle_boundaries(p);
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
            if (moved != 0) p.words_move = true;
        }
        p.line_count = kLinesUnknown;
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

    // First visit: a plan set aside may hold; else walk the path of one iteration from the
    // loop head.
    if (bus_ == nullptr) {
        bus_ = &host_.bus();
        sram_ = bus_->sram().data();
        regs_ = host_.registers();
    }
    if (take_kept_plan(branch)) {
        resume_plan(*plan_, branch);
        return;
    }
    if (active_ && keepable(*plan_)) keep_plan();
    if (!plan_) plan_ = std::make_unique<LoopPlan>();
    if (!moving_) moving_ = std::make_unique<MovingBoundaries>();
    plan_->reset();
    plan_->moving = moving_.get();
    active_ = true;
    LoopPlan& p = *plan_;
    p.branch = branch;
    const LoopCounters now = host_.counters();
    p.cycles0 = now.cycles;
    p.instret0 = now.instructions;
    p.events0 = now.events;
    p.exceptions0 = now.exceptions;
    p.fills0 = now.fetch_fills;
    if (!walk_loop(p, host_, branch) || p.iterations < 3) {
        give_up(branch);
        return;
    }
    branch->countdown = 1;  // back here at the end of iteration 0
}

}  // namespace sim::core
