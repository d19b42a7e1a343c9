#pragma once
// A package pad: the wire where the chip meets the bench. It resolves one digital level from
// everything that drives it (the chip through its GPIO, bench models through their drivers,
// pull resistors) and carries an analog voltage for the converter. Every change of the resolved
// level is time-stamped by the scheduler and announced to listeners (GPIO input paths, bench
// probes, the VCD trace).
//
// Resolution, strongest first: strong drivers (the chip's push-pull or open-drain low output,
// a bench signal source), then weak drivers (a bench peer behind a series resistor), then the
// chip's pull resistor, then the last level (a floating pad keeps its charge; reported as
// floating). Strong drivers that disagree are contention: the pad reads low and the conflict
// is counted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "base/time.h"
#include "base/trace.h"
#include "soc/input_reactions.h"

namespace sim {

enum class Strength : std::uint8_t { Weak, Strong };
enum class Pull : std::uint8_t { None, Up, Down };

class Pad {
public:
    // A bench model's hold on the pad. Created through Pad::add_driver; lives as long as the pad.
    class Driver {
    public:
        // Inline: a function generator's edge comes straight to the pad's settle.
        void drive(bool level) {
            if (active_ && level_ == level) return;
            active_ = true;
            level_ = level;
            pad_->driven(*this);
        }
        void release();
        bool active() const { return active_; }
        bool level() const { return level_; }

    private:
        friend class Pad;
        Driver(Pad* pad, Strength strength) : pad_(pad), strength_(strength) {}
        Pad* pad_;
        Strength strength_;
        bool active_ = false;
        bool level_ = false;
    };

    Pad(std::string name, const Scheduler& scheduler, double vdd = 3.3);
    ~Pad();
    Pad(const Pad&) = delete;
    Pad& operator=(const Pad&) = delete;

    const std::string& name() const { return name_; }
    // The name as the trace records it, hashed once.
    const Trace::Text& trace_name() const { return trace_name_; }

    // Chip side (GPIO): the output stage and the pull resistor.
    void chip_drive(bool level, bool open_drain);  // open drain drives only low
    void chip_release();
    void chip_pull(Pull pull);
    bool chip_driving() const { return chip_active_; }

    // Bench side.
    Driver& add_driver(Strength strength);
    // An analog source on the pad (a divider, a potentiometer): open-circuit voltage and source
    // impedance. Its digital meaning follows the input thresholds (0.3 and 0.7 of VDD). A
    // negative impedance removes the source.
    void set_analog_source(double volts, double ohms);
    bool has_analog_source() const { return source_ohms_ >= 0.0; }
    double source_ohms() const { return source_ohms_; }

    // The resolved level, whether anything determines it, and its analog voltage.
    bool level() const { return level_; }
    bool floating() const { return floating_; }
    double voltage() const;
    double vdd() const { return vdd_; }
    Picos last_change() const { return last_change_; }
    std::uint64_t contentions() const { return contentions_; }

    // Called after every change of the resolved level (or of floating), at the scheduler's now().
    // Listeners run in the order they were added. A listener added this way may act at once.
    void on_change(std::function<void(const Pad&)> fn) {
        add_listener(&call_function, keep(std::move(fn)));
        ++prompt_listeners_;
    }
    // A listener whose response to a change of `pad` nobody can notice until `reaction(context,
    // pad)` after it (kNever: never; never_noticed for a recorder, which keeps the change with
    // its time and acts on nothing).
    using Reaction = Picos (*)(const void* context, const Pad& pad);
    void on_change(std::function<void(const Pad&)> fn, Reaction reaction, const void* context) {
        on_change(&call_function, keep(std::move(fn)), reaction, context);
    }
    // The same as a plain function, `notify(listener, pad)`: the chip's own listeners (the GPIO
    // pins), called on every edge without a std::function between.
    using Notify = void (*)(void* listener, const Pad& pad);
    void on_change(Notify notify, void* listener, Reaction reaction, const void* context) {
        add_listener(notify, listener);
        reactions_.push_back({reaction, context});
    }
    static Picos never_noticed(const void*, const Pad&) { return kNever; }
    // The run's trace, which records every change before any listener hears it (the pad's
    // name, the level, floating): the chip's recorder of every pad, in the pad's own code.
    void record_to(Trace* trace) {
        trace_ = trace;
        InputReactions::changed();
    }
    bool observed() const { return trace_ != nullptr || !listeners_.empty(); }
    // How long after a change of this pad the first effect of it anyone could notice may come:
    // the soonest of the listeners' reactions (0 with one that may act at once). A model whose
    // changes of the pad are quiet events (Event::set_quiet) says this is their quiet time.
    Picos quiet_after_change() const {
        if (quiet_epoch_ != InputReactions::epoch()) work_out_quiet();
        return quiet_;
    }

