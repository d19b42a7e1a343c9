#include "base/scheduler.h"

#include <cassert>

namespace sim {

Event::~Event() {
    if (owner_ != nullptr && pending()) owner_->cancel(*this);
}

Scheduler::~Scheduler() {
    for (Event* e : heap_) {
        e->heap_index_ = Event::kNotQueued;
        e->owner_ = nullptr;
    }
}

void Scheduler::set_now(Picos t) {
    if (t > now_) now_ = t;
}

void Scheduler::schedule(Event& e, Picos at) {
    if (at < now_) at = now_;
    e.when_ = at;
    e.order_ = next_order_++;
    ++generation_;
    if (e.pending()) {
        // Moved where it stands: the keys are unique, so the order events come out in is the
        // same as after a removal and a push.
        sift_up(e.heap_index_);
        sift_down(e.heap_index_);
        return;
    }
    e.owner_ = this;
    heap_.push_back(&e);
    sift_up(heap_.size() - 1);
}

void Scheduler::cancel(Event& e) {
    if (!e.pending()) return;
    assert(e.owner_ == this);
    remove_at(e.heap_index_);
    ++generation_;
}

void Scheduler::run_until(Picos t) {
    if (halted()) return;
    while (!heap_.empty() && heap_.front()->when_ <= t) {
        Event* e = heap_.front();
        if (e->when_ != instant_) {
            instant_ = e->when_;
            instant_events_ = 0;
        } else if (instant_events_ >= instant_limit_) {
            halt_ = {Halt::Kind::Runaway, e->name_, instant_, instant_events_};
            return;
        }
        if (interrupt_ != nullptr && (events_run_ & 0xFFF) == 0 && *interrupt_ != 0) {
            halt_ = {Halt::Kind::Interrupted, e->name_, now_, instant_events_};
            return;
        }
        ++instant_events_;
        pop_front();
        ++generation_;
        if (e->when_ > now_) now_ = e->when_;
        ++events_run_;
        e->action_();
    }
    if (t > now_) now_ = t;
}

void Scheduler::pop_front() {
    heap_.front()->heap_index_ = Event::kNotQueued;
    Event* last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
        heap_.front() = last;
        sift_down(0);
    }
}

void Scheduler::remove_at(std::size_t i) {
    Event* gone = heap_[i];
    gone->heap_index_ = Event::kNotQueued;
    Event* last = heap_.back();
    heap_.pop_back();
    if (i < heap_.size()) {
        place(i, last);
        sift_up(i);
        sift_down(last->heap_index_);
    }
}

void Scheduler::sift_up(std::size_t i) {
    Event* e = heap_[i];
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (!earlier(e, heap_[parent])) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, e);
}

void Scheduler::sift_down(std::size_t i) {
    Event* e = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && earlier(heap_[child + 1], heap_[child])) ++child;
        if (!earlier(heap_[child], e)) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, e);
}

}  // namespace sim
