/*
 * Models a USART at register level, with its transmitter, receiver, bit timing and interrupt line.
 * Bus writes are merged into whole words, pass the UE lock and the report of unmodelled fields,
 * and then change the stored registers and status flags. A character goes from TDR through
 * tx_kick() to the encoder, and tx_frame_done() sets TC or starts the next one; received levels go
 * from on_pin() through the decoder to rx_frame_done(), which fills RDR or records an overrun.
 * Both directions share the flags from which isr() builds ISR and update_irq() the interrupt
 * level, so a change to a flag or an enable bit has to be followed by update_irq().
 */
#include "soc/usart.h"

#include <array>
#include <cstdio>
#include <string>

namespace sim {

namespace {

// CR1
constexpr std::uint32_t kUe = 1u << 0;
constexpr std::uint32_t kRe = 1u << 2;
constexpr std::uint32_t kTe = 1u << 3;
constexpr std::uint32_t kRxneie = 1u << 5;
constexpr std::uint32_t kTcie = 1u << 6;
constexpr std::uint32_t kTxeie = 1u << 7;
constexpr std::uint32_t kOver8 = 1u << 15;
// CR2
constexpr std::uint32_t kCr2Fields = 0xFFFFFF79u;
constexpr std::uint32_t kStopShift = 12;
constexpr std::uint32_t kSwap = 1u << 15;
// CR3
constexpr std::uint32_t kCr3Fields = 0xFFFEFFFFu;
constexpr std::uint32_t kEie = 1u << 0;
constexpr std::uint32_t kOnebit = 1u << 11;
constexpr std::uint32_t kOvrdis = 1u << 12;
// ISR
constexpr std::uint32_t kFe = 1u << 1;
constexpr std::uint32_t kNf = 1u << 2;
constexpr std::uint32_t kOre = 1u << 3;
constexpr std::uint32_t kRxne = 1u << 5;
constexpr std::uint32_t kTc = 1u << 6;
constexpr std::uint32_t kTxe = 1u << 7;
constexpr std::uint32_t kBusy = 1u << 16;
constexpr std::uint32_t kTeack = 1u << 21;
constexpr std::uint32_t kReack = 1u << 22;
// ICR
constexpr std::uint32_t kFecf = 1u << 1;
constexpr std::uint32_t kNcf = 1u << 2;
constexpr std::uint32_t kOrecf = 1u << 3;
constexpr std::uint32_t kTccf = 1u << 6;
// RQR
constexpr std::uint32_t kRxfrq = 1u << 3;

// Fields the chip lets software change only while UE = 0; a write with UE = 1 leaves them as
// they are. CR1: word length, oversampling, parity, wake-up method, driver-enable timing and
// FIFO mode. CR2: everything but the LIN-break interrupt, auto-baud enable and receiver-timeout
// enable. CR3: the mode and line-handling bits. BRR, GTPR and PRESC whole.
constexpr std::uint32_t kCr1Locked = (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12) | kOver8 |
                                     (0x3FFu << 16) | (1u << 28) | (1u << 29);
constexpr std::uint32_t kCr2Locked = kCr2Fields & ~((1u << 6) | (1u << 20) | (1u << 23));
// ONEBIT and OVRDIS lie inside this mask, so sampling and overrun handling cannot change while the
// unit runs. EIE lies outside it and can be switched at any time.
constexpr std::uint32_t kCr3Locked =
    0x3Fu << 1 | (1u << 8) | (1u << 9) | (0x1Fu << 11) | (0x7u << 17) | (0x3u << 20);

// Kernel clock divisions selected by PRESC; values above 11 are reserved and act as 11.
constexpr std::array<std::uint32_t, 12> kPrescDivider{1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// One row of the table below. The mask may cover several bits, which then share one text. The rows
// serve twice: at compile time they reduce the modelled bits in kRegs, and at run time they select
// the messages of report_unimplemented(), so a field that gains an implementation must leave the
// table.
struct Unmodelled {
    std::uint32_t offset;
    std::uint32_t mask;
    const char* what;
};

// Fields whose effect the model does not implement. Setting one is reported; the value is
// kept, so it reads back as written.
constexpr Unmodelled kUnmodelled[] = {
    {Usart::kCr1, 1u << 1, "CR1.UESM: wake-up from stop mode"},
    {Usart::kCr1, 1u << 4, "CR1.IDLEIE: idle-line interrupt"},
    {Usart::kCr1, 1u << 8, "CR1.PEIE: parity-error interrupt"},
    {Usart::kCr1, 1u << 9, "CR1.PS: parity selection"},
    {Usart::kCr1, 1u << 10, "CR1.PCE: parity"},
    {Usart::kCr1, 1u << 11, "CR1.WAKE: mute-mode wake-up"},
    {Usart::kCr1, 1u << 12, "CR1.M0: 7 or 9 data bits"},
    {Usart::kCr1, 1u << 13, "CR1.MME: mute mode"},
    {Usart::kCr1, 1u << 14, "CR1.CMIE: character-match interrupt"},
    {Usart::kCr1, 0x1Fu << 16, "CR1.DEDT: driver-enable timing"},
    {Usart::kCr1, 0x1Fu << 21, "CR1.DEAT: driver-enable timing"},
    {Usart::kCr1, 1u << 26, "CR1.RTOIE: receiver-timeout interrupt"},
    {Usart::kCr1, 1u << 27, "CR1.EOBIE: end-of-block interrupt"},
    {Usart::kCr1, 1u << 28, "CR1.M1: 7 or 9 data bits"},
    {Usart::kCr1, 1u << 29, "CR1.FIFOEN: FIFO mode"},
    {Usart::kCr1, 1u << 30, "CR1.TXFEIE: FIFO interrupt"},
    {Usart::kCr1, 1u << 31, "CR1.RXFFIE: FIFO interrupt"},
    {Usart::kCr2, 1u << 0, "CR2.SLVEN: synchronous slave mode"},
    {Usart::kCr2, 1u << 3, "CR2.DIS_NSS: synchronous slave mode"},
    {Usart::kCr2, 1u << 4, "CR2.ADDM7: address detection"},
    {Usart::kCr2, 1u << 5, "CR2.LBDL: LIN break detection"},
    {Usart::kCr2, 1u << 6, "CR2.LBDIE: LIN break interrupt"},
    {Usart::kCr2, 0xFu << 8, "CR2.LBCL/CPHA/CPOL/CLKEN: synchronous mode"},
    {Usart::kCr2, 1u << 12, "CR2.STOP: 0.5 or 1.5 stop bits"},
    {Usart::kCr2, 1u << 14, "CR2.LINEN: LIN mode"},
    {Usart::kCr2, 0x7u << 16, "CR2.RXINV/TXINV/DATAINV: inversion"},
    {Usart::kCr2, 1u << 19, "CR2.MSBFIRST: most significant bit first"},
    {Usart::kCr2, 0x7u << 20, "CR2.ABREN/ABRMOD: auto baud rate"},
    {Usart::kCr2, 1u << 23, "CR2.RTOEN: receiver timeout"},
    {Usart::kCr2, 0xFFu << 24, "CR2.ADD: node address"},
    {Usart::kCr3, 0x3u << 1, "CR3.IREN/IRLP: IrDA mode"},
    {Usart::kCr3, 1u << 3, "CR3.HDSEL: half-duplex mode"},
    {Usart::kCr3, 0x3u << 4, "CR3.NACK/SCEN: smartcard mode"},
    {Usart::kCr3, 0x3u << 6, "CR3.DMAR/DMAT: DMA"},
    {Usart::kCr3, 0x7u << 8, "CR3.RTSE/CTSE/CTSIE: flow control"},
    {Usart::kCr3, 1u << 13, "CR3.DDRE: DMA"},
    {Usart::kCr3, 0x3u << 14, "CR3.DEM/DEP: driver-enable output"},
    {Usart::kCr3, 0x7u << 17, "CR3.SCARCNT: smartcard mode"},
    {Usart::kCr3, 0x7u << 20, "CR3.WUS/WUFIE: wake-up from stop mode"},
    {Usart::kCr3, 0x3u << 23, "CR3.TXFTIE/TCBGTIE: FIFO and smartcard interrupts"},
    {Usart::kCr3, 0x7Fu << 25, "CR3.RXFTCFG/RXFTIE/TXFTCFG: FIFO thresholds"},
    {Usart::kGtpr, 0xFFFFu, "GTPR: smartcard and IrDA timing"},
    {Usart::kRtor, 0xFFFFFFFFu, "RTOR: receiver timeout and block length"},
    {Usart::kRqr, 1u << 0, "RQR.ABRRQ: auto baud rate"},
    {Usart::kRqr, 1u << 1, "RQR.SBKRQ: send break"},
    {Usart::kRqr, 1u << 2, "RQR.MMRQ: mute mode"},
    {Usart::kRqr, 1u << 4, "RQR.TXFRQ: transmit FIFO flush"},
};

// A register without a row in the table gives 0 and so counts as fully modelled.
constexpr std::uint32_t unmodelled_bits(std::uint32_t offset) {
    std::uint32_t bits = 0;
    for (const Unmodelled& u : kUnmodelled) {
        if (u.offset == offset) bits |= u.mask;
    }
    return bits;
}

// Derives the modelled bits from the table instead of listing them a second time. For RQR the
// fields are 0x1F and the table rows add up to 0x17, which leaves 0x08, the RXFRQ bit that
// write_register() acts on.
constexpr RegisterLayout usart_register(std::string_view name, std::uint32_t offset,
                                        std::uint32_t reset, std::uint32_t fields,
                                        std::uint32_t writable) {
    return {name, offset, reset, fields, writable, fields & ~unmodelled_bits(offset)};
}

// ISR leaves reset with TXE and TC set. ICR's clear bits of flags the model never sets have
// nothing to clear, which is their whole effect.
constexpr RegisterLayout kRegs[] = {
    usart_register("CR1", Usart::kCr1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu),
    usart_register("CR2", Usart::kCr2, 0, kCr2Fields, kCr2Fields),
    usart_register("CR3", Usart::kCr3, 0, kCr3Fields, kCr3Fields),
    usart_register("BRR", Usart::kBrr, 0, 0xFFFFu, 0xFFFFu),
    usart_register("GTPR", Usart::kGtpr, 0, 0xFFFFu, 0xFFFFu),
    usart_register("RTOR", Usart::kRtor, 0, 0xFFFFFFFFu, 0xFFFFFFFFu),
    usart_register("RQR", Usart::kRqr, 0, 0x1Fu, 0x1Fu),
    {"ISR", Usart::kIsr, kTc | kTxe, 0x0FFFFFFFu, 0,
     kFe | kNf | kOre | kRxne | kTc | kTxe | kBusy | kTeack | kReack},
    usart_register("ICR", Usart::kIcr, 0, 0x00123BFFu, 0x00123BFFu),
    usart_register("RDR", Usart::kRdr, 0, 0x1FFu, 0),
    usart_register("TDR", Usart::kTdr, 0, 0x1FFu, 0x1FFu),
    usart_register("PRESC", Usart::kPresc, 0, 0xFu, 0xFu),
};

std::string hex(std::uint32_t v) {
    char buf[16];
    // The longest result is "0x" with eight digits and the terminator, 11 characters, so the
    // buffer cannot truncate it.
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
    return buf;
}

}  // namespace

// The callbacks capture this, so the object must stay at its address for as long as the pins, the
// clock tree or the scheduler can call them. The encoder's callback asks for tx_line() at each
// level instead of binding one pin.
Usart::Usart(std::string_view name, Scheduler& scheduler, const ClockTree& clocks,
             Diagnostics& diagnostics)
    : MappedDevice(RegisterMap(std::string(name), kBase, kSize, kRegs, diagnostics)),
      name_(name),
      tx_event_name_(name_ + " transmit"),
      rx_event_name_(name_ + " receive"),
      scheduler_(scheduler),
      clocks_(clocks),
      diag_(diagnostics),
      tx_pin_(name_ + "_TX"),
      rx_pin_(name_ + "_RX"),
      encoder_(
          scheduler, tx_event_name_, [this](bool level) { tx_line().drive(level); },
          [this] { tx_frame_done(); }),
      decoder_(
          scheduler, rx_event_name_, [this](FrameTiming& t) { return rx_timing(t); },
          [this](const SerialFrame& f) { rx_frame_done(f); }) {
    // Both pins are watched because SWAP can exchange their roles; on_pin() drops changes on the
    // one that is not the receive line.
    tx_pin_.on_pin_change([this](bool level) { on_pin(tx_pin_, level); });
    rx_pin_.on_pin_change([this](bool level) { on_pin(rx_pin_, level); });
    clocks_.on_change([this] { on_clock_change(); });
    // BUSY in isr() comes straight from the decoder, so its change has to be announced even though
    // no flag of this class moved.
    decoder_.on_busy_change([this] { state_changed(); });
}

// ---- bus side ----------------------------------------------------------------------------

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
    // A peripheral whose bus clock is off reads 0 and ignores writes.
    if (!clocks_.enabled(ClockGate::Usart1)) return 0;
    // Polling ISR is answered from the cached word while it is valid. The clock gate is tested
    // first, so a gated peripheral still reads 0. An access at a byte offset inside ISR takes the
    // ordinary path below.
    if (offset == kIsr && isr_known_) return read_lanes(isr_value_, offset, size);
    return read_lanes(read_register(offset & ~3u), offset, size);
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!clocks_.enabled(ClockGate::Usart1)) return;
    const std::uint32_t reg = offset & ~3u;
    std::uint32_t current = 0;  // write-only and read-only registers merge into 0
    switch (reg) {
        case kCr1: current = cr1_; break;
        case kCr2: current = cr2_; break;
        case kCr3: current = cr3_; break;
        case kBrr: current = brr_; break;
        case kGtpr: current = gtpr_; break;
        case kRtor: current = rtor_; break;
        case kTdr: current = tdr_; break;
        case kPresc: current = presc_; break;
        default: break;
    }
    // Merging first lets write_register() deal in whole words. A byte write to CR1 keeps the other
    // bytes of cr1_, while one to ICR or RQR has 0 in the other bytes and so triggers nothing
    // there.
    write_register(reg, merge_lanes(current, offset, value, size));
}

