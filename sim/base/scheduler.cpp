#include "base/scheduler.h"

#include <algorithm>
#include <cassert>

namespace sim {

Event::~Event() {
    if (owner_ != nullptr && pending()) owner_->cancel(*this);
}

Scheduler::~Scheduler() {
    for (std::size_t i = 0; i < count_; ++i) {
        Event* e = slots_[i];
        e->slot_ = Event::kNotQueued;
        e->owner_ = nullptr;
    }
}

void Scheduler::set_now(Picos t) {
    if (t > now_) now_ = t;
}

void Scheduler::schedule_sorted(Event& e, Picos at) {
    // The keys (time, then scheduling order) are unique, so where an event was before does not
    // change the order events come out in.
    if (e.pending()) remove(&e);
    e.when_ = at;
    e.order_ = next_order_++;
    ++generation_;
    e.owner_ = this;
    insert(&e);
}

// The queue from its soonest end, while an event could still come before what was found: each
// quiet event is noticed its quiet time after it (what it schedules when it runs, a filter's
// end, comes no sooner), any other at its own time.
Picos Scheduler::noticed_after_quiet() const {
    const auto noticed = [](const Event* e) {
        const Picos quiet = e->quiet_for();
        return quiet >= kNever - e->when_ ? kNever : e->when_ + quiet;
    };
    // Mostly the soonest is the only quiet one: a source's edge before the rest.
    Picos first = noticed(back());
    if (count_ == 1) return first;
    const Event* next = slots_[count_ - 2];
    if (next->when_ >= first) return first;
    if (next->quiet_for_ == nullptr) return next->when_;
    for (std::size_t i = count_ - 1; i-- > 0;) {
        const Event* e = slots_[i];
        if (e->when_ >= first) break;
        if (e->quiet_for_ == nullptr) return e->when_;
        first = std::min(first, noticed(e));
    }
    return first;
}

void Scheduler::cancel(Event& e) {
    if (!e.pending()) return;
    assert(e.owner_ == this);
    remove(&e);
    ++generation_;
}

void Scheduler::run_until(Picos t) {
    if (halted()) return;
    while (next_due_ <= t) {
        Event* e = back();
        const Picos when = e->when_;
        if (when != instant_) {
            instant_ = when;
            instant_start_ = events_run_;
        } else if (events_run_ - instant_start_ >= instant_limit_) {
            halt_ = {Halt::Kind::Runaway, e->name_, instant_, events_run_ - instant_start_};
            return;
        }
        if ((events_run_ & 0xFFF) == 0 && interrupt_ != nullptr && *interrupt_ != 0) {
            halt_ = {Halt::Kind::Interrupted, e->name_, now_, events_run_ - instant_start_};
            return;
        }
        --count_;
        back_changed();
        e->slot_ = Event::kNotQueued;
        ++generation_;
        if (when > now_) now_ = when;
        ++events_run_;
        e->action_();
    }
    if (t > now_) now_ = t;
}

// Rare (the queue starts with room for more than any setup keeps) and out of the insertion's way.
void Scheduler::grow() {
    slots_.resize(2 * slots_.size());
    room_ = slots_.size();
}

// Below the events due before it (they stay nearer the back), above the later ones. `e` was
// numbered last, so it comes after every event of its time: one comparison a slot.
void Scheduler::insert(Event* e) {
    if (count_ == room_) grow();
    std::size_t i = count_++;
    const Picos at = e->when_;
    while (i > 0 && slots_[i - 1]->when_ <= at) {
        slots_[i] = slots_[i - 1];
        slots_[i]->slot_ = i;
        --i;
    }
    slots_[i] = e;
    e->slot_ = i;
    back_changed();
}

void Scheduler::remove(Event* e) {
    for (std::size_t i = e->slot_; i + 1 < count_; ++i) {
        slots_[i] = slots_[i + 1];
        slots_[i]->slot_ = i;
    }
    --count_;
    e->slot_ = Event::kNotQueued;
    back_changed();
}

}  // namespace sim
