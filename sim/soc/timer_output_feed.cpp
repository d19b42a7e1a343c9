// A timer whose outputs drive only a bench model (output_feed.h): the counter's boundary and
// compare steps are not events then; they run in order when the model or a register access
// needs the time up to now, each at its own time, with the same code as the events.
#include "soc/timer.h"

#include <algorithm>
#include <array>

namespace sim {

using namespace tim;

void Timer::attach_output_feed(OutputFeed* feed) {
    leave_outputs();
    out_feed_ = feed;
    if (out_feed_ != nullptr) consider_outputs();
}

void Timer::output_feed_changed() {
    leave_outputs();
    if (out_feed_ != nullptr) consider_outputs();
}

// After a register write: the timer's own conditions.
void Timer::recheck_outputs() {
    if (outputs_computed_ && !outputs_allowed()) leave_outputs();
    consider_outputs();
    if (outputs_computed_) lean_ = plan_lean_steps();  // the write may have changed the way
}

// Counting with time, with nothing but the feed's pads acting on a step: no interrupt or DMA
// request, no trigger output, no one-pulse stop, no complementary output, and every enabled
// channel an output to one of the feed's pads with the main output on.
bool Timer::outputs_allowed() const {
    if (out_feed_ == nullptr || !counting_) return false;
    if (dier_ != 0 || mms() != 0 || (cr1_ & kOpm) != 0) return false;
    if (advanced_ && ((bdtr_ & kMoe) == 0 || (ccer_ & kCcneAll) != 0)) return false;
    for (int c = 0; c < 4; ++c) {
        if (!cce(c)) continue;
        // While computed the routing is the one held (a change of it ends the computing).
        const bool fed = outputs_computed_ ? fed_channel_[c] : out_feed_->takes(c);
        if (!output(c) || !fed) return false;
    }
    return true;
}

void Timer::consider_outputs() {
    if (outputs_computed_ || !outputs_allowed()) return;
    catch_up();
    if (!out_feed_->begin_computed()) return;
    outputs_computed_ = true;
    boundary_at_ = boundary_.pending() ? boundary_.when() : kNever;
    sched_.cancel(boundary_);
    hold_compares();
    lean_ = plan_lean_steps();
}

void Timer::leave_outputs() {
    if (!outputs_computed_) return;
    outputs_to_now();
    outputs_computed_ = false;
    arm_boundary(boundary_at_);
    for (int c = 0; c < 4; ++c) arm_compare(c, compare_at_[c]);
    boundary_at_ = kNever;
    compare_at_.fill(kNever);
    // The model listens to the pads again, which then show what it already has.
    out_feed_->end_computed();
    for (int c = 0; c < 4; ++c) drive_pin(c);
}

// The steps due by now in time order, a boundary before a compare of the same time (the
// compare then belongs to the run the boundary began) and the channels in order, as their
// events would have run.
void Timer::outputs_to_now() {
    if (!outputs_computed_ || replaying_) return;
    replaying_ = true;
    const Picos now = sched_.now();
    const bool lean = lean_;
    for (;;) {
        // The soonest step, the boundary before a compare of its time and the lower channel
        // before a higher one.
        const std::array<Picos, 4>& cmp = compare_at_;
        const Picos soonest = std::min(std::min(cmp[0], cmp[1]), std::min(cmp[2], cmp[3]));
        int which = -1;  // -1: the boundary
        Picos at = boundary_at_;
        if (soonest < at) {
            at = soonest;
            which = cmp[0] == at ? 0 : cmp[1] == at ? 1 : cmp[2] == at ? 2 : 3;
        }
        if (at == kNever || at > now) break;
        replay_time_ = at;
        if (which < 0) {
            boundary_at_ = kNever;
            if (lean && counting_ && run_.end == RunEnd::Overflow && rep_counter_ == 0 &&
                ((cr1_ & kArpe) == 0 ? arr_active_ : arr_) != 0) {
                lean_boundary();
            } else {
                on_boundary();
            }
        } else {
            compare_at_[which] = kNever;
            if (lean) {
                lean_compare(which);
            } else {
                on_compare(which);
            }
        }
    }
    replaying_ = false;
}

// Whether the steps may be lean (worked out when the outputs become computed and after every
// register write: nothing else changes what it reads): counting up edge-aligned without UDIS.
// Computed outputs already rule out interrupts and DMA requests (so no step changes an
// interrupt line), trigger outputs, one-pulse mode and the main output off. A step then is what
// on_boundary and on_compare do in that case: nothing but the update event's transfers, the
// flags and the channels' references.
bool Timer::plan_lean_steps() {
    // What the plan reads; most writes (CCRx, SR, ARR, PSC) change none of it.
    const std::array<std::uint32_t, 8> key{cr1_,     cr2_,  dier_, ccmr_[0],
                                           ccmr_[1], ccer_, bdtr_, counting_ ? 1u : 0u};
    if (lean_key_ && *lean_key_ == key) return lean_;
    lean_key_ = key;
    if (!counting_ || mode() != CountMode::Up || (cr1_ & kUdis) != 0) return false;
    if (dier_ != 0 || mms() != 0 || (cr1_ & kOpm) != 0) return false;
    if (advanced_ && (bdtr_ & kMoe) == 0) return false;
    lean_outputs_ = 0;
    lean_preload_ = 0;
    lean_driven_ = 0;
    for (int c = 0; c < 4; ++c) {
        lean_ocm_[c] = static_cast<std::uint8_t>(ocm(c));
        if (output_driven(c)) lean_driven_ |= 1u << c;
        if (!output(c)) continue;
        lean_outputs_ |= 1u << c;
        if (ocpe(c)) lean_preload_ |= 1u << c;
    }
    return true;
}

// An unbuffered compare write (the new value in force, the run brought to now) while the steps
// are lean: settle's work for the channel written alone. Nothing else that settle reads has
// changed, so planning the run again would give the same run, boundary and compare times of
// the other channels, and their levels already are the ones it would find.
bool Timer::lean_compare_write(int c, std::uint32_t value) {
    if (!outputs_computed_ || !lean_ || !counting_ || !wants_time_counting()) return false;
    compare_at_[c] = run_.time_of(value);
    refresh_ref(c);
    apply_output(c);
    update_irq();
    return true;
}

void Timer::show_outputs_now() {
    outputs_to_now();
    for (int c = 0; c < 4; ++c) {
        if (outputs_computed_ && fed_channel_[c]) drive_pin(c);
    }
}

}  // namespace sim