// Tells whether a read leaves the device state as it is. An ISR read only fills the cache, so it
// counts as stable.
bool Usart::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t reg = offset & ~3u;
    if (reg > kPresc) return false;  // an offset with no register: reported
    // Reading RDR clears RXNE; once RXNE is clear the read changes nothing.
    if (reg == kRdr) return !rxne_ || !clocks_.enabled(ClockGate::Usart1);
    return true;
}

// Expects a word-aligned offset and returns the whole register; read() picks the lanes. A byte
// read of any part of RDR therefore clears RXNE.
std::uint32_t Usart::read_register(std::uint32_t offset) {
    switch (offset) {
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kCr3: return cr3_;
        case kBrr: return brr_;
        case kGtpr: return gtpr_;
        case kRtor: return rtor_;
        case kRqr: return 0;
        case kIsr:
            isr_value_ = isr();
            // From here on read() may answer from isr_value_, so whatever changes a flag, an
            // enable or the decoder's busy state must invalidate the cache before the next poll.
            isr_known_ = true;
            return isr_value_;
        case kIcr: return 0;
        case kRdr:
            // Only RXNE is cleared. ORE stays until ICR clears it or UE is cleared, and rdr_ keeps
            // its value, so a second read returns the same character without touching the
            // interrupt.
            if (rxne_) {
                rxne_ = false;
                update_irq();
            }
            return rdr_;
        case kTdr: return tdr_;
        case kPresc: return presc_;
        default: regs_.report_hole(offset, false); return 0;
    }
}

