/*
 * Turns writes to a port's registers into per-pin state and moves levels both ways between
 * peripheral functions and pads. A write that changes a pin's mode, type, pull or alternate
 * function re-derives that pin, reroutes its signal and then applies the result to its pad; output
 * bits take a shorter path. In the other direction, a pad change reaches a peripheral only through
 * the first pin that selects its signal, while IDR is computed when read. Ports look their signals
 * up once, at construction, so the mux must be filled before them, and it must outlive them
 * because their destructor deselects pins from it.
 */
#include "soc/gpio.h"

#include <cstdio>
#include <string>

#include "soc/alternate_functions.h"

namespace sim {

// ---- PinSignal ----------------------------------------------------------------------------

void PinSignal::select(GpioPin* pin) {
    if (count_ == pins_.size()) return;  // more pins than any package could route
    InputReactions::changed();           // the input pin may be another
    fn_->route_changing();
    pins_[count_++] = pin;
    // Only the first pin feeds the input, so the function gets that pad's present level at once
    // instead of waiting for an edge. The pad pointer is valid here because reroute selects a
    // signal only for a pin that has a pad.
    if (count_ == 1) {
        fn_->deliver(pin->pad_->level());
    } else if (!warned_shared_) {
        warned_shared_ = true;
        std::string text = fn_->name() + " is selected on " + std::string(pins_[0]->name()) +
                           " and " + std::string(pin->name()) + ": its input is taken from " +
                           std::string(pins_[0]->name());
        diag_.warning("GPIO", text);
    }
}

void PinSignal::deselect(GpioPin* pin) {
    std::size_t k = 0;
    while (k < count_ && pins_[k] != pin) ++k;
    if (k == count_) return;
    InputReactions::changed();
    fn_->route_changing();
    // Closing the gap keeps the order of selection, which decides the input pin: with pins A, B,
    // C, removing A leaves B, C and the input is then taken from B.
    for (; k + 1 < count_; ++k) pins_[k] = pins_[k + 1];
    --count_;
    if (count_ == 0) {
        fn_->unroute();
    } else {
        fn_->deliver(pins_[0]->pad_->level());
    }
}

void PinSignal::drive_changed() {
    for (std::size_t k = 0; k < count_; ++k) pins_[k]->apply();
}

// ---- PinMux -------------------------------------------------------------------------------

PinMux::~PinMux() {
    // The listeners hold raw pointers to signals that are destroyed with the mux, so they are
    // cleared first. The functions must therefore still exist at this point.
    for (auto& s : signals_) s->function().on_drive_change({});
}

void PinMux::add(PinFunction& fn) {
    // Each signal has its own allocation, so the pointer captured below stays valid when the
    // vector grows.
    signals_.push_back(std::make_unique<PinSignal>(fn, diag_));
    PinSignal* signal = signals_.back().get();
    fn.on_drive_change([signal] { signal->drive_changed(); });
}

void PinMux::rebind(std::span<PinFunction* const> functions) {
    InputReactions::changed();
    // Functions are paired with signals by position, without comparing names, and the loop stops
    // at the shorter list. The PinSignal objects stay in place, so the pointers the ports resolved
    // at construction remain good.
    for (std::size_t k = 0; k < signals_.size() && k < functions.size(); ++k) {
        PinSignal* signal = signals_[k].get();
        signal->fn_ = functions[k];
        signal->fn_->on_drive_change([signal] { signal->drive_changed(); });
    }
}

PinSignal* PinMux::find(std::string_view name) const {
    if (name.empty()) return nullptr;
    for (const auto& s : signals_) {
        if (s->function().name() == name) return s.get();
    }
    return nullptr;
}

// ---- GpioPin ------------------------------------------------------------------------------

void GpioPin::reroute() {
    // A pin without a pad never holds a signal, which lets select and deselect use the pads of
    // listed pins unchecked. The result may also be null when the AF number has no signal in the
    // mux.
    PinSignal* want = (mode_ == PinMode::Alternate && pad_ != nullptr) ? af_signals_[af_] : nullptr;
    if (want == signal_) return;
    if (signal_ != nullptr) signal_->deselect(this);
    signal_ = want;
    if (signal_ != nullptr) signal_->select(this);
}

// Pushes the pin's whole state to its pad and can be repeated at will. An alternate-function pin
// whose peripheral is not driving is released just like an input, but keeps its pull.
void GpioPin::apply() {
    if (pad_ == nullptr) return;
    const Pull pull = mode_ == PinMode::Analog ? Pull::None : pull_;
    bool drives = false;
    bool level = false;
    if (mode_ == PinMode::Output) {
        drives = true;
        level = odr_;
    } else if (mode_ == PinMode::Alternate && signal_ != nullptr && signal_->fn_->driving()) {
        drives = true;
        level = signal_->fn_->drive_level();
    }
    // Drive before changing the pull, release after it: no passing glitch on the pad.
    if (drives) {
        pad_->chip_drive(level, open_drain_);
        pad_->chip_pull(pull);
    } else {
        pad_->chip_pull(pull);
        pad_->chip_release();
    }
}

// A pin keeps its listener on a pad it was connected to once; it hears only the pad it has.
void GpioPin::pad_changed(void* pin, const Pad& pad) {
    const auto& p = *static_cast<const GpioPin*>(pin);
    if (p.pad_ != &pad || p.signal_ == nullptr || p.signal_->input_pin() != &p) return;
    p.signal_->fn_->deliver(pad.level());
}

// The tests mirror pad_changed: a change that would not be delivered can't be noticed, hence
// kNever. Code that alters the pin's pad or signal has to move the InputReactions count, or a pad
// would keep an outdated answer.
Picos GpioPin::reaction(const void* pin, const Pad& pad) {
    const auto& p = *static_cast<const GpioPin*>(pin);
    if (p.pad_ != &pad || p.signal_ == nullptr || p.signal_->input_pin() != &p) return kNever;
    return p.signal_->fn_->reaction();
}

bool GpioPin::listens_to(const Pad* pad) const {
    for (const Pad* p : listening_) {
        if (p == pad) return true;
    }
    return false;
}

// ---- GpioPort -----------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kAll = 0xFFFFFFFF;
constexpr std::uint32_t kPins = 0x0000FFFF;

// Output speed is storage (the model has no edge rates); the lock mechanism is not modelled.
RegisterLayout port_register(int reg, const GpioPort::Config& c) {
    // The case numbers must follow the order of GpioPort::Reg, since the enum values are used as
    // indexes into the register map built from this table.
    switch (reg) {
        case 0: return {"MODER", 0x00, c.moder_reset, kAll, kAll, kAll};
        case 1: return {"OTYPER", 0x04, 0, kPins, kPins, kPins};
        case 2: return {"OSPEEDR", 0x08, c.ospeedr_reset, kAll, kAll, kAll};
        case 3: return {"PUPDR", 0x0C, c.pupdr_reset, kAll, kAll, kAll};
        case 4: return {"IDR", 0x10, 0, kPins, 0, kPins};
        case 5: return {"ODR", 0x14, 0, kPins, kPins, kPins};
        case 6: return {"BSRR", 0x18, 0, kAll, 0, kAll};
        case 7: return {"LCKR", 0x1C, 0, 0x0001FFFF, 0x0001FFFF, 0};
        case 8: return {"AFRL", 0x20, 0, kAll, kAll, kAll};
        case 9: return {"AFRH", 0x24, 0, kAll, kAll, kAll};
        default: return {"BRR", 0x28, 0, kPins, 0, kPins};
    }
}

std::array<RegisterLayout, 11> port_registers(const GpioPort::Config& c) {
    std::array<RegisterLayout, 11> r{};
    for (int k = 0; k < 11; ++k) r[static_cast<std::size_t>(k)] = port_register(k, c);
    return r;
}

}  // namespace

