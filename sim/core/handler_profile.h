#pragma once
// Cycles per exception handler invocation, as the core runs them.
//
// An invocation lasts from the start of its entry (stacking, or the tail-chain from the handler
// before it) to the end of its return (unstacking, or the point where the next handler is
// tail-chained). Its count leaves out
//   - the handlers that preempt it (they are counted as invocations of their own), and
//   - exclusions: calls of a named function (from its first instruction until it returns to
//     its caller), or a loop (from reaching one of its entry addresses until reaching one of
//     its exit addresses), such as a transmit wait or a busy-wait the figure should not contain.
//
// The core reports entries and returns, and runs `probe` before executing any address the
// profile asks for (probe_addresses(), and the return addresses `probe` hands back). Without a
// profile attached the core pays nothing. Cycles are the core's own, so the figures are the
// same on every run and with idle skipping on or off.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace sim::core {

class HandlerProfile {
public:
    // Calls of the function whose first instruction is at `entry` are not counted.
    void exclude_function(std::uint32_t entry) { functions_.push_back(entry & ~1u); }
    // A loop: from any of `entries` until any of `exits` is not counted.
    void exclude_loop(const std::vector<std::uint32_t>& entries,
                      const std::vector<std::uint32_t>& exits) {
        const auto id = static_cast<int>(loop_exits_.size());
        for (std::uint32_t a : entries) loop_entries_.push_back({a & ~1u, id});
        loop_exits_.push_back({});
        for (std::uint32_t a : exits) loop_exits_.back().push_back(a & ~1u);
    }

    // Counted cycles of each completed invocation of exception `number`, in order.
    const std::vector<std::uint64_t>& invocations(int number) const {
        return of(invocations_, number);
    }
    // The same without the entry (15 cycles, or 6 for a tail-chain) and the return (10, or 0
    // when the next handler is tail-chained): the handler's own instructions.
    const std::vector<std::uint64_t>& bodies(int number) const { return of(bodies_, number); }
    void clear() {
        invocations_.clear();
        bodies_.clear();
    }

    // ---- called by the core ----

    // The addresses the core must probe from the start.
    std::vector<std::uint32_t> probe_addresses() const {
        std::vector<std::uint32_t> out = functions_;
        for (const auto& e : loop_entries_) out.push_back(e.address);
        for (const auto& exits : loop_exits_) out.insert(out.end(), exits.begin(), exits.end());
        return out;
    }

    // Exception `number` begins its entry at `cycle` (preempting what runs, or tail-chained);
    // the entry takes `entry_cycles`.
    void entered(int number, std::uint64_t cycle, std::uint64_t entry_cycles) {
        Frame& below = frames_.back();
        if (below.excluding) below.excluded += cycle - below.since;
        below.preempted_at = cycle;
        Frame f;
        f.number = number;
        f.start = cycle;
        f.overhead = entry_cycles;
        frames_.push_back(f);
    }

    // The running handler's return ends at `cycle`, `return_cycles` after its returning
    // instruction (0 when the next handler is tail-chained there).
    void returned(std::uint64_t cycle, std::uint64_t return_cycles) {
        if (frames_.size() < 2) return;  // a return the profile did not see begin
        const Frame f = frames_.back();
        frames_.pop_back();
        std::uint64_t excluded = f.excluded;
        if (f.excluding) excluded += cycle - f.since;
        const std::uint64_t counted = cycle - f.start - f.nested - excluded;
        invocations_[f.number].push_back(counted);
        bodies_[f.number].push_back(counted - f.overhead - return_cycles);
        Frame& below = frames_.back();
        below.nested += cycle - below.preempted_at;
        if (below.excluding) below.since = cycle;
    }

    // The instruction at `pc` is about to run (LR holds `lr`). Returns an address the core
    // should probe from now on (the return address of an excluded call), or 0.
    std::uint32_t probe(std::uint32_t pc, std::uint32_t lr, std::uint64_t cycle) {
        Frame& f = frames_.back();
        if (f.excluding) {
            const bool leaves = f.loop >= 0
                                    ? contains(loop_exits_[static_cast<std::size_t>(f.loop)], pc)
                                    : pc == f.until;
            if (!leaves) return 0;
            f.excluded += cycle - f.since;
            f.excluding = false;
        }
        for (const auto& e : loop_entries_) {
            if (e.address == pc) {
                f.excluding = true;
                f.since = cycle;
                f.loop = e.loop;
                return 0;
            }
        }
        if (contains(functions_, pc)) {
            f.excluding = true;
            f.since = cycle;
            f.loop = -1;
            f.until = lr & ~1u;
            return (lr & 1u) != 0 && (lr >> 28) != 0xFu ? f.until : 0;
        }
        return 0;
    }

private:
    struct Frame {
        int number = 0;  // 0: Thread mode
        std::uint64_t start = 0;
        std::uint64_t nested = 0;        // cycles of the handlers that preempted it
        std::uint64_t excluded = 0;      // cycles inside exclusions, nested handlers apart
        std::uint64_t preempted_at = 0;  // where the latest preemption began
        std::uint64_t overhead = 0;      // its entry's cycles
        bool excluding = false;
        std::uint64_t since = 0;  // the exclusion (or its part after a preemption) began
        int loop = -1;            // the excluded loop, or -1 for a call
        std::uint32_t until = 0;  // the excluded call's return address
    };
    struct LoopEntry {
        std::uint32_t address;
        int loop;
    };
    static const std::vector<std::uint64_t>& of(const std::map<int, std::vector<std::uint64_t>>& m,
                                                int number) {
        static const std::vector<std::uint64_t> none;
        const auto it = m.find(number);
        return it == m.end() ? none : it->second;
    }
    static bool contains(const std::vector<std::uint32_t>& v, std::uint32_t a) {
        return std::find(v.begin(), v.end(), a) != v.end();
    }

    std::vector<std::uint32_t> functions_;
    std::vector<LoopEntry> loop_entries_;
    std::vector<std::vector<std::uint32_t>> loop_exits_;
    std::vector<Frame> frames_{Frame{}};
    std::map<int, std::vector<std::uint64_t>> invocations_;
    std::map<int, std::vector<std::uint64_t>> bodies_;
};

}  // namespace sim::core