void Usart::write_register(std::uint32_t offset, std::uint32_t value) {
    state_changed();
    switch (offset) {
        case kCr1: write_cr1(value); return;
        case kCr2:
            // The lock comes before the report, so a bit that is held back is not also reported as
            // an unmodelled setting.
            value = apply_lock(cr2_, value & kCr2Fields, kCr2Locked, "CR2");
            report_unimplemented(kCr2, cr2_, value);
            cr2_ = value;  // SWAP and STOP matter only from the next enable: UE is 0 here
            return;
        case kCr3:
            value = apply_lock(cr3_, value & kCr3Fields, kCr3Locked, "CR3");
            report_unimplemented(kCr3, cr3_, value);
            cr3_ = value;
            // EIE may have changed, and an error flag that is already set must then raise or drop
            // the interrupt at once.
            update_irq();
            return;
        case kBrr: brr_ = apply_lock(brr_, value & 0xFFFFu, 0xFFFFu, "BRR"); return;
        case kGtpr:
            value = apply_lock(gtpr_, value & 0xFFFFu, 0xFFFFu, "GTPR");
            report_unimplemented(kGtpr, gtpr_, value);
            gtpr_ = value;
            return;
        case kRtor:
            report_unimplemented(kRtor, rtor_, value);
            rtor_ = value;
            return;
        case kRqr:
            // RQR stores nothing, so the old value is 0 and each write that sets an unmodelled
            // request is reported again.
            report_unimplemented(kRqr, 0, value);
            if ((value & kRxfrq) != 0) {
                // The unread character is discarded by dropping RXNE alone; rdr_ still holds it,
                // and ORE is not affected.
                rxne_ = false;
                update_irq();
            }
            return;
        case kIsr:
        case kRdr: return;  // read-only
        case kIcr:
            // Only the flags written with 1 are cleared. RXNE and TXE are not among them: they
            // follow from reading RDR or RXFRQ and from writing TDR.
            if ((value & kFecf) != 0) fe_ = false;
            if ((value & kNcf) != 0) nf_ = false;
            if ((value & kOrecf) != 0) ore_ = false;
            if ((value & kTccf) != 0) tc_ = false;
            // The other clear bits belong to flags this model never sets.
            update_irq();
            return;
        case kTdr:
            // The value is stored even with UE = 0, but tdr_full_ stays false, so a later enable
            // does not send it. With UE = 1 and TE = 0 the character does wait, and goes out after
            // the idle frame once TE is set.
            tdr_ = value & 0x1FFu;
            if (!ue()) {
                diag_.warning(name_, "TDR written while UE = 0: the character is not sent");
                return;
            }
            if (tdr_full_) {
                diag_.warning(name_, "TDR written while TXE = 0: the waiting character is lost");
            }
            // tx_kick() looks at tdr_full_, so the flag must be set first. If the encoder is free,
            // tx_kick() takes the character at once and TXE is already 1 again when update_irq()
            // runs; TC stays 0 until the frame has ended.
            tdr_full_ = true;
            tc_ = false;
            tx_kick();
            update_irq();
            return;
        case kPresc: presc_ = apply_lock(presc_, value & 0xFu, 0xFu, "PRESC"); return;
        default: regs_.report_hole(offset, true); return;
    }
}

