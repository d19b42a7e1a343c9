#pragma once
// One timer of the chip: the general-purpose TIM2 (32-bit counter) and TIM3 (16-bit), and the
// advanced TIM1 (16-bit, repetition counter, break and dead-time register, two interrupt
// lines). One class, parameterised by counter width and by the advanced parts.
//
// The counter is computed from time, never ticked: between two boundary steps (overflow,
// underflow) it moves one way at one rate, so the model keeps that run (timer_counter_run.h)
// and schedules one event for the boundary and one per output channel for the step that
// reaches its compare value. Every flag, capture register and output level therefore changes
// at a scheduled event or at a register write; only CNT changes merely because time passes.
//
// What the firmware can notice and the model therefore keeps: the prescaler and (with ARPE)
// the auto-reload and (with OCxPE) the compare values take effect at the next update event; the
// counter starts one kernel clock after CEN (its first step comes PSC + 1 kernel clocks after
// the write); UG re-initialises counter and prescaler and sets UIF unless URS; edge- and
// centre-aligned counting with their update events; PWM and output-compare levels at the exact
// step times, including the irregular period of an unbuffered compare write; input capture
// through the digital filter, edge polarity and capture prescaler, with over-capture and the
// read of CCRx clearing CCxIF; encoder modes 1 to 3; TRGO; the interrupt lines as flag AND
// enable. docs/simulator.md lists what is not modelled.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "soc/encoder_feed.h"
#include "soc/output_feed.h"
#include "soc/pin_function.h"
#include "soc/timer_counter_run.h"
#include "soc/timer_registers.h"

namespace sim {

class Timer : public MappedDevice {
public:
    struct Config {
        std::string_view name;  // "TIM1"
        unsigned counter_bits;  // 16 or 32
        bool advanced;          // TIM1's parts: RCR, BDTR/MOE, CCR5/6, a second IRQ line
        ClockGate gate;
        std::uint32_t base = 0;  // where the chip maps it
    };
    static constexpr Config kTim1{"TIM1", 16, true, ClockGate::Tim1, 0x40012C00};
    static constexpr Config kTim2{"TIM2", 32, false, ClockGate::Tim2, 0x40000000};
    static constexpr Config kTim3{"TIM3", 16, false, ClockGate::Tim3, 0x40000400};

    Timer(const Config& config, Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diag);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Device
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;
    DirectRead direct_read() const override { return &Timer::read_directly; }

    // Channel n = 1..4, named "<name>_CH<n>": the timer drives it as an output and listens to
    // it as an input.
    PinFunction& channel(int n);
    // TIM2/TIM3: the timer's line (15, 16). TIM1: the update/trigger/commutation/break line
    // (13). Each carries its IRQ number, ready for IrqLine::connect.
    IrqLine& irq() { return irq_; }
    // TIM1: the capture/compare line (14); the same line as irq() on the other timers.
    IrqLine& irq_cc() { return advanced_ ? irq_cc_ : irq_; }
    // A pulse on the trigger output, as CR2.MMS selects it.
    void on_trgo(std::function<void()> fn) { trgo_ = std::move(fn); }

    // The counter as a read of CNT would show it now (without UIFCPY); no side effects.
    std::uint32_t counter() const;
    // Captures that found the previous one of their channel unread (each sets CCxOF): edges
    // lost to software, counted for benchmarks and tests.
    std::uint64_t over_captures() const { return over_captures_; }

    // The bench encoder wired to channels 1 and 2, which the counter may read instead of
    // counting its edges while nothing else observes them (encoder_feed.h); nullptr: none.
    // The feed must outlive the timer or be detached first.
    void attach_encoder_feed(EncoderFeed* feed);
    // Whether CNT is being computed from the feed now.
    bool counting_from_feed() const { return lazy_; }
    // The feed's conditions changed (the bench was told to keep its edges): decide again.
    void encoder_feed_changed();

    // The bench model that the outputs drive, which may take the channels' levels as computed
    // edges while nothing else observes the pads (output_feed.h); nullptr: none. The feed must
    // outlive the timer or be detached first.
    void attach_output_feed(OutputFeed* feed);
    bool outputs_computed() const { return outputs_computed_; }
    // The feed's conditions changed: its edges are pad changes again, then decide again.
    void output_feed_changed();
    // Pad changes again from now on (until decided again).
    void outputs_as_events() { leave_outputs(); }
    // Computed outputs: the counter's steps due by now, their edges handed to the feed.
    void outputs_to_now();
    // Computed outputs: the pins show the levels of now (for a read of the pads).
    void show_outputs_now();

private:
    struct Channel;