    // A model whose changes of this pad may run late (as quiet events) says so while they may:
    // a read of the level between events (IDR) is then no stable read for the idle skipper.
    void set_changes_late(bool late);
    bool changes_late() const { return changes_late_; }
    static bool any_changes_late() { return late_pads_.load(std::memory_order_relaxed) != 0; }

    // A recorder that needs every change as it happens (a VCD trace) says so; a bench model
    // that computes its level only when asked keeps its changes as events while it does.
    void watch_edges() {
        ++edge_watchers_;
        if (watch_listener_) watch_listener_();
    }
    bool edges_watched() const { return edge_watchers_ != 0; }
    // Called when a recorder starts watching (the model then makes its changes events).
    void on_watch(std::function<void()> fn) { watch_listener_ = std::move(fn); }

    // A bench model whose drive is computed when asked (rather than scheduled) brings its
    // drivers up to date in `sampler`; readers of the level that may come between the model's
    // events (IDR, the converter) call sample() first. Empty: nothing to bring up to date.
    void set_sampler(std::function<void()> sampler);
    bool has_sampler() const { return static_cast<bool>(sampler_); }
    void sample() const {
        if (sampler_) sampler_();
    }
    // Whether any pad in the process has a sampler: readers of many pads (IDR) skip asking
    // each one while none does.
    static bool any_sampler() { return samplers_.load(std::memory_order_relaxed) != 0; }

private:
    void resolve();
    // A driver's new level. The pad's one driver, strong, while the chip does not drive it (a
    // function generator's edge): nothing else can decide the level.
    void driven(const Driver& d) {
        if (d.strength_ == Strength::Strong && drivers_.size() == 1 && !chip_active_) {
            settle(d.level_, false);
        } else {
            resolve();
        }
    }
    void work_out_quiet() const;
    // The resolved state; listeners told of a change. Inline in its callers: a source's edge and
    // a chip output's each come straight here.
    [[gnu::always_inline]] void settle(bool level, bool floating) {
        if (level == level_ && floating == floating_) return;
        level_ = level;
        floating_ = floating;
        last_change_ = scheduler_.now();
        if (trace_ != nullptr) {
            trace_->record(last_change_, trace_name_, level ? 1 : 0, floating ? 1 : 0);
        }
        for (const Listener& l : listeners_) l.notify(l.listener, *this);
    }

    std::string name_;
    Trace::Text trace_name_;
    Trace* trace_ = nullptr;
    const Scheduler& scheduler_;
    double vdd_;
    bool chip_active_ = false;
    bool chip_level_ = false;
    bool chip_open_drain_ = false;
    Pull pull_ = Pull::None;
    double source_volts_ = 0.0;
    double source_ohms_ = -1.0;
    std::vector<Driver*> drivers_;
    bool level_ = false;
    bool floating_ = true;
    Picos last_change_ = 0;
    std::uint64_t contentions_ = 0;
    struct Listener {
        Notify notify;
        void* listener;
    };
    void add_listener(Notify notify, void* listener) {
        listeners_.push_back({notify, listener});
        InputReactions::changed();
    }
    void* keep(std::function<void(const Pad&)> fn) {
        functions_.push_back(std::make_unique<std::function<void(const Pad&)>>(std::move(fn)));
        return functions_.back().get();
    }
    static void call_function(void* fn, const Pad& pad) {
        (*static_cast<std::function<void(const Pad&)>*>(fn))(pad);
    }
    std::vector<Listener> listeners_;
    std::vector<std::unique_ptr<std::function<void(const Pad&)>>> functions_;
    struct Reactor {
        Reaction reaction;
        const void* context;
    };
    std::vector<Reactor> reactions_;  // of the listeners that said how soon they act
    unsigned prompt_listeners_ = 0;   // listeners that may act at once
    mutable Picos quiet_ = 0;         // quiet_after_change() as of InputReactions' count:
    mutable std::uint64_t quiet_epoch_ = 0;
    bool changes_late_ = false;
    unsigned edge_watchers_ = 0;
    std::function<void()> watch_listener_;
    std::function<void()> sampler_;
    static inline std::atomic<int> samplers_{0};
    static inline std::atomic<int> late_pads_{0};
};

}  // namespace sim