void Usart::write_cr1(std::uint32_t value) {
    const std::uint32_t old = cr1_;
    // The lock is judged by the UE in force before this write. One write may therefore set UE
    // together with OVER8, while a write that clears UE cannot change OVER8 in the same step.
    value = apply_lock(old, value, kCr1Locked, "CR1");
    report_unimplemented(kCr1, old, value);
    // Both states have to be taken before cr1_ is replaced, since the helpers read cr1_. Comparing
    // them with the new state starts or stops a direction only on a real change, including when UE
    // rises with TE or RE already set.
    const bool was_tx = tx_enabled();
    const bool was_rx = rx_enabled();
    cr1_ = value;

    // disable() covers both directions, so the separate TE and RE handling below is skipped.
    if ((old & kUe) != 0 && !ue()) {
        disable();
        update_irq();
        return;
    }
    // BRR, PRESC and OVER8 are locked while UE = 1, so checking them once for each enable is
    // enough.
    if ((old & kUe) == 0 && ue()) check_rate();
    if (was_tx && !tx_enabled()) stop_transmitter();
    if (!was_tx && tx_enabled()) start_transmitter();
    if (was_rx && !rx_enabled()) decoder_.listen(false, line_level(rx_line()));
    if (!was_rx && rx_enabled()) start_receiver();
    update_irq();
}

