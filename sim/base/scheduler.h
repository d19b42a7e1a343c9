#pragma once
// The event queue: models schedule what happens at a future time (a timer update, the end of a
// serial frame, the end of a conversion, an encoder edge) and never tick per cycle.
//
// Determinism: events due at the same time run in the order they were scheduled.
//
// The queue is a vector sorted latest first, so the next event is popped from its back: the
// queue holds a handful of events (a model keeps one or two pending), and most new ones fall
// due soonest (an input filter's few cycles), so an insertion moves a word or two where a heap
// would sift on every pop. An event due before everything queued (the common case), or between
// the soonest and the next, is placed in the caller's own code, without a search or a call.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace sim {

class Scheduler;

// A one-shot timed action owned by a model. Scheduling it again moves it; destroying it cancels
// it. The action may schedule events, including itself.
class Event {
public:
    using Action = std::function<void()>;

    Event(std::string_view name, Action action) : name_(name), action_(std::move(action)) {}
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool pending() const { return slot_ != kNotQueued; }
    Picos when() const { return when_; }  // meaningful while pending
    std::string_view name() const { return name_; }

    // An event whose effects nobody can notice at once (a pad change that only recorders and a
    // filtering input see): run late, by the next event or access that brings time past it, in
    // order with every other event and with now() its own time, it makes no difference anyone
    // sees. `quiet_for(context)` says how long after its time the first effect anyone could
    // notice may come (kNever: none), asked afresh whenever it matters, so it may follow the
    // listeners' configuration. Code that only waits (the idle skipper) need not stop before
    // then; the core still meets the event at its own time.
    using QuietFor = Picos (*)(const void* context);
    void set_quiet(QuietFor quiet_for, const void* context) {
        quiet_for_ = quiet_for;
        quiet_context_ = context;
        quiet_epoch_ = nullptr;
    }
    // The same, with the answer kept until `epoch` moves: a count that whatever the answer
    // comes from moves on every change, so the queue asks again only then (it asks at nearly
    // every event, and the answer changes with the configuration).
    void set_quiet(QuietFor quiet_for, const void* context,
                   const std::atomic<std::uint64_t>& epoch) {
        set_quiet(quiet_for, context);
        quiet_epoch_ = &epoch;
        quiet_seen_ = epoch.load(std::memory_order_relaxed) - 1;  // not asked yet
    }

private:
    friend class Scheduler;
    static constexpr std::size_t kNotQueued = ~std::size_t{0};

    std::string_view name_;
    Action action_;
    // The quiet time, kept as of quiet_seen_ while *quiet_epoch_ stays there.
    Picos quiet_for() const {
        if (quiet_epoch_ == nullptr) return quiet_for_(quiet_context_);
        const std::uint64_t epoch = quiet_epoch_->load(std::memory_order_relaxed);
        if (epoch != quiet_seen_) {
            quiet_kept_ = quiet_for_(quiet_context_);
            quiet_seen_ = epoch;
        }
        return quiet_kept_;
    }

    QuietFor quiet_for_ = nullptr;
    const void* quiet_context_ = nullptr;
    const std::atomic<std::uint64_t>* quiet_epoch_ = nullptr;
    mutable std::uint64_t quiet_seen_ = 0;
    mutable Picos quiet_kept_ = 0;
    Scheduler* owner_ = nullptr;
    Picos when_ = 0;
    std::uint64_t order_ = 0;        // tie-break: scheduling order
    std::size_t slot_ = kNotQueued;  // position in the queue
};

class Scheduler {
public:
    // A model that keeps scheduling events at one instant holds simulated time still for ever
    // (a setting no real part has, a model's fault). Past this many events at one time the
    // scheduler stops running events and says which one it was (halt()).
    static constexpr std::uint64_t kMaxEventsPerInstant = 1'000'000;

    struct Halt {
        enum class Kind { None, Runaway, Interrupted } kind = Kind::None;
        std::string_view event;  // Runaway: the event that would have run once too often
        Picos at = 0;
        std::uint64_t count = 0;  // events run at `at`
    };

    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The current time. While an event runs this is the event's own time; otherwise it is the
    // time the core has reached (the core keeps it current before every peripheral access).
    Picos now() const { return now_; }