    // Registers.
    static std::uint64_t read_directly(Device& device, std::uint32_t offset);
    [[gnu::noinline]] std::uint64_t read_word_in_full(std::uint32_t offset);
    [[gnu::noinline]] std::uint32_t read_any(std::uint32_t offset, unsigned size);
    std::uint32_t read_register(std::uint32_t word);
    std::uint32_t read_ccr(int c);
    [[gnu::noinline]] std::uint64_t acknowledge_capture(int c);  // CCxIF cleared by a read
    void write_register(int index, std::uint32_t value);
    void write_cr1(std::uint32_t value);
    void write_ccmr(int index, std::uint32_t value);
    void write_ccer(std::uint32_t value);
    void write_ccr(int c, std::uint32_t value);
    void write_egr(std::uint32_t value);
    void report(std::uint32_t offset, std::uint32_t bits, const char* what);

    // Configuration views.
    bool cen() const { return (cr1_ & tim::kCen) != 0; }
    CountMode mode() const;
    unsigned sms() const { return (smcr_ & tim::kSmsLow) | ((smcr_ & tim::kSmsHigh) >> 13); }
    bool encoder() const { return sms() >= 1 && sms() <= 3; }
    unsigned mms() const { return (cr2_ & tim::kMms) >> tim::kMmsPos; }
    std::uint32_t ccmr_byte(int c) const { return (ccmr_[c / 2] >> ((c % 2) * 8)) & 0xFFu; }
    unsigned ccs(int c) const { return ccmr_byte(c) & 3u; }
    bool output(int c) const { return ccs(c) == 0; }
    unsigned ocm(int c) const;
    bool ocpe(int c) const { return (ccmr_byte(c) >> tim::kOcpePos) & 1u; }
    bool cce(int c) const { return (ccer_ >> (4 * c + tim::kCcePos)) & 1u; }
    bool ccp(int c) const { return (ccer_ >> (4 * c + tim::kCcpPos)) & 1u; }
    bool ccnp(int c) const { return (ccer_ >> (4 * c + tim::kCcnpPos)) & 1u; }
    Picos filter_delay(int ti) const;

    // Counting.
    bool wants_time_counting() const;
    bool counting_down() const { return counting_ ? run_.down : down_; }
    // Runs a boundary step that is due now but whose event has not run yet (another model's
    // event at the same time reached us first).
    void catch_up() {
        if (counting_ && boundary_.pending() && boundary_.when() <= sched_.now()) {
            run_due_boundary();
        }
    }
    void run_due_boundary();
    void sync();
    void settle();
    void start_counting();
    void stop_counting();
    void begin_run(std::uint32_t value, bool down, Picos first_step);
    void plan_compare(int c);
    void on_boundary();
    void on_compare(int c);
    bool repetition_done();
    void update_event(bool from_counter);
    void generate_update();
    void encoder_edge(int ti);
    void encoder_count(bool up);
    void on_clock_change();

    // Counting from the encoder feed (timer_encoder_feed.cpp).
    bool feed_allowed() const;
    bool input_settled(int ti) const;       // routed, no filter under way, TIx as the pin
    std::uint32_t ccr_active(int c) const;  // the compare value in use
    void consider_feed();
    void leave_feed();
    std::uint32_t feed_value(std::int64_t count) const;
    bool feed_reached(const EncoderFeed::Span& span, std::uint32_t value) const;
    bool feed_wrapped(const EncoderFeed::Span& span) const;

    // Computed outputs (timer_output_feed.cpp).
    bool outputs_allowed() const;
    void recheck_outputs();
    void consider_outputs();
    void leave_outputs();
    void arm_boundary(Picos at);
    void arm_compare(int c, Picos at);
    bool output_driven(int c) const;
    void hold_compares();
    // A replay's steps without the general case's checks, while the counter runs up edge-aligned
    // from 0 to ARR and nothing but the channels' levels and flags follows from a step.
    bool plan_lean_steps();
    void lean_boundary();
    void lean_compare(int c);
    void lean_step(int c, std::uint32_t value);
    void lean_set_ref(int c, bool level);
    bool lean_compare_write(int c, std::uint32_t value);