// Builds ISR without side effects. With UE = 0 after disable() the result is 0xC0, TC and TXE;
// enabling with TE and RE on an idle line adds TEACK and REACK, giving 0x6000C0.
std::uint32_t Usart::isr() const {
    std::uint32_t v = 0;
    if (fe_) v |= kFe;
    if (nf_) v |= kNf;
    if (ore_) v |= kOre;
    if (rxne_) v |= kRxne;
    if (tc_) v |= kTc;
    if (!tdr_full_) v |= kTxe;
    if (rx_enabled() && decoder_.busy()) v |= kBusy;
    if (tx_enabled()) v |= kTeack;
    if (rx_enabled()) v |= kReack;
    return v;
}

// Compares only the bits that would change, so rewriting a locked field with its present value
// gives no warning. With cr1_ = 0x0D, a write of 0x802D differs in 0x8020, of which 0x8000 is
// locked; the result is 0x002D, so RXNEIE is taken and OVER8 is not.
std::uint32_t Usart::apply_lock(std::uint32_t old_value, std::uint32_t value, std::uint32_t locked,
                                std::string_view register_name) {
    const std::uint32_t blocked = (old_value ^ value) & locked;
    if (!ue() || blocked == 0) return value;
    diag_.warning(name_, std::string(register_name) + " written while UE = 1: bits " +
                             hex(blocked) + " can change only while UE = 0 and keep their value");
    return (value & ~locked) | (old_value & locked);
}

