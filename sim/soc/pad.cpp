/*
 * Combines the chip's output, the bench drivers, an analog source and the pull resistor into one
 * digital level and one voltage. Each input stores its new state and then goes through resolve(),
 * apart from a shortcut for a chip output that has no rival; settle() stamps and announces the
 * result only if the level or the floating state differs. Two counters shared by the whole process
 * follow the pads with a sampler or late changes.
 */
#include "soc/pad.h"

#include "base/scheduler.h"

namespace sim {

void Pad::Driver::release() {
    if (!active_) return;
    active_ = false;
    pad_->resolve();
}

Pad::Pad(std::string name, const Scheduler& scheduler, double vdd)
    : name_(std::move(name)), trace_name_(name_), scheduler_(scheduler), vdd_(vdd) {}

Pad::~Pad() {
    // Undoes this pad's share of the process-wide counts, which would otherwise stay raised after
    // it is gone.
    set_sampler({});
    set_changes_late(false);
    for (Driver* d : drivers_) delete d;
}

void Pad::chip_drive(bool level, bool open_drain) {
    if (chip_active_ && chip_level_ == level && chip_open_drain_ == open_drain) return;
    chip_active_ = true;
    chip_level_ = level;
    chip_open_drain_ = open_drain;
    // The chip's output driving a pad no bench model drives (push-pull, or open drain pulling
    // low): nothing else can decide the level.
    if (drivers_.empty() && !(open_drain && level)) {
        // Gives what resolve() would: the chip is the only strong source here and outranks any
        // analog source or pull.
        settle(level, false);
        return;
    }
    resolve();
}

void Pad::chip_release() {
    if (!chip_active_) return;
    chip_active_ = false;
    resolve();
}

void Pad::chip_pull(Pull pull) {
    if (pull_ == pull) return;
    pull_ = pull;
    resolve();
}

Pad::Driver& Pad::add_driver(Strength strength) {
    // Drivers are few and live as long as the pad; plain ownership through the vector.
    drivers_.push_back(new Driver(this, strength));
    // The vector holds pointers, so the reference survives its growth.
    return *drivers_.back();
}

void Pad::set_analog_source(double volts, double ohms) {
    source_volts_ = volts;
    source_ohms_ = ohms;
    resolve();
}

void Pad::set_sampler(std::function<void()> sampler) {
    const bool had = static_cast<bool>(sampler_);
    sampler_ = std::move(sampler);
    const bool has = static_cast<bool>(sampler_);
    // Only a change between empty and set counts; replacing one sampler with another leaves the
    // total alone.
    if (has != had) samplers_.fetch_add(has ? 1 : -1, std::memory_order_relaxed);
}

void Pad::work_out_quiet() const {
    // Taken before the reactions are asked, so a change they announce makes this answer stale
    // again.
    quiet_epoch_ = InputReactions::epoch();
    quiet_ = prompt_listeners_ != 0 ? 0 : kNever;
    for (const Reactor& r : reactions_) {
        if (quiet_ == 0) break;
        const Picos after = r.reaction(r.context, *this);
        if (after < quiet_) quiet_ = after;
    }
}

void Pad::set_changes_late(bool late) {
    if (late == changes_late_) return;
    changes_late_ = late;
    late_pads_.fetch_add(late ? 1 : -1, std::memory_order_relaxed);
}

double Pad::voltage() const {
    // Must come first: the sampler may change the drivers read below.
    sample();
    const bool chip_strong = chip_active_ && !(chip_open_drain_ && chip_level_);
    if (chip_strong) return chip_level_ ? vdd_ : 0.0;
    for (const Driver* d : drivers_) {
        if (d->active_ && d->strength_ == Strength::Strong) return d->level_ ? vdd_ : 0.0;
    }
    if (has_analog_source()) return source_volts_;
    for (const Driver* d : drivers_) {
        if (d->active_) return d->level_ ? vdd_ : 0.0;
    }
    if (pull_ == Pull::Up) return vdd_;
    if (pull_ == Pull::Down) return 0.0;
    return level_ ? vdd_ : 0.0;
}

void Pad::resolve() {
    // Which levels the strong and the weak drivers want: bit 0 high, bit 1 low.
    unsigned strong = 0;
    unsigned weak = 0;
    if (chip_active_) {
        if (!chip_level_) {
            strong |= 2u;
        } else if (!chip_open_drain_) {
            strong |= 1u;
        }
    }
    for (const Driver* d : drivers_) {
        if (!d->active_) continue;
        (d->strength_ == Strength::Strong ? strong : weak) |= d->level_ ? 1u : 2u;
    }

    bool level = level_;
    bool floating = false;
    if (strong != 0) {
        // Rises on each resolve() that finds both sides present, not once per conflict.
        if (strong == 3u) ++contentions_;
        level = (strong & 2u) == 0;
    } else if (has_analog_source()) {
        // Schmitt-trigger input: between the thresholds the previous level holds.
        if (source_volts_ >= 0.7 * vdd_) {
            // With vdd_ at 3.3 V, 2.31 V and above reads high, 0.99 V and below reads low, and
            // 1.65 V keeps the previous level.
            level = true;
        } else if (source_volts_ <= 0.3 * vdd_) {
            level = false;
        }
    } else if (weak != 0) {
        level = (weak & 2u) == 0;
    } else if (pull_ != Pull::None) {
        level = pull_ == Pull::Up;
    } else {
        floating = true;
    }

    settle(level, floating);
}

}  // namespace sim