GpioPort::GpioPort(const Config& config, PinMux& mux, Scheduler& scheduler, Diagnostics& diag)
    : MappedDevice(RegisterMap(std::string("GPIO") + config.port, config.base, kSize,
                               port_registers(config), diag)),
      port_(config.port),
      scheduler_(scheduler),
      unconnected_check_("GPIO unconnected alternate function", [this] { check_unconnected(); }) {
    for (int n = 0; n < 16; ++n) {
        GpioPin& p = pins_[static_cast<std::size_t>(n)];
        // The buffer's five characters fit the longest name, such as PA15, with its terminator.
        p.name_len_ = static_cast<std::size_t>(
            std::snprintf(p.name_.data(), p.name_.size(), "P%c%d", port_, n));
        for (int af = 0; af < 16; ++af) {
            p.af_signals_[static_cast<std::size_t>(af)] =
                mux.find(alternate_function(port_, n, af));
        }
    }
    // No pad is connected yet, so this only loads the pins' state from the reset values; connect
    // applies it to a pad later.
    refresh(0xFFFF);
}

// Signals keep raw pointers to the pins that select them, so each pin is taken off its signal
// before the pins go away.
GpioPort::~GpioPort() {
    for (GpioPin& p : pins_) {
        if (p.signal_ != nullptr) p.signal_->deselect(&p);
        p.signal_ = nullptr;
    }
}