void Usart::report_unimplemented(std::uint32_t offset, std::uint32_t old_value,
                                 std::uint32_t new_value) {
    // Only bits going from 0 to 1 count, so a read-modify-write that keeps an unmodelled bit set
    // does not report it again. For CR2 going from 0 to 0x2000 (two stop bits) no row matches,
    // while 0x3000 matches the bit 12 row.
    const std::uint32_t newly_set = new_value & ~old_value;
    if (newly_set == 0) return;
    for (const Unmodelled& u : kUnmodelled) {
        if (u.offset == offset && (newly_set & u.mask) != 0) {
            regs_.report_text(offset, std::string(u.what) + " is not modelled");
        }
    }
}

// ---- configuration -----------------------------------------------------------------------

bool Usart::tx_enabled() const {
    return ue() && (cr1_ & kTe) != 0;
}
bool Usart::rx_enabled() const {
    return ue() && (cr1_ & kRe) != 0;
}
bool Usart::swapped() const {
    return (cr2_ & kSwap) != 0;
}

unsigned Usart::stop_bits() const {
    // 00: 1, 10: 2. The half-bit settings (01, 11) are reported and run as 1 and 2.
    return ((cr2_ >> kStopShift) & 2u) != 0 ? 2 : 1;
}

// Returns the length of one bit, or 0 when there is no kernel clock or the divisor is 0, which
// callers take as unable to run. At 16 MHz with PRESC = 0, BRR = 139 gives 8,687,500 ps. With
// OVER8 = 1, BRR = 0x113 gives (0x110 >> 1) | 3 = 139 clocks and the same time.
Picos Usart::bit_time() const {
    const std::uint64_t hz = clocks_.hz(ClockId::Usart1Kernel);
    if (hz == 0) return 0;
    const std::uint64_t divider = kPrescDivider[presc_ < kPrescDivider.size() ? presc_ : 11];
    // One bit lasts BRR kernel clocks; with oversampling by 8, BRR[2:0] holds USARTDIV[3:0]
    // shifted right by one and a bit lasts USARTDIV / 2 clocks.
    const std::uint64_t clocks =
        (cr1_ & kOver8) != 0 ? ((brr_ & 0xFFF0u) >> 1) | (brr_ & 0x7u) : brr_;
    if (clocks == 0) return 0;
    // The product can reach about 1.68e19, beyond a signed 64-bit integer. Adding hz / 2 rounds to
    // the nearest picosecond: two clocks at 48 MHz are 41,666.67 ps and become 41,667.
    const unsigned __int128 ps =
        static_cast<unsigned __int128>(clocks * divider) * kPicosPerSecond + hz / 2;
    return static_cast<Picos>(ps / hz);
}

