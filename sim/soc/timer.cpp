#include "soc/timer.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace sim {

using namespace tim;

namespace {

// Input filter ICxF: samples needed, and the sampling clock as a divider of fDTS (0: fCK_INT).
struct FilterSetting {
    std::uint8_t samples;
    std::uint8_t dts_divider;
};
constexpr std::array<FilterSetting, 16> kFilters{{
    {0, 0},
    {2, 0},
    {4, 0},
    {8, 0},
    {6, 2},
    {8, 2},
    {6, 4},
    {8, 4},
    {6, 8},
    {8, 8},
    {5, 16},
    {6, 16},
    {8, 16},
    {5, 32},
    {6, 32},
    {8, 32},
}};

const char* const kSlaveModes[16] = {
    "disabled",
    "encoder mode 1",
    "encoder mode 2",
    "encoder mode 3",
    "reset mode",
    "gated mode",
    "trigger mode",
    "external clock mode 1",
    "combined reset + trigger mode",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
};

}  // namespace

// One capture/compare channel: its pin, its compare event (the step that reaches CCRx within
// the current run), and the input filter of its TI input.
struct Timer::Channel {
    Channel(Timer& t, int index)
        : timer(&t),
          index(index),
          pin_name(t.name_ + "_CH" + std::to_string(index + 1)),
          compare_name(pin_name + " compare"),
          filter_name(pin_name + " filter"),
          pin(pin_name),
          compare(compare_name, [&t, index] { t.on_compare(index); }),
          filter(filter_name, [this] { Timer::filter_ended(*this); }) {}

    Timer* timer;
    int index;
    std::string pin_name;
    std::string compare_name;
    std::string filter_name;
    PinFunction pin;
    Event compare;
    Event filter;
    std::uint32_t ccr = 0;      // the compare value in use (shadow), or the last capture
    bool ref = false;           // OCxREF
    bool ti = false;            // TIx after the filter
    std::uint8_t ic_count = 0;  // edges counted by the capture prescaler
    // What the input stage does with a pin change, from the configuration (refresh_inputs):
    // whether anything takes TIx, the filter's delay, whether the encoder counts TIx, and the
    // channels that capture a rising or a falling TIx, in the order they take it (-1 ends).
    bool ti_used = false;
    Picos filter_ps = 0;
    bool feeds_encoder = false;
    std::array<std::int8_t, 2> rise_takers{-1, -1};
    std::array<std::int8_t, 2> fall_takers{-1, -1};
    std::uint8_t ic_every = 1;  // edges per capture (ICxPSC)
    // By the new level (0 falling, 1 rising): the one channel that captures that edge of TIx at
    // once (no capture prescaler, TIx not counted by the encoder), else -1.
    std::array<std::int8_t, 2> sole_taker{-1, -1};
    // What a pin change does, from the clock, the feed and the input settings
    // (refresh_pin_paths): nothing (the input stage unclocked), the level kept (the encoder
    // feed counts the input), followed (nothing takes it), taken at once (no filter), or the
    // filter started or stopped.
    enum class PinPath : std::uint8_t { Off, Feed, Follow, Direct, Filter };
    PinPath pin_path = PinPath::Off;
};

bool Timer::input_settled(int ti) const {
    const Channel& ch = *ch_[ti];
    return ch.pin.routed() && !ch.filter.pending() && ch.ti == ch.pin.pin_level();
}

std::uint32_t Timer::ccr_active(int c) const {
    return ch_[c]->ccr;
}

Timer::Timer(const Config& config, Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diag)
    : MappedDevice(RegisterMap(std::string(config.name), config.base, kBlockSize,
                               layouts(config.counter_bits, config.advanced), diag)),
      name_(config.name),
      counter_bits_(config.counter_bits >= 32 ? 32 : 16),
      advanced_(config.advanced),
      gate_(config.gate),
      max_(counter_bits_ == 32 ? 0xFFFFFFFFu : 0xFFFFu),
      sched_(scheduler),
      clocks_(clocks),
      diag_(diag),
      boundary_name_(name_ + " update"),
      boundary_(boundary_name_, [this] { on_boundary(); }) {
    for (int c = 0; c < 4; ++c) {
        ch_[c] = std::make_unique<Channel>(*this, c);
        ch_[c]->pin.on_pin_change(
            [](void* ch, bool level) {
                auto& channel = *static_cast<Channel*>(ch);
                channel.timer->pin_changed(channel, level);
            },
            ch_[c].get());
        ch_[c]->pin.set_reaction(
            [](const void* ch) {
                const auto& channel = *static_cast<const Channel*>(ch);
                return channel.timer->input_reaction(channel.index);
            },
            ch_[c].get());
    }
    for (int c = 0; c < 4; ++c) {
        ch_[c]->pin.on_route_change([this, c] {
            if (c < 2) leave_feed();
            leave_outputs();
        });
    }
    arr_ = arr_active_ = max_;
    // The lines carry the chip's IRQ numbers of the instance, ready for IrqLine::connect.
    switch (gate_) {
        case ClockGate::Tim1:
            irq_ = IrqLine(nullptr, 13);
            irq_cc_ = IrqLine(nullptr, 14);
            break;
        case ClockGate::Tim2: irq_ = IrqLine(nullptr, 15); break;
        case ClockGate::Tim3: irq_ = IrqLine(nullptr, 16); break;
        default: break;
    }
    gate_on_ = clocks_.enabled(gate_);
    const std::uint64_t hz = clocks_.hz(ClockId::TimPclk);
    kernel_ps_ = gate_on_ && hz != 0 ? period_ps(hz) : 0;
    refresh_inputs();
    clocks_.on_change([this] { on_clock_change(); });
}

