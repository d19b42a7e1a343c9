#pragma once
// The reset and clock controller: the internal 16 MHz oscillator, the PLL with its lock time,
// the system clock switch, the bus prescalers, the kernel clock selections and the peripheral
// clock enables. It is the chip's ClockTree: every model asks it for rates and enable bits and
// hears about changes.
//
// What the firmware can notice and the model therefore keeps: the PLL is ready only a lock time
// after PLLON; a switch of CFGR.SW to a source that is not ready is carried out once that source
// is ready, and only then do SWS and every derived clock change; PLLCFGR cannot be changed while
// the PLL runs; the enable bits gate the peripherals' registers (through the bus).
// Not modelled (reported in strict mode when the firmware uses them): HSE, LSI, LSE and the
// clock security system, the clock output (MCO), peripheral resets, sleep-mode enables, the
// TIM1 clock from the PLL Q output, HSI trimming.
#include <array>
#include <cstdint>

#include "base/clock_tree.h"
#include "base/device.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "soc/register_map.h"

namespace sim {

class Rcc : public MappedDevice, public ClockTree {
public:
    static constexpr std::uint32_t kBase = 0x40021000;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr std::uint64_t kHsi16Hz = 16'000'000;
    // The PLL's lock time is not published for this part; 40 us is a typical figure for this
    // kind of PLL and long enough that firmware which does not wait for PLLRDY is noticed.
    static constexpr Picos kPllLockTime = 40 * kPicosPerMicro;
    static constexpr std::uint64_t kMaxSysclkHz = 64'000'000;

    // CFGR.SW / SWS encodings.
    enum class Source : std::uint8_t { Hsisys = 0, Hse = 1, Pllr = 2, Lsi = 3, Lse = 4 };

    Rcc(Scheduler& scheduler, Diagnostics& diag);

    // Device
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

    // ClockTree
    std::uint64_t hz(ClockId id) const override { return rates_[static_cast<std::size_t>(id)]; }
    // Asked on every device access (the bus's clock gate): kept as bits, brought up to date
    // with the enable registers.
    bool enabled(ClockGate gate) const final {
        return (gates_ >> static_cast<unsigned>(gate)) & 1u;
    }
    // The same bits in place, for a reader that keeps the word (the bus): the Rcc object's, so
    // the word stays where it is when a system reset builds the RCC anew in its place.
    const std::uint32_t& gate_bits() const { return gates_; }
    static constexpr std::uint32_t gate_mask(ClockGate gate) {
        return 1u << static_cast<unsigned>(gate);
    }

    // The RCC interrupt (line 4): ready flags of HSI16 and the PLL, with their enables.
    IrqLine& irq() { return irq_; }

    Source system_clock_source() const { return sws_; }
    bool pll_ready() const { return pll_ready_; }

private:
    enum Reg : int {
        kCr,
        kIcscr,
        kCfgr,
        kPllcfgr,
        kCier,
        kCifr,
        kCicr,
        kIoprstr,
        kAhbrstr,
        kApbrstr1,
        kApbrstr2,
        kIopenr,
        kAhbenr,
        kApbenr1,
        kApbenr2,
        kIopsmenr,
        kAhbsmenr,
        kApbsmenr1,
        kApbsmenr2,
        kCcipr,
        kBdcr,
        kCsr,
    };

    void write_cr(std::uint32_t value);
    void write_cfgr(std::uint32_t value);
    void write_pllcfgr(std::uint32_t value);
    void start_pll();
    void pll_locked();
    bool source_ready(Source s);
    void try_switch();
    void update_flags();
    // Recomputes every rate; notifies listeners when a rate or an enable bit changed.
    void update();

    std::uint64_t pll_vco_hz() const;
    std::uint64_t pll_output_hz(std::uint32_t enable_bit, std::uint32_t divider_field) const;

    Scheduler& scheduler_;
    Diagnostics& diag_;
    Event pll_lock_;
    IrqLine irq_;
    bool pll_ready_ = false;
    Source sws_ = Source::Hsisys;
    std::uint64_t pllr_in_use_hz_ = 0;  // PLLRCLK as it was when the switch happened
    std::array<std::uint64_t, 6> rates_{};
    std::uint32_t enables_seen_[4] = {};
    std::uint32_t gates_ = 0;  // enabled(), by ClockGate
    bool gate_from_registers(ClockGate gate) const;
    bool over_rating_ = false;
    bool warned_unready_source_ = false;
};

}  // namespace sim