// Warns about settings but changes none of them.
void Usart::check_rate() {
    // The limit applies to USARTDIV, so the shift of the low bits is undone here for OVER8 = 1:
    // BRR = 0x113 stands for 0x116, or 278, twice the 139 clocks that bit_time() uses.
    const std::uint32_t usartdiv =
        (cr1_ & kOver8) != 0 ? (brr_ & 0xFFF0u) | ((brr_ & 0x7u) << 1) : brr_;
    if (usartdiv < 16) {
        diag_.warning(name_,
                      "BRR = " + std::to_string(brr_) + " is below 16, outside the chip's ratings");
    }
    if ((cr1_ & kOver8) != 0 && (brr_ & 0x8u) != 0) {
        diag_.warning(name_, "BRR bit 3 is set with OVER8 = 1; it must be kept 0 (ignored)");
    }
    if (presc_ >= kPrescDivider.size()) {
        diag_.warning(
            name_, "PRESC = " + std::to_string(presc_) + " is reserved; the model divides by 256");
    }
    if (clocks_.hz(ClockId::Usart1Kernel) == 0) {
        diag_.warning(name_, "enabled without a kernel clock: nothing is sent or received");
    }
}

// ---- transmitter -------------------------------------------------------------------------

void Usart::start_transmitter() {
    tx_line().drive(true);
    // Stays set if tx_kick() finds no bit time, so the idle frame still comes first when a clock
    // change lets the transmitter begin.
    idle_pending_ = true;  // the transmitter opens with an idle frame
    tx_kick();
}

// A character still waiting in TDR is kept, because tdr_full_ is not touched; it follows the idle
// frame of the next start.
void Usart::stop_transmitter() {
    if (encoder_.busy()) {
        diag_.warning(name_, "TE cleared during a frame: the frame is cut short and lost");
    }
    encoder_.abandon();
    sending_data_ = false;
    idle_pending_ = false;
    tx_line().release();  // the pin returns to its port configuration
}

// Starts the next frame if one can start, and otherwise leaves idle_pending_ and tdr_full_ as they
// are, so the request waits for a later call. Every event that may unblock the transmitter calls
// it: enabling, a TDR write, the end of a frame and a clock change.
void Usart::tx_kick() {
    if (!tx_enabled() || encoder_.busy()) return;
    const Picos bit = bit_time();
    if (bit == 0) return;
    const unsigned bits = frame_bits(stop_bits());
    if (idle_pending_) {
        idle_pending_ = false;
        sending_data_ = false;
        encoder_.start(idle_levels(bits), bits, bit);
    } else if (tdr_full_) {
        tdr_full_ = false;  // TXE: the data moved to the shift register
        // The copy lets software refill TDR during the frame while tx_frame_done() still reports
        // the value that was sent. The cast drops bit 8 of TDR, as only 8 data bits are modelled.
        shift_value_ = static_cast<std::uint8_t>(tdr_);
        sending_data_ = true;
        encoder_.start(frame_levels(shift_value_, stop_bits()), bits, bit);
    }
}

void Usart::tx_frame_done() {
    if (sending_data_) {
        SerialFrame f;
        // The start time has to be read before tx_kick() below starts another frame on the same
        // encoder.
        f.start = encoder_.frame_start();
        f.end = scheduler_.now();
        f.value = shift_value_;
        // TC: the last frame is out and nothing waits in TDR. An idle frame does not set it.
        if (!tdr_full_) tc_ = true;
        isr_known_ = false;  // an observer may poll before update_irq() below
        for (auto& fn : sent_) fn(f);
    }
    // Cleared before tx_kick(), which sets it again if a data frame follows. update_irq() comes
    // last so that it sees TXE as the next frame left it.
    sending_data_ = false;
    tx_kick();
    update_irq();
}