Timer::~Timer() {
    // A timer rebuilt by a system reset hands the encoder back its edges, and the outputs'
    // model its pads.
    if (lazy_) feed_->end_lazy();
    if (outputs_computed_) out_feed_->end_computed();
}

PinFunction& Timer::channel(int n) {
    return ch_[static_cast<std::size_t>(std::clamp(n, 1, 4) - 1)]->pin;
}

// ---------------------------------------------------------------------------------------------
// Configuration views

CountMode Timer::mode() const {
    if ((cr1_ & kCms) != 0) return CountMode::Centre;
    return (cr1_ & kDir) != 0 ? CountMode::Down : CountMode::Up;
}

unsigned Timer::ocm(int c) const {
    const unsigned low = (ccmr_byte(c) >> kOcmPos) & 7u;
    const unsigned high = (ccmr_[c / 2] >> (16 + (c % 2) * 8)) & 1u;
    return low | (high << 3);
}

Picos Timer::filter_delay(int ti) const {
    const FilterSetting f = kFilters[(ccmr_byte(ti) >> kIcfPos) & 0xFu];
    if (f.samples == 0) return 0;
    Picos sample = kernel_ps_;
    if (f.dts_divider != 0) {
        const unsigned ckd = (cr1_ & kCkd) >> kCkdPos;
        sample *= (ckd == 0 ? 1u : ckd == 1 ? 2u : 4u) * f.dts_divider;
    }
    return sample * f.samples;
}

// ---------------------------------------------------------------------------------------------
// Bus access

inline std::uint32_t Timer::read_ccr(int c) {
    // Reading a captured value acknowledges the capture (the flag asked first: it is the
    // cheaper test).
    if ((sr_ & (kCc1if << c)) != 0 && !output(c)) {
        return static_cast<std::uint32_t>(acknowledge_capture(c));
    }
    return ccr_[c];
}

std::uint64_t Timer::acknowledge_capture(int c) {
    // Of the lines update_irq sets, only the one CCxIF drives can change: TIM1's
    // capture/compare line, or the one line of the others.
    const std::uint32_t value = ccr_[c];
    sr_ &= ~(kCc1if << c);
    const std::uint32_t pending = sr_ & dier_;
    if (advanced_) {
        irq_cc_.set((pending & kCcIfAll) != 0);
    } else {
        irq_.set((pending & (kUif | kCcIfAll | kTif)) != 0);
    }
    return value;
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size) {
    // A capture handler's word reads of SR and CCRx, while neither the encoder feed nor computed
    // outputs are involved: what read_any does for them, without its detours.
    if (size == 4 && gate_on_ && !lazy_ && !outputs_computed_ && feed_ == nullptr) {
        if (offset == kSr) {
            catch_up();
            return sr_;
        }
        if (offset - kCcr1 <= kCcr4 - kCcr1 && (offset & 3u) == 0) {
            catch_up();
            return read_ccr(static_cast<int>((offset - kCcr1) / 4));
        }
    }
    return read_any(offset, size);
}

std::uint64_t Timer::read_directly(Device& device, std::uint32_t offset) {
    // SR and CCRx as read() makes them, while neither the encoder feed (which counting from it
    // needs) nor computed outputs are involved. Nothing is due by now, so no boundary step
    // waits for catch_up; acknowledging a capture can only lower the line.
    Timer& t = static_cast<Timer&>(device);
    if (t.gate_on_ && t.feed_ == nullptr && !t.outputs_computed_) {
        if (offset == kSr) return t.sr_;
        if (offset - kCcr1 <= kCcr4 - kCcr1) {
            return t.read_ccr(static_cast<int>((offset - kCcr1) / 4));
        }
    }
    return t.read_word_in_full(offset);
}

std::uint64_t Timer::read_word_in_full(std::uint32_t offset) {
    return read_any(offset, 4) | kFullRead;
}

std::uint32_t Timer::read_any(std::uint32_t offset, unsigned size) {
    if (!gate_on_) return 0;
    const std::uint32_t word = offset & ~3u;
    if (regs_.index_of(word) == RegisterMap::kNone) {
        regs_.report_hole(word, false);
        return 0;
    }
    // Counting from the encoder feed covers CNT; anything else sees the per-edge state.
    if (lazy_ && word != kCnt) leave_feed();
    outputs_to_now();
    const std::uint32_t v = read_lanes(read_register(word), offset, size);
    if (feed_ != nullptr && !lazy_) consider_feed();
    return v;
}

std::uint32_t Timer::read_register(std::uint32_t word) {
    catch_up();
    switch (word) {
        case kCr1: {
            std::uint32_t v = cr1_;
            // DIR shows the counting direction where the hardware sets it.
            if (mode() == CountMode::Centre || encoder()) {
                v = (v & ~kDir) | (counting_down() ? kDir : 0);
            }
            return v;
        }
        case kCr2: return cr2_;
        case kSmcr: return smcr_;
        case kDier: return dier_;
        case kSr: return sr_;
        case kEgr: return 0;
        case kCcmr1: return ccmr_[0];
        case kCcmr2: return ccmr_[1];
        case kCcer: return ccer_;
        case kCnt: {
            std::uint32_t v = counter();
            if ((cr1_ & kUifremap) != 0) v = (v & 0x7FFFFFFFu) | ((sr_ & kUif) << 31);
            return v;
        }
        case kPsc: return psc_;
        case kArr: return arr_;
        case kRcr: return rcr_;
        case kBdtr: return bdtr_;
        case kDmar:
            report(word, 0, "DMAR: DMA burst access not modelled");
            return regs_.value(regs_.index_of(word));
        default: break;
    }
    if (word >= kCcr1 && word <= kCcr4) return read_ccr(static_cast<int>((word - kCcr1) / 4));
    return regs_.value(regs_.index_of(word));
}

