#pragma once
// USART1 in its asynchronous mode: 8 data bits, no parity, 1 or 2 stop bits, oversampling by
// 16 or 8, the kernel-clock prescaler, TX/RX pin swap, the TXE/TC/RXNE/ORE/FE/NF flags and
// their interrupt. Frames appear as pin-level waveforms on the two pin functions; the state a
// register read can see changes only at scheduled events (frame edges, sample points) or
// through writes, so polling loops on ISR and RDR can be skipped over.
//
// Not modelled, reported through Diagnostics when the firmware enables them: parity, 7 and 9
// data bits, FIFO mode, DMA, auto-baud, LIN, smartcard, IrDA, synchronous and half-duplex
// modes, hardware flow control, the driver-enable output, mute mode, character match, receiver
// timeout, wake-up from stop, pin and data inversion, MSB first, 0.5 and 1.5 stop bits, break
// sending, and the IDLE flag.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "soc/pin_function.h"
#include "soc/register_map.h"
#include "soc/usart_frame.h"
#include "soc/usart_frame_decoder.h"
#include "soc/usart_frame_encoder.h"

namespace sim {

class Usart : public MappedDevice {
public:
    // Register offsets.
    static constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10,
                                   kRtor = 0x14, kRqr = 0x18, kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24,
                                   kTdr = 0x28, kPresc = 0x2C;

    static constexpr int kIrq = 27;                     // the NVIC line of USART1
    static constexpr std::uint32_t kBase = 0x40013800;  // USART1
    static constexpr std::uint32_t kSize = 0x400;

    Usart(std::string_view name, Scheduler& scheduler, const ClockTree& clocks,
          Diagnostics& diagnostics);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;
    std::uint64_t stable_state_stamp() const override { return stamp_; }

    PinFunction& tx_pin() { return tx_pin_; }  // "<name>_TX"
    PinFunction& rx_pin() { return rx_pin_; }  // "<name>_RX"
    IrqLine& irq() { return irq_; }            // carries kIrq, ready for connect()

    // The duration of one bit with the current registers and kernel clock; 0 without a clock.
    Picos bit_time() const;

    // Observers for traces and tests: every character that left the transmitter, and every one
    // the receiver completed (`lost` when an overrun kept it out of RDR).
    void on_transmit(std::function<void(const SerialFrame&)> fn) { sent_.push_back(std::move(fn)); }
    void on_receive(std::function<void(const SerialFrame&, bool lost)> fn) {
        received_.push_back(std::move(fn));
    }

private:
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);
    void write_cr1(std::uint32_t value);
    std::uint32_t isr() const;

    // A write to a register whose fields in `locked` change only while UE = 0.
    std::uint32_t apply_lock(std::uint32_t old_value, std::uint32_t value, std::uint32_t locked,
                             std::string_view register_name);
    void report_unimplemented(std::uint32_t offset, std::uint32_t old_value,
                              std::uint32_t new_value);

    bool ue() const { return (cr1_ & 1u) != 0; }
    bool tx_enabled() const;
    bool rx_enabled() const;
    bool swapped() const;
    unsigned stop_bits() const;
    PinFunction& tx_line() { return swapped() ? rx_pin_ : tx_pin_; }
    PinFunction& rx_line() { return swapped() ? tx_pin_ : rx_pin_; }
    // An unrouted pin (analog mode) reads as an idle line.
    static bool line_level(const PinFunction& pin) { return !pin.routed() || pin.pin_level(); }

    void disable();
    void start_transmitter();
    void stop_transmitter();
    void start_receiver();
    void tx_kick();
    void tx_frame_done();
    void rx_frame_done(const SerialFrame& frame);
    bool rx_timing(FrameTiming& timing) const;
    void on_pin(PinFunction& pin, bool level);
    void on_clock_change();
    void check_rate();
    void update_irq();
    // Every change of what a register read can see passes through a register write, an update
    // of the interrupt line (which follows every flag change) or the receiver's busy state.
    // The same points drop the ISR value a status poll returns, so that a poll between two
    // changes reads it without assembling it from the flags.
    void state_changed() {
        stamp_ = fresh_state_stamp();
        isr_known_ = false;
    }

    std::string name_;
    std::string tx_event_name_;
    std::string rx_event_name_;
    Scheduler& scheduler_;
    const ClockTree& clocks_;
    Diagnostics& diag_;
    PinFunction tx_pin_;
    PinFunction rx_pin_;
    IrqLine irq_{nullptr, kIrq};
    FrameEncoder encoder_;
    FrameDecoder decoder_;

    std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, presc_ = 0;
    std::uint32_t rdr_ = 0, tdr_ = 0;

    // Transmitter: TXE is !tdr_full_; an idle frame is due after the transmitter is enabled.
    bool tdr_full_ = false;
    bool tc_ = true;
    bool idle_pending_ = false;
    bool sending_data_ = false;
    std::uint8_t shift_value_ = 0;

    // Receiver flags.
    bool rxne_ = false, ore_ = false, fe_ = false, nf_ = false;

    std::uint64_t stamp_ = fresh_state_stamp();
    std::uint32_t isr_value_ = 0;  // isr() as of the last change, while isr_known_
    bool isr_known_ = false;

    std::vector<std::function<void(const SerialFrame&)>> sent_;
    std::vector<std::function<void(const SerialFrame&, bool)>> received_;
};

}  // namespace sim