bool GpioPort::read_is_stable(std::uint32_t offset) const {
    // Masking the low two bits makes a byte or halfword access inside IDR count as IDR. The two
    // global checks avoid the loop over the pins when no pad needs it.
    if ((offset & ~3u) != 0x10 || (!Pad::any_sampler() && !Pad::any_changes_late())) return true;
    // IDR, with a pad somewhere whose level is computed when read or changes late.
    for (const GpioPin& p : pins_) {
        if (p.pad_ != nullptr && (p.pad_->has_sampler() || p.pad_->changes_late())) return false;
    }
    return true;
}

std::uint32_t GpioPort::idr() const {
    if (Pad::any_sampler()) {
        // Pads whose level a bench model computes when read are brought up to date first.
        for (const GpioPin& p : pins_) {
            // Analog pins are skipped because their IDR bit is 0 whatever the pad's level.
            if (p.pad_ != nullptr && p.mode_ != PinMode::Analog) p.pad_->sample();
        }
    }
    std::uint32_t v = 0;
    for (int n = 0; n < 16; ++n) {
        if (pins_[static_cast<std::size_t>(n)].input()) v |= 1u << n;
    }
    return v;
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, false);
        return 0;
    }
    std::uint32_t value = regs_.value(i);
    if (i == kIdr) value = idr();
    if (i == kBsrr || i == kBrr) value = 0;  // write-only
    return read_lanes(value, offset, size);
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const int i = regs_.index_of(offset);
    if (i == RegisterMap::kNone) {
        regs_.report_hole(offset, true);
        return;
    }
    switch (i) {
        case kBsrr: {
            // Set wins over reset when both bits of a pin are written.
            const std::uint32_t v = merge_lanes(0, offset, value, size);
            // The reset half is applied first and the set half is ORed in after it. Writing
            // 0x00030001 clears pins 0 and 1, then sets pin 0, so pin 0 ends high and pin 1 low.
            set_odr((regs_.value(kOdr) & ~(v >> 16)) | (v & kPins));
            return;
        }
        case kBrr: {
            // Merging into 0 rather than into a stored value means that byte lanes outside the
            // access reset nothing.
            const std::uint32_t v = merge_lanes(0, offset, value, size) & kPins;
            set_odr(regs_.value(kOdr) & ~v);
            return;
        }
        case kIdr: return;  // read-only
        case kOdr: set_odr(merge_lanes(regs_.value(kOdr), offset, value, size) & kPins); return;
        default: break;
    }
    const std::uint32_t before = regs_.value(i);
    const std::uint32_t after = regs_.write(i, offset, value, size);
    const std::uint32_t diff = before ^ after;
    if (diff == 0) return;
    std::uint32_t pins = 0;
    switch (i) {
        case kModer:
        case kPupdr:
            for (int n = 0; n < 16; ++n) {
                // MODER and PUPDR have two bits per pin: a difference of 0x0C00 lies in bits 10
                // and 11, so only pin 5 is refreshed.
                if ((diff >> (2 * n)) & 3u) pins |= 1u << n;
            }
            if (i == kPupdr) {
                for (int n = 0; n < 16; ++n) {
                    // Only a field that this write changed to 11 is reported, so later writes to
                    // other pins don't repeat the message.
                    if (((after >> (2 * n)) & 3u) == 3u && ((diff >> (2 * n)) & 3u) != 0) {
                        regs_.report(kPupdr, 3u << (2 * n), after, "PUPDR value 11 is reserved");
                    }
                }
            }
            break;
        case kOtyper: pins = diff & kPins; break;
        case kAfrl:
        case kAfrh:
            for (int n = 0; n < 8; ++n) {
                // Each AFR register has four bits per pin, and AFRH starts at pin 8: a difference
                // of 0xF0 there gives n = 1, which is pin 9.
                if ((diff >> (4 * n)) & 0xFu) pins |= 1u << (n + (i == kAfrh ? 8 : 0));
            }
            break;
        default: break;  // OSPEEDR, LCKR: storage
    }
    refresh(pins);
}

// The pin's copy of the bit is updated in every mode, so a level written beforehand is ready when
// the pin becomes an output. The pad is touched only if the bit changed and the pin is an output
// now.
void GpioPort::set_odr(std::uint32_t odr) {
    const std::uint32_t diff = regs_.value(kOdr) ^ odr;
    regs_.value(kOdr) = odr;
    for (int n = 0; n < 16; ++n) {
        if ((diff >> n) & 1u) {
            GpioPin& p = pins_[static_cast<std::size_t>(n)];
            p.odr_ = (odr >> n) & 1u;
            if (p.mode_ == PinMode::Output) p.apply();
        }
    }
}