    // Channels.
    void drive_pin(int c);
    void compare_step(int c, std::uint32_t value, bool step_down, bool down_after);
    bool pwm_level(int c, std::uint32_t value, bool down) const;
    void refresh_ref(int c);
    void set_ref(int c, bool level);
    void apply_output(int c);
    bool input_used(int ti) const;
    void refresh_inputs();
    void on_pin(int ti, bool level);
    void pin_changed(Channel& ch, bool level);
    void filter_pin(Channel& ch, bool level);
    void cancel_filter(Channel& ch);
    void refresh_pin_paths();
    Picos input_reaction(int ti) const;
    static void filter_ended(Channel& ch);
    void set_filtered(int ti, bool level);
    void capture_edge(int c);
    void capture(int c);

    // The lines as flag AND enable (IrqLine tells the NVIC only of a change). Inline in every
    // caller: a capture and a capture register's read each end here.
    [[gnu::always_inline]] void update_irq() {
        const std::uint32_t pending = sr_ & dier_;
        if (advanced_) {
            irq_.set((pending & (tim::kUif | tim::kComif | tim::kTif | tim::kBif)) != 0);
            irq_cc_.set((pending & tim::kCcIfAll) != 0);
        } else {
            irq_.set((pending & (tim::kUif | tim::kCcIfAll | tim::kTif)) != 0);
        }
    }
    void fire_trgo() {
        if (trgo_) trgo_();
    }

    std::string name_;
    unsigned counter_bits_;
    bool advanced_;
    ClockGate gate_;
    std::uint32_t max_;  // the counter's full range
    Scheduler& sched_;
    const ClockTree& clocks_;
    Diagnostics& diag_;

    // Register values (preload registers where the chip buffers them).
    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0;
    std::uint64_t over_captures_ = 0;
    std::array<std::uint32_t, 2> ccmr_{};
    std::uint32_t psc_ = 0, arr_ = 0, rcr_ = 0, bdtr_ = 0;
    std::array<std::uint32_t, 4> ccr_{};
    // Registers kept as storage only live in regs_.

    // Shadow registers: what the counter and comparators use.
    std::uint32_t psc_active_ = 0, arr_active_ = 0, rep_counter_ = 0;

    // Kernel clock.
    bool gate_on_ = false;
    Picos kernel_ps_ = 0;  // 0 while the clock is off

    // The counter: while counting with time, run_; otherwise cnt_ and down_.
    bool counting_ = false;
    CounterRun run_;
    std::uint32_t cnt_ = 0;
    bool down_ = false;
    std::uint32_t psc_phase_ = 0;      // prescaler counter while halted, in kernel clocks
    std::uint32_t enc_psc_count_ = 0;  // encoder edges counted by the prescaler

    // While lazy_, CNT is feed_base_cnt_ plus the feed's count since feed_base_count_ (minus,
    // with one input inverted), and the encoder's edges are not events.
    EncoderFeed* feed_ = nullptr;
    bool lazy_ = false;
    std::uint32_t feed_base_cnt_ = 0;
    std::int64_t feed_base_count_ = 0;
    bool feed_reversed_ = false;

    // While outputs_computed_, the boundary and compare steps are not events: their times wait
    // here and outputs_to_now runs them in order, at replay_time_.
    OutputFeed* out_feed_ = nullptr;
    bool outputs_computed_ = false;
    bool replaying_ = false;
    Picos replay_time_ = 0;
    Picos boundary_at_ = kNever;
    std::array<Picos, 4> compare_at_{kNever, kNever, kNever, kNever};
    std::array<bool, 4> fed_level_{};    // the level last handed to the feed
    std::array<bool, 4> fed_channel_{};  // the feed takes the channel (the routing is fixed)
    // Whether a replay's steps may be lean, and their view of the configuration, which no step
    // changes (plan_lean_steps).
    bool lean_ = false;
    std::optional<std::array<std::uint32_t, 8>> lean_key_;  // the registers lean_ comes from
    std::array<std::uint8_t, 4> lean_ocm_{};
    unsigned lean_outputs_ = 0;  // channels in output mode, a bit each
    unsigned lean_preload_ = 0;  // of them, those with OCxPE
    unsigned lean_driven_ = 0;   // channels whose pin is driven (output_driven)

    // The configuration the channels' input settings were worked out for (refresh_inputs).
    struct InputKey {
        std::uint32_t ccmr1 = 0, ccmr2 = 0, smcr = 0, ckd = 0, ccer = 0;
        Picos kernel_ps = 0;
        bool operator==(const InputKey&) const = default;
    };
    InputKey inputs_key_{~0u, ~0u, ~0u, ~0u, ~0u, 0};

    std::string boundary_name_;
    Event boundary_;
    std::array<std::unique_ptr<Channel>, 4> ch_;

    IrqLine irq_;
    IrqLine irq_cc_;
    std::function<void()> trgo_;
};

}  // namespace sim