void Timer::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!gate_on_) return;
    const std::uint32_t word = offset & ~3u;
    const int index = regs_.index_of(word);
    if (index == RegisterMap::kNone) {
        regs_.report_hole(word, true);
        return;
    }
    const RegisterLayout& info = regs_.layout(index);
    // A sub-word write changes only its lanes; the other lanes keep the register's value
    // (for SR, whose bits are cleared by writing 0, that leaves them alone).
    std::uint32_t current = 0;
    switch (word) {
        case kEgr: current = 0; break;
        case kCnt: current = counter(); break;
        case kCcmr1: current = ccmr_[0]; break;
        case kCcmr2: current = ccmr_[1]; break;
        case kCr1: current = cr1_; break;
        case kCr2: current = cr2_; break;
        case kSmcr: current = smcr_; break;
        case kDier: current = dier_; break;
        case kSr: current = sr_; break;
        case kCcer: current = ccer_; break;
        case kPsc: current = psc_; break;
        case kArr: current = arr_; break;
        case kRcr: current = rcr_; break;
        case kBdtr: current = bdtr_; break;
        default:
            current =
                word >= kCcr1 && word <= kCcr4 ? ccr_[(word - kCcr1) / 4] : regs_.value(index);
            break;
    }
    const std::uint32_t merged = merge_lanes(current, offset, value, size);
    if ((merged & ~info.fields) != 0) {
        report(word, merged & ~info.fields, "reserved bits written");
    }
    if (lazy_) leave_feed();
    outputs_to_now();
    write_register(index, merged & info.fields);
    if (feed_ != nullptr) consider_feed();
    // Computed and counting, the outputs were found allowed at the last write or clock change,
    // and a compare value is none of what that or the lean plan reads: a CCRx write would find
    // the same.
    if (out_feed_ != nullptr &&
        !(outputs_computed_ && counting_ && word >= kCcr1 && word <= kCcr4)) {
        recheck_outputs();
    }
}

void Timer::report(std::uint32_t offset, std::uint32_t bits, const char* what) {
    const int index = regs_.index_of(offset);
    if (index != RegisterMap::kNone) regs_.report_bits(index, bits, what);
}

void Timer::write_register(int index, std::uint32_t v) {
    const RegisterLayout& info = regs_.layout(index);
    v &= info.writable;
    switch (info.offset) {
        case kCr1: write_cr1(v); return;
        case kCr2:
            if ((v & kTi1s) != 0)
                report(kCr2, kTi1s, "TI1S (XOR of the channel inputs) not modelled");
            if ((v & (kCcpc | kCcus)) != 0) {
                report(kCr2, v & (kCcpc | kCcus), "commutation preload not modelled");
            }
            if ((v & kMms2) != 0) report(kCr2, v & kMms2, "TRGO2 (MMS2) not modelled");
            sync();
            cr2_ = v;
            settle();  // idle levels
            return;
        case kSmcr: {
            const unsigned s = (v & kSmsLow) | ((v & kSmsHigh) >> 13);
            if (s >= 4) {
                char what[80];
                std::snprintf(what, sizeof what, "slave mode SMS=%u (%s) not modelled", s,
                              kSlaveModes[s]);
                report(kSmcr, v & (kSmsLow | kSmsHigh), what);
            }
            if ((v & kEce) != 0) report(kSmcr, kEce, "external clock mode 2 (ECE) not modelled");
            if ((v & kMsm) != 0) report(kSmcr, kMsm, "master/slave delay (MSM) not modelled");
            sync();
            const bool was_encoder = encoder();
            smcr_ = v;
            if (encoder() != was_encoder) enc_psc_count_ = 0;
            settle();
            return;
        }
        case kDier:
            if ((v & kDmaEnables) != 0) report(kDier, v & kDmaEnables, "DMA requests not modelled");
            dier_ = v;
            update_irq();
            return;
        case kSr:
            catch_up();
            sr_ &= v;  // writing 0 clears a flag, writing 1 leaves it
            update_irq();
            return;
        case kEgr: write_egr(v); return;
        case kCcmr1: write_ccmr(0, v); return;
        case kCcmr2: write_ccmr(1, v); return;
        case kCcer: write_ccer(v); return;
        case kCnt:
            sync();
            if (counting_) {
                run_.start = v;
            } else {
                cnt_ = v;
            }
            settle();
            return;
        case kPsc: psc_ = v; return;  // takes effect at the next update event
        case kArr:
            arr_ = v;
            if ((cr1_ & kArpe) == 0) {
                sync();
                arr_active_ = arr_;
                settle();
            }
            return;
        case kRcr: rcr_ = v; return;  // loaded into the repetition counter at the next update
        case kBdtr:
            if ((v & kLock) != 0) report(kBdtr, v & kLock, "LOCK write protection not modelled");
            if ((v & (kBke | kBk2e)) != 0) {
                report(kBdtr, v & (kBke | kBk2e), "break inputs not modelled");
            }
            sync();
            bdtr_ = v;
            settle();
            return;
        case kCcmr3:
            if ((v & 0x01017070u) != 0) {  // OC5M, OC6M
                report(kCcmr3, v & 0x01017070u, "channels 5 and 6 not modelled");
            }
            break;
        case kCcr5:
            if ((v & 0xE0000000u) != 0)
                report(kCcr5, v & 0xE0000000u, "group channel 5 not modelled");
            break;
        case kTisel:
            if (v != 0) report(kTisel, v, "input selection other than the pins not modelled");
            break;
        case kDmar: report(kDmar, 0, "DMAR: DMA burst access not modelled"); break;
        default:
            if (info.offset >= kCcr1 && info.offset <= kCcr4) {
                write_ccr(static_cast<int>((info.offset - kCcr1) / 4), v);
                return;
            }
            break;
    }
    regs_.value(index) = v;
}