void GpioPort::refresh(std::uint32_t pins) {
    const std::uint32_t moder = regs_.value(kModer);
    const std::uint32_t otyper = regs_.value(kOtyper);
    const std::uint32_t pupdr = regs_.value(kPupdr);
    const std::uint32_t odr = regs_.value(kOdr);
    // Joining both halves lets one shift serve all pins: pin 9 has its field at bits 36 to 39.
    const std::uint64_t afr = (std::uint64_t{regs_.value(kAfrh)} << 32) | regs_.value(kAfrl);
    bool unconnected = false;
    for (int n = 0; n < 16; ++n) {
        if (((pins >> n) & 1u) == 0) continue;
        GpioPin& p = pins_[static_cast<std::size_t>(n)];
        p.mode_ = static_cast<PinMode>((moder >> (2 * n)) & 3u);
        p.open_drain_ = (otyper >> n) & 1u;
        switch ((pupdr >> (2 * n)) & 3u) {
            case 1: p.pull_ = Pull::Up; break;
            case 2: p.pull_ = Pull::Down; break;
            default: p.pull_ = Pull::None; break;  // 11 is reserved
        }
        p.odr_ = (odr >> n) & 1u;
        p.af_ = static_cast<unsigned>((afr >> (4 * n)) & 0xFu);
        // The order matters: reroute reads the new mode and AF number, and apply reads the signal
        // that reroute chose.
        p.reroute();
        p.apply();
        if (p.mode_ == PinMode::Alternate && p.af_signals_[p.af_] == nullptr) unconnected = true;
    }
    // One pending event serves the whole port, since the check looks at all 16 pins again. Further
    // changes don't postpone it.
    if (unconnected && !unconnected_check_.pending()) {
        scheduler_.schedule_in(unconnected_check_, kUnconnectedGrace);
    }
}

// Judges the pins as they are when the event fires, so a pin that has since got a modelled signal
// or left alternate mode is passed over. Each AF number is reported at most once per pin.
void GpioPort::check_unconnected() {
    for (int n = 0; n < 16; ++n) {
        GpioPin& p = pins_[static_cast<std::size_t>(n)];
        if (p.mode_ != PinMode::Alternate || p.af_signals_[p.af_] != nullptr) continue;
        if ((reported_af_[n] >> p.af_) & 1u) continue;
        const std::string_view signal = alternate_function(port_, n, static_cast<int>(p.af_));
        if (is_debug_signal(signal)) continue;
        reported_af_[n] = static_cast<std::uint16_t>(reported_af_[n] | (1u << p.af_));
        char text[128];
        if (signal.empty()) {
            std::snprintf(text, sizeof text,
                          "%.*s: AF%u selects no function on this pin; the pin is not connected",
                          static_cast<int>(p.name().size()), p.name().data(), p.af_);
        } else {
            std::snprintf(text, sizeof text, "%.*s: AF%u selects %.*s, which is not modelled",
                          static_cast<int>(p.name().size()), p.name().data(), p.af_,
                          static_cast<int>(signal.size()), signal.data());
        }
        regs_.report_text(n < 8 ? 0x20 : 0x24, text);
    }
}

void GpioPort::connect(int n, Pad* pad) {
    GpioPin& p = pins_[static_cast<std::size_t>(n)];
    if (p.pad_ == pad) return;
    if (p.pad_ != nullptr) {
        Pad* old = p.pad_;
        // The signal is dropped while the pin still has its old pad. With signal_ cleared, the
        // reroute at the end selects it afresh, so the function gets the new pad's level.
        if (p.signal_ != nullptr) p.signal_->deselect(&p);
        p.signal_ = nullptr;
        p.pad_ = nullptr;
        old->chip_pull(Pull::None);
        old->chip_release();
    }
    p.pad_ = pad;
    InputReactions::changed();
    // Listeners stay registered after a disconnect, so a pin returning to an earlier pad must not
    // add a second one, or each change would be delivered twice.
    if (pad != nullptr && !p.listens_to(pad)) {
        for (const Pad*& slot : p.listening_) {
            if (slot != nullptr) continue;
            slot = pad;
            pad->on_change(&GpioPin::pad_changed, &p, &GpioPin::reaction, &p);
            break;
        }
    }
    p.reroute();
    p.apply();
}

}  // namespace sim