    // Moves time forward to `t` (never backwards) without running events; used by the core
    // before a peripheral access. `t` must not pass next_due(): the core reaches due events
    // through run_until, so that each event runs at its own time.
    void set_now(Picos t);

    // Schedules `e` at absolute time `at` (clamped to now()); an earlier schedule of `e` is
    // replaced.
    void schedule(Event& e, Picos at) { schedule_here(e, at); }
    void schedule_in(Event& e, Picos delay) { schedule(e, now_ + delay); }
    // The same, placed in the caller's code whatever the compiler would choose: for the one or
    // two hottest callers (an input filter's start), not for every model.
    [[gnu::always_inline]] void schedule_here(Event& e, Picos at) {
        if (at < now_) at = now_;
        if (e.pending() || count_ == room_) {
            schedule_sorted(e, at);
            return;
        }
        // A new event comes after every queued one of its time (it was scheduled later).
        if (count_ == 0 || at < back()->when_) {
            // Due before the soonest: the new back.
            place(e, at, count_);
            next_due_ = at;
        } else if (count_ == 1 || at < slots_[count_ - 2]->when_) {
            // Between the soonest and the next: a source's next edge behind a pending filter.
            Event* soonest = back();
            soonest->slot_ = count_;
            slots_[count_] = soonest;
            place(e, at, count_ - 1);
        } else {
            schedule_sorted(e, at);
            return;
        }
        ++count_;
    }
    void cancel(Event& e);

    // Time of the earliest pending event, or kNever.
    Picos next_due() const { return next_due_; }
    // The earliest time at which a pending event may have an effect that code waiting for one
    // could notice: next_due(), unless quiet events (Event::set_quiet) come first. Everything
    // due before it may run late, at that time, with no difference anyone sees.
    Picos next_noticed() const { return quiet_first() ? noticed_after_quiet() : next_due_; }
    // Whether the soonest event is a quiet one (else next_noticed() is next_due()).
    bool quiet_first() const { return count_ != 0 && back()->quiet_for_ != nullptr; }

    // Runs, in order, every event due at or before `t`; then now() is `t`.
    void run_until(Picos t);

    // Counts changes to the queue; lets a caller notice that an earlier deadline may exist.
    std::uint64_t generation() const { return generation_; }

    std::uint64_t events_run() const { return events_run_; }

    // Once halted, run_until runs no events and leaves now() alone: the core stops
    // (StopReason::Runaway or Interrupted) at its next look.
    bool halted() const { return halt_.kind != Halt::Kind::None; }
    const Halt& halt() const { return halt_; }
    // A flag a signal handler sets (Ctrl-C): looked at every few thousand events, so that a run
    // that cannot leave one chunk of simulated time still ends when asked.
    void set_interrupt_flag(const volatile std::sig_atomic_t* flag) { interrupt_ = flag; }
    void set_instant_limit(std::uint64_t events) { instant_limit_ = events; }

private:
    Event* back() const { return slots_[count_ - 1]; }
    void place(Event& e, Picos at, std::size_t slot) {
        e.when_ = at;
        e.order_ = next_order_++;
        ++generation_;
        e.owner_ = this;
        e.slot_ = slot;
        slots_[slot] = &e;
    }
    void back_changed() { next_due_ = count_ == 0 ? kNever : back()->when_; }
    void schedule_sorted(Event& e, Picos at);
    Picos noticed_after_quiet() const;
    [[gnu::noinline]] void grow();
    void insert(Event* e);  // e numbered after every queued event
    void remove(Event* e);

    Picos now_ = 0;
    std::uint64_t next_order_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t events_run_ = 0;
    // The queue, latest first: the first count_ slots (the vector only grows, in insert()).
    std::vector<Event*> slots_ = std::vector<Event*>(16);
    std::size_t room_ = 16;  // slots_.size(), asked at every insertion
    std::size_t count_ = 0;
    Picos next_due_ = kNever;  // of the back slot, asked far more often than the queue changes
    Picos instant_ = kNever;
    std::uint64_t instant_start_ = 0;  // events_run_ when the queue reached instant_
    std::uint64_t instant_limit_ = kMaxEventsPerInstant;
    const volatile std::sig_atomic_t* interrupt_ = nullptr;
    Halt halt_;
};

}  // namespace sim
