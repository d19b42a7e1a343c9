#pragma once
// The GPIO ports and the routing of peripheral signals to pads.
//
// A port pin's logic (mode, output type, pull, output bit, alternate function) acts on the pad
// it is connected to: output mode drives ODR (push-pull, or only low when open drain),
// alternate-function mode lets the selected peripheral signal drive the pad, input and analog
// modes leave it undriven; the pull resistor acts in every mode but analog. Back from the pad,
// the level feeds IDR (0 in analog mode, where the digital input is off) and, in
// alternate-function mode, the selected signal. Which pad a pin is connected to is the chip's
// business (the PA11/PA12 remap): see GpioPort::connect.
//
// The edge path (a pad change reaching a timer input, a timer output reaching its pad) is a few
// pointer hops and one callback: no allocation, string work or lookup per edge.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/device.h"
#include "base/scheduler.h"
#include "soc/pad.h"
#include "soc/pin_function.h"
#include "soc/register_map.h"

namespace sim {

class GpioPin;
class GpioPort;

enum class PinMode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

// A peripheral signal and the port pins that currently select it. A signal may be selected on
// several pins at once (USART1_TX on PA9 and PB6): it drives all of them and hears the first.
class PinSignal {
public:
    PinSignal(PinFunction& fn, Diagnostics& diag) : fn_(&fn), diag_(diag) {}
    PinSignal(const PinSignal&) = delete;
    PinSignal& operator=(const PinSignal&) = delete;

    PinFunction& function() const { return *fn_; }
    std::span<GpioPin* const> pins() const { return {pins_.data(), count_}; }

private:
    friend class GpioPin;
    friend class GpioPort;
    friend class PinMux;
    void select(GpioPin* pin);
    void deselect(GpioPin* pin);
    void drive_changed();
    GpioPin* input_pin() const { return count_ > 0 ? pins_[0] : nullptr; }

    PinFunction* fn_;
    Diagnostics& diag_;
    std::array<GpioPin*, 4> pins_{};
    std::size_t count_ = 0;
    bool warned_shared_ = false;
};

// The peripheral signals of the chip by name. Every peripheral's PinFunctions are added before
// the ports are built; the mux takes over their drive listeners.
class PinMux {
public:
    explicit PinMux(Diagnostics& diag) : diag_(diag) {}
    ~PinMux();
    PinMux(const PinMux&) = delete;
    PinMux& operator=(const PinMux&) = delete;

    void add(PinFunction& fn);
    PinSignal* find(std::string_view name) const;
    // Points the signals at new functions, given in the order they were added, and takes over
    // their drive listeners (after a system reset built the peripherals anew); no pin may select
    // a signal then.
    void rebind(std::span<PinFunction* const> functions);

private:
    Diagnostics& diag_;
    std::vector<std::unique_ptr<PinSignal>> signals_;
};

class GpioPin {
public:
    std::string_view name() const { return {name_.data(), name_len_}; }  // "PA9"
    PinMode mode() const { return mode_; }
    bool open_drain() const { return open_drain_; }
    Pull pull() const { return pull_; }
    bool output_bit() const { return odr_; }
    unsigned af() const { return af_; }
    Pad* pad() const { return pad_; }
    // The signal this pin routes to its pad, or nullptr.
    const PinSignal* signal() const { return signal_; }
    // The IDR bit: the pad's level; 0 in analog mode or without a pad.
    bool input() const { return pad_ != nullptr && mode_ != PinMode::Analog && pad_->level(); }

private:
    friend class GpioPort;
    friend class PinSignal;
    void reroute();
    void apply();
    static void pad_changed(void* pin, const Pad& pad);
    bool listens_to(const Pad* pad) const;
    // How soon the pin's response to a change of `pad` may be noticed: the routed signal's
    // (IDR is read, not told; see GpioPort::read_is_stable).
    static Picos reaction(const void* pin, const Pad& pad);

    std::array<char, 5> name_{};
    std::size_t name_len_ = 0;
    PinMode mode_ = PinMode::Analog;
    bool open_drain_ = false;
    Pull pull_ = Pull::None;
    bool odr_ = false;
    unsigned af_ = 0;
    Pad* pad_ = nullptr;
    PinSignal* signal_ = nullptr;
    std::array<PinSignal*, 16> af_signals_{};  // per AFSEL value, resolved once
    std::array<const Pad*, 3> listening_{};    // pads this pin has a listener on
};

class GpioPort : public MappedDevice {
public:
    struct Config {
        char port;
        std::uint32_t base;
        std::uint32_t moder_reset;
        std::uint32_t ospeedr_reset;
        std::uint32_t pupdr_reset;
    };
    // Port A leaves reset with PA13/PA14 in the debug port's alternate function (SWDIO pulled
    // up at very high speed, SWCLK pulled down); every other pin of both ports is analog.
    static constexpr Config kPortA{'A', 0x50000000, 0xEBFFFFFF, 0x0C000000, 0x24000000};
    static constexpr Config kPortB{'B', 0x50000400, 0xFFFFFFFF, 0x00000000, 0x00000000};
    static constexpr std::uint32_t kSize = 0x400;
    // A pin left this long in alternate-function mode on an AF number with no modelled signal
    // is reported (the firmware usually writes MODER and AFR a few instructions apart).
    static constexpr Picos kUnconnectedGrace = 10 * kPicosPerMicro;

    GpioPort(const Config& config, PinMux& mux, Scheduler& scheduler, Diagnostics& diag);
    ~GpioPort() override;
    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    // IDR follows pads, which change only at events or through writes, unless a bench model
    // computes a pad's level when it is read or changes it late (Pad::set_changes_late).
    bool read_is_stable(std::uint32_t offset) const override;

    char port() const { return port_; }
    GpioPin& pin(int n) { return pins_[static_cast<std::size_t>(n)]; }
    const GpioPin& pin(int n) const { return pins_[static_cast<std::size_t>(n)]; }
    std::uint32_t idr() const;

    // Connects port pin `n` to `pad` (nullptr: no pad). The pin's output stage and pull move to
    // the new pad and its input listens there; the old pad is released. A pad carries one pin at
    // a time: disconnect the pin that had it before connecting another.
    void connect(int n, Pad* pad);

private:
    enum Reg : int {
        kModer,
        kOtyper,
        kOspeedr,
        kPupdr,
        kIdr,
        kOdr,
        kBsrr,
        kLckr,
        kAfrl,
        kAfrh,
        kBrr
    };

    void set_odr(std::uint32_t odr);
    void refresh(std::uint32_t pins);  // re-derives the pins in the mask from the registers
    void check_unconnected();

    char port_;
    Scheduler& scheduler_;
    std::array<GpioPin, 16> pins_{};
    std::uint16_t reported_af_[16] = {};  // per pin, AF numbers already reported
    Event unconnected_check_;
};

}  // namespace sim