void Timer::write_cr1(std::uint32_t v) {
    sync();
    const std::uint32_t old = cr1_;
    if ((v & kCkd) == kCkd) report(kCr1, kCkd, "CKD = 11 is reserved");
    if (((old ^ v) & kCms) != 0 && (old & kCen) != 0) {
        diag_.warning(name_,
                      "CR1.CMS changed while the counter is enabled, which the chip does not "
                      "allow; the counter goes on in the new mode from its current value and "
                      "direction");
    }
    // DIR is read-only in centre-aligned and encoder modes: there the counter keeps (and
    // shows) its own direction.
    if ((old & kCms) != 0 || (v & kCms) != 0 || encoder()) v = (v & ~kDir) | (old & kDir);
    cr1_ = v;
    if ((v & kArpe) == 0) arr_active_ = arr_;  // without preload the register acts at once
    if (!counting_ && mode() != CountMode::Centre) down_ = mode() == CountMode::Down;
    if ((v & kCen) != 0 && (old & kCen) == 0 && mms() == 1) fire_trgo();
    settle();
}

void Timer::write_ccmr(int index, std::uint32_t v) {
    sync();
    const std::uint32_t old = ccmr_[index];
    for (int k = 0; k < 2; ++k) {
        const int c = 2 * index + k;
        const std::uint32_t ccs_mask = 3u << (8 * k);
        // CCxS can be written only while the channel is off.
        if (cce(c)) v = (v & ~ccs_mask) | (old & ccs_mask);
    }
    ccmr_[index] = v;
    for (int k = 0; k < 2; ++k) {
        const int c = 2 * index + k;
        Channel& ch = *ch_[c];
        const std::uint32_t byte = ccmr_byte(c);
        const std::uint32_t old_byte = (old >> (8 * k)) & 0xFFu;
        if (output(c)) {
            if ((byte & (1u << kOcfePos)) != 0) {
                report(index == 0 ? kCcmr1 : kCcmr2, (1u << kOcfePos) << (8 * k),
                       "output compare fast enable not modelled");
            }
            if ((byte & (1u << kOccePos)) != 0) {
                report(index == 0 ? kCcmr1 : kCcmr2, (1u << kOccePos) << (8 * k),
                       "OCxREF clear not modelled");
            }
            if (ocm(c) >= 8) {
                report(index == 0 ? kCcmr1 : kCcmr2, 1u << (16 + 8 * k),
                       "output compare modes 1000-1111 not modelled");
            }
            if (!ocpe(c)) ch.ccr = ccr_[c];
        } else {
            if (ccs(c) == 3) {
                report(index == 0 ? kCcmr1 : kCcmr2, 3u << (8 * k),
                       "capture from TRC not modelled");
            }
            if (((old_byte ^ byte) & (3u << kIcpscPos)) != 0) ch.ic_count = 0;
        }
        if (((old_byte ^ byte) & 3u) != 0) ch.ic_count = 0;
    }
    settle();
}

void Timer::write_ccer(std::uint32_t v) {
    sync();
    if (advanced_) {
        if ((v & kCcneAll) != 0) report(kCcer, v & kCcneAll, "complementary outputs not modelled");
        if ((v & kCc56) != 0) report(kCcer, v & kCc56, "channels 5 and 6 not modelled");
    }
    ccer_ = v;
    for (int c = 0; c < 4; ++c) {
        if (!cce(c)) ch_[c]->ic_count = 0;  // the capture prescaler restarts while CCxE = 0
        if (!output(c) && ccnp(c) && !ccp(c)) {
            report(kCcer, 1u << (4 * c + kCcnpPos), "input polarity CCxNP:CCxP = 10 is reserved");
        }
    }
    settle();
}

void Timer::write_ccr(int c, std::uint32_t v) {
    // A channel in input mode holds captures: software cannot write them.
    if (!output(c)) return;
    ccr_[c] = v;
    if (ocpe(c)) return;  // buffered until the next update event
    sync();
    ch_[c]->ccr = v;
    if (lean_compare_write(c, v)) return;
    settle();
}

void Timer::write_egr(std::uint32_t v) {
    if ((v & kUg) != 0) generate_update();
    for (int c = 0; c < 4; ++c) {
        if ((v & (kCc1g << c)) == 0) continue;
        if (output(c)) {
            sr_ |= kCc1if << c;
            if (c == 0 && mms() == 3) fire_trgo();
        } else {
            capture(c);
        }
    }
    if ((v & kTg) != 0) sr_ |= kTif;
    if (advanced_) {
        if ((v & kComg) != 0) {
            report(kEgr, kComg, "commutation event: only COMIF is modelled");
            sr_ |= kComif;
        }
        if ((v & (kBg | kB2g)) != 0) {
            // A break event turns the outputs off at once.
            sync();
            sr_ |= ((v & kBg) != 0 ? kBif : 0) | ((v & kB2g) != 0 ? kB2if : 0);
            bdtr_ &= ~kMoe;
            settle();
        }
    }
    update_irq();
}

// ---------------------------------------------------------------------------------------------
// Counting

bool Timer::wants_time_counting() const {
    return cen() && gate_on_ && kernel_ps_ != 0 && arr_active_ != 0 && !encoder();
}

std::uint32_t Timer::counter() const {
    if (lazy_) return feed_value(feed_->span_now().count);
    return counting_ ? run_.value_at(sched_.now()) : cnt_;
}

void Timer::run_due_boundary() {
    sched_.cancel(boundary_);
    on_boundary();
}

