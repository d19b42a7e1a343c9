#pragma once
// Idle skipping: when the core spins in a loop that only waits (for a flag an event will set, or
// for a counted delay to run out), time jumps ahead by whole iterations with exactly the state
// plain execution would reach.
//
// How: at the head of a short loop (the target of a taken backward branch) the loop's path is
// walked once symbolically from the current state. Every value is either invariant across
// iterations or an affine function X(k) = X(0) + k * step of the iteration number k; memory is
// read only from SRAM, flash or device registers whose reads are stable, and stored only into
// SRAM. Each conditional branch on the path becomes a linear condition in k, so the number of
// iterations that take the same path is known. The next iteration runs normally and is measured
// (cycles and instructions per iteration, and a check of the predicted state); then as many
// whole iterations as fit before the next event, the run's end and the loop's exit are applied
// at once. Waiting loops are the special case where every step is 0; their measured plans are
// kept across events and interrupts, and set aside when the loop's inputs change, for when the
// loop is back in a state one was measured in.
//
// The walk lives in core/loop_walk.h, the plan it fills in core/loop_plan.h; the skipper sees
// the core through core/loop_host.h alone.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/op.h"

namespace sim {
class Bus;
}

namespace sim::core {

class LoopHost;
struct LoopPlan;
struct MovingBoundaries;

class IdleSkipper {
public:
    explicit IdleSkipper(LoopHost& host);
    ~IdleSkipper();

    // Called by a taken short backward branch `branch` whose countdown ran out, with the core
    // at the branch target (the loop head) and its state stored where the host shows it.
    void at_loop_head(Op* branch);
    // Called after an exception return, with the core about to execute where it returned
    // (events due run, no interrupt to take): true when the waiting loop being skipped holds
    // there and the skip went on from that instruction.
    bool resumed_after_return();

    std::uint64_t skips() const { return skips_; }
    std::uint64_t iterations_skipped() const { return iterations_skipped_; }
    // Loop heads at which a plan set aside held again, so that the loop needed no walk.
    std::uint64_t kept_plans_taken() const { return kept_taken_; }

    // Plans of waiting loops set aside when what the loop reads changed, for when it comes
    // back to a state one of them was measured in (a main loop whose inputs take a few values).
    static constexpr int kKeptPlans = 32;

private:
    void give_up(Op* branch);
    bool state_matches(const LoopPlan& p, std::uint64_t k, bool measured) const;
    // The loop's inputs as in the given state (registers r0..r14, flags, its memory words).
    // These checks run at every return into a waiting loop and after every event a skip meets:
    // inline where they are used, the full device check apart.
    [[gnu::always_inline]] bool holds_as(const LoopPlan& p, const std::uint32_t* regs_then,
                                         std::uint32_t nzcv_then,
                                         const std::uint32_t* mem_then) const;
    [[gnu::always_inline]] bool stationary_holds(const LoopPlan& p) const;
    [[gnu::always_inline]] bool devices_unchanged(const LoopPlan& p) const;
    [[gnu::noinline]] bool devices_read_unchanged(const LoopPlan& p) const;
    // `event`: the host's event_cycle() when the caller has asked it already, else
    // kEventUnknown (nothing the skip does before it asks changes the answer).
    static constexpr std::uint64_t kEventUnknown = 0;
    void skip_from(LoopPlan& p, std::uint64_t k, Op* branch, std::uint64_t event = kEventUnknown);
    // From boundary `from`, with the core's counters there.
    void skip_across_events(LoopPlan& p, Op* branch, int from, std::uint64_t cycles,
                            std::uint64_t instructions, std::uint64_t event);
    template <bool kWordsMove>
    void skip_across_events_as(LoopPlan& p, Op* branch, int from, std::uint64_t cycles,
                               std::uint64_t instructions, std::uint64_t event);
    bool holds_at_boundary(const LoopPlan& p, int b) const;
    void skip_counted_across_events(LoopPlan& p, std::uint64_t k, Op* branch);
    void note_landing(LoopPlan& p);
    static void settle_boundaries(LoopPlan& p);
    void set_boundary_state(const LoopPlan& p, int b);
    static bool uniform(const LoopPlan& p);
    void set_word(const LoopPlan& p, int i, std::uint32_t value);
    [[gnu::always_inline]] bool inputs_as_at(const LoopPlan& p, int b) const;
    void resume_plan(LoopPlan& p, Op* branch);
    // The passes that bring a stationary loop's lines back into the cache, run in the skip:
    // not run (nothing changed), at a head with them held, or at a head for plain execution.
    enum class Refill { NotRun, Held, Plain };
    [[gnu::always_inline]] Refill refill(LoopPlan& p, int from, std::uint64_t event,
                                         std::uint64_t& cycles, std::uint64_t& instructions);
    void set_head_state(const LoopPlan& p);
    void plan_left(Op* branch);
    static bool keepable(const LoopPlan& p);
    void set_aside(std::size_t slot);
    void keep_plan();
    bool take_kept_plan(Op* branch);

    LoopHost& host_;
    // The host's bus, SRAM and registers, once a loop is first looked at (they stay where
    // they are).
    Bus* bus_ = nullptr;
    std::uint8_t* sram_ = nullptr;
    std::uint32_t* regs_ = nullptr;
    std::unique_ptr<LoopPlan> plan_;            // the loop being measured or skipped (storage kept)
    std::unique_ptr<MovingBoundaries> moving_;  // the symbolic tables of the plan last walked
    bool active_ = false;                       // plan_ describes a loop
    // Plans set aside (kept_used_ 0: the slot holds only storage), the last use of each.
    std::array<std::unique_ptr<LoopPlan>, kKeptPlans> kept_;
    std::array<std::uint64_t, kKeptPlans> kept_used_{};
    std::array<const Op*, kKeptPlans> kept_branch_{};  // their loops (free: nullptr)
    std::uint64_t kept_clock_ = 0;
    int kept_word_hint_ = 0;  // the memory word that told two plans apart last
    std::uint64_t kept_taken_ = 0;
    std::uint64_t skips_ = 0;
    std::uint64_t iterations_skipped_ = 0;
};

}  // namespace sim::core