// ---- receiver ----------------------------------------------------------------------------

void Usart::start_receiver() {
    // The decoder needs the present level because on_pin() passes on only later changes.
    decoder_.listen(true, line_level(rx_line()));
}

// Fills in the settings for the decoder and returns false when there is no bit time to receive
// with. ONEBIT takes precedence over the oversampling choice.
bool Usart::rx_timing(FrameTiming& timing) const {
    timing.bit_time = bit_time();
    timing.stop_bits = stop_bits();
    if ((cr3_ & kOnebit) != 0) {
        timing.sampling = Sampling::Centre;
    } else {
        timing.sampling = (cr1_ & kOver8) != 0 ? Sampling::Majority8 : Sampling::Majority16;
    }
    return timing.bit_time != 0;
}

void Usart::on_pin(PinFunction& pin, bool level) {
    if (&pin == &rx_line()) decoder_.line(level);
}

void Usart::rx_frame_done(const SerialFrame& frame) {
    // Suppose 0x41 and then 0x42 arrive unread with OVRDIS = 0: the first sets RXNE, the second
    // sets ORE and is lost, and RDR still reads 0x41. Further characters are dropped until ORE is
    // cleared, even if RDR has been read meanwhile. With OVRDIS = 1 the newer character replaces
    // the unread one and ORE stays clear.
    bool lost = true;
    if (ore_) {
        // While ORE is set the receiver raises no new RXNE: the character is dropped.
    } else if (rxne_ && (cr3_ & kOvrdis) == 0) {
        ore_ = true;  // RDR keeps the unread character; the new one is lost
    } else {
        rdr_ = frame.value;
        rxne_ = true;
        // Framing and noise errors accumulate over frames until ICR or disable() clears them. A
        // lost frame does not add its errors.
        fe_ = fe_ || frame.framing_error;
        nf_ = nf_ || frame.noise;
        lost = false;
    }
    isr_known_ = false;  // an observer may poll before update_irq() below
    for (auto& fn : received_) fn(frame, lost);
    update_irq();
}

// ---- enable, clocks, interrupt -----------------------------------------------------------

void Usart::disable() {
    // Clearing UE stops both directions at once, discards what was under way and returns the
    // status flags to their reset state; the configuration and RDR stay.
    encoder_.abandon();
    // cr1_ already has UE = 0 here, so the decoder is stopped explicitly; write_cr1() returns
    // without reaching its own RE handling.
    decoder_.listen(false, line_level(rx_line()));
    tx_pin_.release();
    rx_pin_.release();
    tdr_full_ = false;
    // Together with the empty TDR this puts TC and TXE back to 1, the reset value of ISR.
    tc_ = true;
    idle_pending_ = false;
    sending_data_ = false;
    rxne_ = ore_ = fe_ = nf_ = false;
}

void Usart::on_clock_change() {
    if (!ue()) return;
    // The baud-rate generator counts kernel clocks, so a frame under way speeds up or slows
    // down with the clock from this moment on.
    const Picos bit = bit_time();
    // If the kernel clock has stopped, bit is 0 and both directions are given that as their new
    // bit time.
    encoder_.retime(bit);
    decoder_.retime(bit);
    tx_kick();  // a transmitter waiting for a clock can start now
    update_irq();
}

// Recomputes the level from all sources instead of following single events, so the line stays high
// while any enabled cause remains. ORE counts under RXNEIE as well as EIE: after an overrun with
// RXNEIE set, reading RDR clears RXNE, but the interrupt lasts until ORE is cleared too.
void Usart::update_irq() {
    state_changed();
    const bool rxneie = (cr1_ & kRxneie) != 0;
    const bool level = (rxneie && (rxne_ || ore_)) || ((cr1_ & kTxeie) != 0 && !tdr_full_) ||
                       ((cr1_ & kTcie) != 0 && tc_) || ((cr3_ & kEie) != 0 && (fe_ || nf_ || ore_));
    irq_.set(level);
}

}  // namespace sim