// Brings the run to now, before a change of what drives it.
void Timer::sync() {
    catch_up();
    if (counting_) run_.advance_to(sched_.now());
}

// After a change of the configuration: start or stop counting, re-plan the run from now, and
// bring every output level and the interrupt lines up to date.
void Timer::settle() {
    refresh_inputs();  // before anything below can drive a pad that comes back to an input
    const bool want = wants_time_counting();
    if (want && !counting_) {
        start_counting();
    } else if (!want && counting_) {
        stop_counting();
    } else if (counting_) {
        begin_run(run_.start, run_.down, run_.first_step);
    }
    for (int c = 0; c < 4; ++c) {
        refresh_ref(c);
        apply_output(c);
    }
    update_irq();
}

void Timer::start_counting() {
    counting_ = true;
    // The prescaler counts kernel clocks from the next one on; the counter steps when it wraps.
    const std::uint32_t phase = std::min(psc_phase_, psc_active_);
    const Picos first = sched_.now() + Picos{psc_active_ + 1u - phase} * kernel_ps_;
    begin_run(cnt_, down_, first);
}

void Timer::stop_counting() {
    sync();
    cnt_ = run_.start;
    down_ = run_.down;
    const Picos left = run_.first_step - sched_.now();
    const Picos elapsed = run_.step > left ? run_.step - left : 0;
    psc_phase_ = static_cast<std::uint32_t>(std::min<Picos>(elapsed / kernel_ps_, psc_active_));
    counting_ = false;
    arm_boundary(kNever);
    for (int c = 0; c < 4; ++c) arm_compare(c, kNever);
}

void Timer::begin_run(std::uint32_t value, bool down, Picos first_step) {
    const Picos step = Picos{psc_active_ + 1u} * kernel_ps_;
    run_ = CounterRun::plan(value, down, mode(), arr_active_, max_, first_step, step);
    arm_boundary(run_.end_time());
    for (int c = 0; c < 4; ++c) plan_compare(c);
}

void Timer::plan_compare(int c) {
    Channel& ch = *ch_[c];
    arm_compare(c, counting_ && output(c) ? run_.time_of(ch.ccr) : kNever);
}

void Timer::arm_boundary(Picos at) {
    if (outputs_computed_) {
        boundary_at_ = at;
    } else if (at == kNever) {
        sched_.cancel(boundary_);
    } else {
        sched_.schedule(boundary_, at);
    }
}

void Timer::arm_compare(int c, Picos at) {
    Channel& ch = *ch_[c];
    if (outputs_computed_) {
        compare_at_[c] = at;
    } else if (at == kNever) {
        sched_.cancel(ch.compare);
    } else {
        sched_.schedule(ch.compare, at);
    }
}

bool Timer::repetition_done() {
    if (advanced_ && rep_counter_ > 0) {
        --rep_counter_;
        return false;
    }
    return true;
}

// The update event: preloaded values move to their shadows.
void Timer::update_event(bool from_counter) {
    psc_active_ = psc_;
    if ((cr1_ & kArpe) != 0) arr_active_ = arr_;
    for (int c = 0; c < 4; ++c) {
        if (output(c) && ocpe(c)) ch_[c]->ccr = ccr_[c];
    }
    rep_counter_ = rcr_;
    if (from_counter || (cr1_ & kUrs) == 0) sr_ |= kUif;
    if (advanced_ && (bdtr_ & kAoe) != 0) bdtr_ |= kMoe;
    if (mms() == 2) fire_trgo();
}

void Timer::on_boundary() {
    const Picos t = run_.end_time();  // now, or just before when caught up
    const bool step_down = run_.down;
    const RunEnd end = run_.end;
    const bool down = run_.end_down;
    std::uint32_t value = run_.end_value;
    // The counter holds `value` until its next step: park the run there while the update and
    // the compare logic run, so that anything they call sees the new count.
    auto park = [&](std::uint32_t v) {
        const Picos step = Picos{psc_active_ + 1u} * kernel_ps_;
        run_ = CounterRun{v, down, t + step, step, 1, v, down, end};
    };
    park(value);
    const bool uev = end != RunEnd::Wrap && repetition_done() && (cr1_ & kUdis) == 0;
    if (uev) {
        update_event(true);
        // Counting down, the counter reloads with the auto-reload value this update brought.
        if (end == RunEnd::Underflow && mode() == CountMode::Down) value = arr_active_;
        park(value);  // and steps at the prescaler this update brought
    }
    for (int c = 0; c < 4; ++c) {
        if (output(c)) compare_step(c, value, step_down, down);
    }
    if (uev && (cr1_ & kOpm) != 0) cr1_ &= ~kCen;  // one-pulse mode stops at the update

    if (wants_time_counting()) {
        begin_run(value, down, run_.first_step);
    } else {
        counting_ = false;
        cnt_ = value;
        down_ = down;
        psc_phase_ = 0;
        for (int c = 0; c < 4; ++c) arm_compare(c, kNever);
    }
    if (uev && advanced_) {
        for (int c = 0; c < 4; ++c) apply_output(c);  // MOE may have been set automatically
    }
    update_irq();
}

void Timer::on_compare(int c) {
    const std::uint32_t v = ch_[c]->ccr;
    compare_step(c, v, run_.down, run_.down);
    update_irq();
}

void Timer::generate_update() {
    sync();
    if ((cr1_ & kUdis) == 0) update_event(false);
    const bool down = mode() == CountMode::Down;
    const std::uint32_t value = down ? arr_active_ : 0;
    psc_phase_ = 0;
    enc_psc_count_ = 0;
    if (mms() == 0) fire_trgo();
    if (counting_) {
        if (wants_time_counting()) {
            begin_run(value, down, sched_.now() + Picos{psc_active_ + 1u} * kernel_ps_);
        } else {
            stop_counting();
            cnt_ = value;
            down_ = down;
            psc_phase_ = 0;
        }
    } else {
        cnt_ = value;
        down_ = down;
    }
    settle();
}

void Timer::encoder_edge(int ti) {
    const unsigned s = sms();
    if ((s == 1 && ti != 1) || (s == 2 && ti != 0)) return;
    // TI1FP1 and TI2FP2: the filtered inputs, inverted by CCxP.
    const bool fp1 = ch_[0]->ti != ccp(0);
    const bool fp2 = ch_[1]->ti != ccp(1);
    encoder_count(ti == 0 ? fp1 != fp2 : fp1 == fp2);
}

void Timer::encoder_count(bool up) {
    if (arr_active_ == 0) return;  // the counter is blocked while ARR is 0
    if (enc_psc_count_ < psc_active_) {
        ++enc_psc_count_;
        return;
    }
    enc_psc_count_ = 0;
    down_ = !up;
    std::uint32_t v = cnt_;
    bool wrapped = false;
    if (up) {
        wrapped = v == arr_active_;
        v = wrapped ? 0 : (v + 1) & max_;
    } else {
        wrapped = v == 0;
        v = wrapped ? arr_active_ : v - 1;
    }
    if (wrapped && repetition_done() && (cr1_ & kUdis) == 0) {
        update_event(true);
        if (!up) v = arr_active_;
    }
    cnt_ = v;
    for (int c = 0; c < 4; ++c) {
        if (output(c)) compare_step(c, v, !up, !up);
    }
    update_irq();
}

void Timer::on_clock_change() {
    const bool gate = clocks_.enabled(gate_);
    const std::uint64_t hz = clocks_.hz(ClockId::TimPclk);
    const Picos kernel = gate && hz != 0 ? period_ps(hz) : 0;
    if (gate == gate_on_ && kernel == kernel_ps_) return;
    leave_feed();
    leave_outputs();
    const bool was_off = !gate_on_ || kernel_ps_ == 0;
    sync();
    if (counting_) {
        if (kernel == 0) {
            stop_counting();
        } else if (kernel != kernel_ps_) {
            // The prescaler keeps the kernel clocks it still has to count before the next step;
            // they now come at the new rate.
            const Picos left = run_.first_step - sched_.now();
            const Picos clocks_left = (left + kernel_ps_ - 1) / kernel_ps_;
            run_.first_step = sched_.now() + clocks_left * kernel;
        }
    }
    gate_on_ = gate;
    kernel_ps_ = kernel;
    InputReactions::changed();
    if (kernel == 0) {
        for (auto& ch : ch_) sched_.cancel(ch->filter);  // the input stages stop with the clock
    }
    settle();
    if (was_off && kernel != 0) {
        // The input stages run again and see the pins as they are now.
        for (int ti = 0; ti < 4; ++ti) on_pin(ti, ch_[ti]->pin.pin_level());
    }
    if (feed_ != nullptr) consider_feed();
    if (out_feed_ != nullptr) consider_outputs();
}

// ---------------------------------------------------------------------------------------------
// Channels

bool Timer::pwm_level(int c, std::uint32_t value, bool down) const {
    const std::uint32_t ccr = ch_[c]->ccr;
    // Counting up the channel is active below CCRx; counting down, up to and including it.
    const bool active = down ? value <= ccr : value < ccr;
    return ocm(c) == kPwm1 ? active : !active;
}

// The counter has just stepped to `value`: compare match and the levels that follow from it.
void Timer::compare_step(int c, std::uint32_t value, bool step_down, bool down_after) {
    Channel& ch = *ch_[c];
    const unsigned m = ocm(c);
    if (value == ch.ccr) {
        // Centre-aligned modes 1 and 2 flag matches only counting down or up.
        const unsigned cms = (cr1_ & kCms) >> kCmsPos;
        if (cms == 0 || cms == 3 || (cms == 1) == step_down) {
            sr_ |= kCc1if << c;
            if (c == 0 && mms() == 3) fire_trgo();
        }
        if (m == kActiveOnMatch) set_ref(c, true);
        if (m == kInactiveOnMatch) set_ref(c, false);
        if (m == kToggle) set_ref(c, !ch.ref);
    }
    if (m == kPwm1 || m == kPwm2) set_ref(c, pwm_level(c, value, down_after));
}

// set_ref and apply_output with no trigger output and the drive of each channel held.
[[gnu::always_inline]] inline void Timer::lean_set_ref(int c, bool level) {
    Channel& ch = *ch_[c];
    if (ch.ref == level) return;
    ch.ref = level;
    if (!fed_channel_[c]) {
        drive_pin(c);
        return;
    }
    const bool out = ((lean_driven_ >> c) & 1u) != 0 && level != ccp(c);
    if (out == fed_level_[c]) return;
    fed_level_[c] = out;
    out_feed_->edge(c, out, replay_time_);
}

// compare_step counting up, edge-aligned, with no trigger output.
[[gnu::always_inline]] inline void Timer::lean_step(int c, std::uint32_t value) {
    Channel& ch = *ch_[c];
    const unsigned m = lean_ocm_[c];
    if (value == ch.ccr) {
        sr_ |= kCc1if << c;
        if (m == kActiveOnMatch) lean_set_ref(c, true);
        if (m == kInactiveOnMatch) lean_set_ref(c, false);
        if (m == kToggle) lean_set_ref(c, !ch.ref);
    }
    if (m == kPwm1 || m == kPwm2) lean_set_ref(c, (value < ch.ccr) == (m == kPwm1));
}

// The overflow ending an up-counting run (no repetition left, the next run not blocked by ARR
// 0): the update event, the compare steps at 0 and the next run from 0, as on_boundary has them.
// The main output is on, so the update's automatic output enable changes nothing and no pin's
// drive either.
void Timer::lean_boundary() {
    const Picos t = run_.end_time();
    psc_active_ = psc_;
    if ((cr1_ & kArpe) != 0) arr_active_ = arr_;
    for (unsigned each = lean_preload_; each != 0; each &= each - 1) {
        const int c = std::countr_zero(each);
        ch_[c]->ccr = ccr_[c];
    }
    rep_counter_ = rcr_;
    sr_ |= kUif;
    // What CounterRun::plan makes of 0 counting up: ARR + 1 steps to the overflow.
    const Picos step = Picos{psc_active_ + 1u} * kernel_ps_;
    CounterRun next;
    next.first_step = t + step;
    next.step = step;
    next.steps = std::uint64_t{arr_active_} + 1;
    run_ = next;
    for (unsigned each = lean_outputs_; each != 0; each &= each - 1) {
        lean_step(std::countr_zero(each), 0);
    }
    boundary_at_ = run_.end_time();
    // time_of for this run from 0: a compare value from 1 to ARR comes at its own step.
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t v = ch_[c]->ccr;
        const bool met = ((lean_outputs_ >> c) & 1u) != 0 && v != 0 && v <= arr_active_;
        compare_at_[c] = met ? run_.step_time(v) : kNever;
    }
}

// A compare step of the lean replay: the channel's counter value reached its compare value.
void Timer::lean_compare(int c) {
    lean_step(c, ch_[c]->ccr);
}

// OCxREF of the modes whose level follows from the state alone (PWM and forced levels).
void Timer::refresh_ref(int c) {
    if (!output(c)) return;
    switch (ocm(c)) {
        case kForceInactive: set_ref(c, false); break;
        case kForceActive: set_ref(c, true); break;
        case kPwm1:
        case kPwm2: set_ref(c, pwm_level(c, counter(), counting_down())); break;
        default: break;
    }
}

void Timer::set_ref(int c, bool level) {
    Channel& ch = *ch_[c];
    if (ch.ref == level) return;
    ch.ref = level;
    if (level && mms() == 4u + static_cast<unsigned>(c)) fire_trgo();  // MMS 1xx: OCxREF
    apply_output(c);
}

void Timer::apply_output(int c) {
    if (outputs_computed_ && fed_channel_[c]) {
        // The pad is the feed's: it takes the level (low when released: the bench's pull-down)
        // at the step's own time; the pin is driven when the pad is read.
        const bool level = output_driven(c) && ch_[c]->ref != ccp(c);
        if (level != fed_level_[c]) {
            fed_level_[c] = level;
            out_feed_->edge(c, level, replaying_ ? replay_time_ : sched_.now());
        }
        return;
    }
    drive_pin(c);
}

// The compare events become times to replay; each feed pad's level as it stands.
void Timer::hold_compares() {
    for (int c = 0; c < 4; ++c) {
        Channel& ch = *ch_[c];
        compare_at_[c] = ch.compare.pending() ? ch.compare.when() : kNever;
        sched_.cancel(ch.compare);
        fed_level_[c] = output_driven(c) && ch.ref != ccp(c);
        fed_channel_[c] = out_feed_->takes(c);
    }
}

// Whether channel c's pin is driven (rather than released): an enabled output with the main
// output on.
bool Timer::output_driven(int c) const {
    if (!output(c) || !cce(c)) return false;
    return !advanced_ || (bdtr_ & kMoe) != 0;
}

void Timer::drive_pin(int c) {
    Channel& ch = *ch_[c];
    if (!output(c) || !cce(c)) {
        ch.pin.release();
        return;
    }
    if (advanced_ && (bdtr_ & kMoe) == 0) {
        // Main output off: released, or held at its idle level (OISx) when OSSI is set.
        if ((bdtr_ & kOssi) != 0) {
            ch.pin.drive((cr2_ & (kOis1 << (2 * c))) != 0);
        } else {
            ch.pin.release();
        }
        return;
    }
    ch.pin.drive(ch.ref != ccp(c));
}

bool Timer::input_used(int ti) const {
    return ccs(ti) == 1 || ccs(ti ^ 1) == 2 || (ti < 2 && encoder());
}

// Every change of CCMRx, CCER, SMCR, CR1 or the kernel clock ends in settle(), which calls this
// first; settle() also follows every compare write, so the work is done only when what it reads
// moved.
void Timer::refresh_inputs() {
    const InputKey key{ccmr_[0], ccmr_[1], smcr_, cr1_ & kCkd, ccer_, kernel_ps_};
    if (key == inputs_key_) return;
    inputs_key_ = key;
    InputReactions::changed();
    for (int ti = 0; ti < 4; ++ti) {
        Channel& ch = *ch_[ti];
        ch.ti_used = input_used(ti);
        ch.filter_ps = filter_delay(ti);
        ch.feeds_encoder = ti < 2 && encoder();
        ch.ic_every = static_cast<std::uint8_t>(1u << ((ccmr_byte(ti) >> kIcpscPos) & 3u));
        ch.rise_takers = {-1, -1};
        ch.fall_takers = {-1, -1};
        // ICx takes TIx directly (CCxS = 01); the pair's other channel may take it (CCxS = 10).
        std::size_t rises = 0, falls = 0;
        for (const int c : {ti, ti ^ 1}) {
            if (ccs(c) != (c == ti ? 1u : 2u) || !cce(c)) continue;
            // CCxNP:CCxP = 00 rising, 01 falling, 11 both edges.
            const bool p = ccp(c);
            const bool both = p && ccnp(c);
            if (both || !p) ch.rise_takers[rises++] = static_cast<std::int8_t>(c);
            if (both || p) ch.fall_takers[falls++] = static_cast<std::int8_t>(c);
        }
    }
    for (int ti = 0; ti < 4; ++ti) {
        Channel& ch = *ch_[ti];
        for (const bool rising : {false, true}) {
            const auto& takers = rising ? ch.rise_takers : ch.fall_takers;
            const bool sole = !ch.feeds_encoder && takers[0] >= 0 && takers[1] < 0 &&
                              ch_[takers[0]]->ic_every == 1;
            ch.sole_taker[rising] = sole ? takers[0] : std::int8_t{-1};
        }
    }
    refresh_pin_paths();
}

// After the input settings, the kernel clock (the settings' key) or the encoder feed changed.
void Timer::refresh_pin_paths() {
    for (int ti = 0; ti < 4; ++ti) {
        Channel& ch = *ch_[ti];
        using enum Channel::PinPath;
        if (!gate_on_ || kernel_ps_ == 0) {
            ch.pin_path = Off;
        } else if (lazy_ && ti < 2) {
            ch.pin_path = Feed;
        } else if (!ch.ti_used) {
            ch.pin_path = Follow;
        } else {
            ch.pin_path = ch.filter_ps == 0 ? Direct : Filter;
        }
    }
}

// What on_pin does with a change, as soon as anyone could notice it: nothing while the input
// stage is stopped, the feed counts the input or nothing takes it; else at the filter's end.
Picos Timer::input_reaction(int ti) const {
    const Channel& ch = *ch_[ti];
    if (!gate_on_ || kernel_ps_ == 0 || (lazy_ && ti < 2) || !ch.ti_used) return kNever;
    return ch.filter_ps;
}

void Timer::on_pin(int ti, bool level) {
    pin_changed(*ch_[ti], level);
}

// Inline in the pin's listener, which a pad's edge reaches on every change.
// Most pin changes find no filter under way: no call then.
inline void Timer::cancel_filter(Channel& ch) {
    if (ch.filter.pending()) sched_.cancel(ch.filter);
}

// The common paths first: a capture input's filter, an output's own level coming back.
[[gnu::always_inline]] inline void Timer::pin_changed(Channel& ch, bool level) {
    using enum Channel::PinPath;
    const Channel::PinPath path = ch.pin_path;
    if (path == Filter) {
        filter_pin(ch, level);
    } else if (path == Follow) {
        // Nothing listens to this input (an output's own pad level comes back here): follow
        // the pin without filter events, so the level is right once something listens.
        cancel_filter(ch);
        ch.ti = level;
    } else if (path == Direct) {
        cancel_filter(ch);
        set_filtered(ch.index, level);
    } else if (path == Feed) {
        ch.ti = level;  // the feed counts these edges; the level is kept for when it stops
    }
    // Off: the input stage is clocked by the timer.
}

// The filter passes a level once it has seen it for its whole sample count; a pin that returns
// to the filtered level before that was a glitch.
[[gnu::always_inline]] inline void Timer::filter_pin(Channel& ch, bool level) {
    if (level == ch.ti) {
        cancel_filter(ch);
    } else if (!ch.filter.pending()) {
        sched_.schedule_here(ch.filter, sched_.now() + ch.filter_ps);
    }
}

inline void Timer::capture(int c) {
    catch_up();
    // counter(), with the run's value in place (the feed's out of line).
    const std::uint32_t v = lazy_ ? counter() : counting_ ? run_.value_at(sched_.now()) : cnt_;
    if ((sr_ & (kCc1if << c)) != 0) {
        sr_ |= kCc1of << c;  // the previous capture was not read
        ++over_captures_;
    }
    ccr_[c] = v;
    ch_[c]->ccr = v;
    sr_ |= kCc1if << c;
    if (c == 0 && mms() == 3) fire_trgo();
}

void Timer::set_filtered(int ti, bool level) {
    Channel& ch = *ch_[ti];
    if (ch.ti == level) return;
    ch.ti = level;
    if (ch.feeds_encoder && cen()) encoder_edge(ti);
    for (const std::int8_t c : level ? ch.rise_takers : ch.fall_takers) {
        if (c < 0) break;
        capture_edge(c);
    }
}

// Channel c takes an edge of its polarity; the capture prescaler counts it.
void Timer::capture_edge(int c) {
    Channel& ch = *ch_[c];
    if (++ch.ic_count < ch.ic_every) return;
    ch.ic_count = 0;
    capture(c);
    update_irq();
}

// The filter has seen the pin's new level for its whole sample count. An edge one channel
// captures at once (a capture handler's input) goes straight to the capture and the line.
void Timer::filter_ended(Channel& ch) {
    Timer& t = *ch.timer;
    const bool level = !ch.ti;
    const int c = ch.sole_taker[level];
    if (c < 0) {
        t.set_filtered(ch.index, level);
        return;
    }
    ch.ti = level;
    t.ch_[c]->ic_count = 0;
    t.capture(c);
    t.update_irq();
}

bool Timer::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t word = offset & ~3u;
    if (!gate_on_) return true;
    if (word == kCnt) return !counting_ && !lazy_;
    if (word == kDmar) return false;
    // Computed outputs: the flags and the direction change at steps that are not events.
    if (outputs_computed_ && (word == kSr || word == kCr1)) return false;
    if (word >= kCcr1 && word <= kCcr4) {
        const int c = static_cast<int>((word - kCcr1) / 4);
        return output(c) || (sr_ & (kCc1if << c)) == 0;  // else the read clears CCxIF
    }
    return true;
}

}  // namespace sim
