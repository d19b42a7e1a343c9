/*
 * Simulates an analog-to-digital converter behind its registers, with scheduled events standing
 * for the time the hardware takes. Software turns the regulator on, calibrates, enables, selects
 * channels and sets ADSTART; write_cr() hands each of these control bits to its method. A software
 * start or a matching trigger builds the channel list, and each channel then passes through
 * begin_conversion(), end_sampling() and end_conversion(), which fills DR, sets flags and raises
 * the DMA request. The flags in isr_, masked by ier_, drive the interrupt line. Most misuse is
 * reported through the diagnostics, and where the code does not refuse the action it goes ahead
 * regardless.
 */
#include "soc/adc.h"

#include <algorithm>
#include <cstdio>

#include "soc/adc_analog.h"

namespace sim {

namespace {

using namespace adc_reg;

// Sampling times in half ADC clocks (1.5, 3.5, 7.5, 12.5, 19.5, 39.5, 79.5, 160.5 cycles).
constexpr unsigned kSamplingHalfCycles[8] = {3, 7, 15, 25, 39, 79, 159, 321};
// CCR.PRESC dividers of the asynchronous clock; codes 12..15 are reserved.
constexpr unsigned kPrescDividers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// One bit per channel, from bit 0 up.
constexpr std::uint32_t kChselrBitmapFields = (1u << kChannels) - 1u;
// Two 12-bit thresholds, one in each half-word.
constexpr std::uint32_t kAwdTrFields = 0x0FFF0FFF;
constexpr std::uint32_t kCalfactFields = 0x7F;
constexpr std::uint32_t kAwdTrReset = 0x0FFF0000;  // the watchdog window open: 0 .. 0xFFF

// The analog watchdogs, WAIT, AUTOFF, discontinuous mode and oversampling are kept as storage
// and reported when set. CHSELR's fields are those of its bitmap view; in the sequence view
// (CHSELRMOD) all 32 bits are channel codes.
constexpr RegisterLayout kRegs[] = {
    {"ISR", kIsr, 0, kIsrFields, kIsrFields, kIsrFields},
    {"IER", kIer, 0, kIsrFields, kIsrFields, kIsrFields & ~kAwdFlags},
    {"CR", kCr, 0, kCrFields, kCrFields, kCrFields},
    {"CFGR1", kCfgr1, 0, kCfgr1Fields, kCfgr1Fields,
     kCfgr1Fields & ~(kWait | kAutoff | kDiscen | kAwd1en)},
    {"CFGR2", kCfgr2, 0, kCfgr2Fields, kCfgr2Fields, kCfgr2Fields & ~(kOvse | kTovs | kLftrig)},
    {"SMPR", kSmpr, 0, kSmprFields, kSmprFields, kSmprFields},
    {"AWD1TR", kAwd1tr, kAwdTrReset, kAwdTrFields, kAwdTrFields, kAwdTrFields},
    {"AWD2TR", kAwd2tr, kAwdTrReset, kAwdTrFields, kAwdTrFields, kAwdTrFields},
    {"CHSELR", kChselr, 0, kChselrBitmapFields, 0xFFFFFFFF, 0xFFFFFFFF},
    {"AWD3TR", kAwd3tr, kAwdTrReset, kAwdTrFields, kAwdTrFields, kAwdTrFields},
    {"DR", kDr, 0, 0x0000FFFF, 0, 0x0000FFFF},
    {"AWD2CR", kAwd2cr, 0, kChselrBitmapFields, kChselrBitmapFields, 0},
    {"AWD3CR", kAwd3cr, 0, kChselrBitmapFields, kChselrBitmapFields, 0},
    {"CALFACT", kCalfact, 0, kCalfactFields, kCalfactFields, kCalfactFields},
    {"CCR", kCcr, 0, kCcrFields, kCcrFields, kCcrFields},
};

// The internal channels' voltages, assumed typical values: the temperature sensor at about
// 30 degrees C, the internal reference, and VBAT = 3.3 V through its divider by 3.
constexpr double kTemperatureSensorVolts = 0.76;
constexpr double kVrefintVolts = 1.212;
constexpr double kVbatVolts = 3.3 / 3.0;

// All three numbers are passed whatever the format uses; printf ignores surplus arguments. Text
// beyond 199 characters is cut off.
std::string format(const char* fmt, double a, double b = 0.0, double c = 0.0) {
    char text[200];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

}  // namespace

// The event callbacks capture this, so the object must stay at its address while they exist. The
// threshold registers start from the reset values in the register table, so the two cannot drift
// apart.
Adc::Adc(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diag, Input input)
    : MappedDevice(RegisterMap("ADC1", kBase, kSize, kRegs, diag)),
      scheduler_(scheduler),
      clocks_(clocks),
      diag_(diag),
      input_(std::move(input)),
      awd1tr_(regs_.reset_value(kAwd1tr)),
      awd2tr_(regs_.reset_value(kAwd2tr)),
      awd3tr_(regs_.reset_value(kAwd3tr)),
      calibrated_event_("adc calibration end", [this] { finish_calibration(); }),
      ready_("adc ready",
             [this] {
                 isr_ |= kAdrdy;
                 update_irq();
             }),
      sampled_("adc end of sampling", [this] { end_sampling(); }),
      converted_("adc end of conversion", [this] { end_conversion(); }),
      configured_("adc channel configuration ready", [this] {
          isr_ |= kCcrdy;
          update_irq();
      }) {}

bool Adc::read_is_stable(std::uint32_t offset) const {
    // Reading DR clears EOC; once EOC is clear, reading it again changes nothing.
    if ((offset & ~3u) == kDr) return (isr_ & kEoc) == 0;
    // In read(), no other register changes the converter's state.
    return true;
}

// ---------------------------------------------------------------------------------------------
// Register access

std::uint32_t Adc::read(std::uint32_t offset, unsigned size) {
    std::uint32_t value = 0;
    switch (offset & ~3u) {
        case kIsr: value = isr_; break;
        case kIer: value = ier_; break;
        case kCr: value = cr_; break;
        case kCfgr1: value = cfgr1_; break;
        case kCfgr2: value = cfgr2_; break;
        case kSmpr: value = smpr_; break;
        case kAwd1tr: value = awd1tr_; break;
        case kAwd2tr: value = awd2tr_; break;
        case kChselr: value = chselr_; break;
        case kAwd3tr: value = awd3tr_; break;
        case kDr:
            value = dr_;
            // A read of any byte of DR counts, even one in the upper half-word, because the offset
            // was rounded down to the word.
            if ((isr_ & kEoc) != 0) {
                isr_ &= ~kEoc;
                update_irq();
            }
            break;
        case kAwd2cr: value = awd2cr_; break;
        case kAwd3cr: value = awd3cr_; break;
        case kCalfact: value = calfact_; break;
        case kCcr: value = ccr_; break;
        default: regs_.report_hole(offset & ~3u, false);
    }
    // The whole word is assembled first, then the bytes that the access covers are picked out.
    return read_lanes(value, offset, size);
}

void Adc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    // Both states are taken before the write has any effect, so the rules below judge the
    // converter as software found it.
    const bool converting = (cr_ & kAdstart) != 0;
    const bool enabled = (cr_ & kAden) != 0;
    // Fills the bytes that a narrow write does not cover from the current register, so a byte
    // write leaves its neighbours alone.
    auto merged = [&](std::uint32_t reg) { return merge_lanes(reg, offset, value, size); };
    // Only warns: a write that breaks the rule is still carried out.
    auto restricted = [&](bool violated, const char* rule) {
        if (violated) warn(std::string(register_name(word)) + " written while " + rule);
    };

    switch (word) {
        case kIsr: {
            // Flags are cleared by writing 1.
            const std::uint32_t clear = merge_lanes(0, offset, value, size);
            check_field_write(word, clear);
            isr_ &= ~(clear & kIsrFields);
            update_irq();
            break;
        }
        case kIer: {
            const std::uint32_t v = merged(ier_);
            check_field_write(word, v);
            ier_ = v & kIsrFields;
            update_irq();
            break;
        }
        case kCr: write_cr(merged(cr_)); break;
        case kCfgr1: {
            const std::uint32_t v = merged(cfgr1_);
            restricted(converting, "ADSTART = 1");
            check_field_write(word, v);
            // Compared before cfgr1_ is overwritten, since afterwards the difference would be
            // gone.
            const bool mode_changed = ((v ^ cfgr1_) & kChselrmod) != 0;
            cfgr1_ = v & kCfgr1Fields;
            // Turning DMA off also withdraws a request that is still waiting.
            if ((cfgr1_ & kDmaen) == 0) set_dma_request(false);
            if (mode_changed) {
                // Switching between the bitmap and sequence views counts as a new channel
                // configuration, so CCRDY falls and comes back after the same delay as for a
                // CHSELR write.
                isr_ &= ~kCcrdy;
                const Clock c = clock();
                if (c.source_hz != 0)
                    scheduler_.schedule_in(configured_, c.half_cycles(2 * kConfigReadyClocks));
            }
            break;
        }
        case kCfgr2: {
            const std::uint32_t v = merged(cfgr2_);
            restricted(enabled, "ADEN = 1");
            check_field_write(word, v);
            cfgr2_ = v & kCfgr2Fields;
            break;
        }
        case kSmpr: {
            const std::uint32_t v = merged(smpr_);
            restricted(converting, "ADSTART = 1");
            check_field_write(word, v);
            smpr_ = v & kSmprFields;
            break;
        }
        case kAwd1tr:
        case kAwd2tr:
        case kAwd3tr: {
            // Bound by reference so that the three threshold registers share one path.
            std::uint32_t& reg = word == kAwd1tr ? awd1tr_ : word == kAwd2tr ? awd2tr_ : awd3tr_;
            const std::uint32_t v = merged(reg);
            // Thresholds are storage: the watchdogs are reported when they are switched on.
            check_field_write(word, v);
            reg = v & kAwdTrFields;
            break;
        }
        case kChselr: {
            const bool sequence_view = (cfgr1_ & kChselrmod) != 0;
            // The table lists only the bitmap fields, so the mask is chosen here: in the sequence
            // view a code such as 0xF in the top nibble is valid and must not be reported as
            // reserved.
            const std::uint32_t fields = sequence_view ? 0xFFFFFFFFu : kChselrBitmapFields;
            const std::uint32_t v = merged(chselr_);
            restricted(converting, "ADSTART = 1");
            check_field_write(word, v, fields);
            chselr_ = v & fields;
            // The new selection is applied in the ADC clock domain, then CCRDY rises.
            isr_ &= ~kCcrdy;
            update_irq();
            const Clock c = clock();
            // With the clock off no event is scheduled by this write, so CCRDY does not rise on
            // its account.
            if (c.source_hz != 0)
                scheduler_.schedule_in(configured_, c.half_cycles(2 * kConfigReadyClocks));
            break;
        }
        case kDr: warn("write to the read-only DR ignored"); break;
        case kAwd2cr:
        case kAwd3cr: {
            std::uint32_t& reg = word == kAwd2cr ? awd2cr_ : awd3cr_;
            const std::uint32_t v = merged(reg);
            check_field_write(word, v);
            reg = v & kChselrBitmapFields;
            break;
        }
        case kCalfact: {
            const std::uint32_t v = merged(calfact_);
            restricted(!enabled || converting, "ADEN = 0 or ADSTART = 1");
            check_field_write(word, v);
            calfact_ = v & kCalfactFields;
            break;
        }
        case kCcr: {
            const std::uint32_t v = merged(ccr_);
            restricted(enabled, "ADEN = 1");
            check_field_write(word, v);
            // The reserved code is reported but still stored; clock() then treats it as code 11, a
            // division by 256.
            if (((v >> kPrescPos) & 0xFu) >= 12)
                report(word, 0xFu << kPrescPos, "PRESC code reserved");
            ccr_ = v & kCcrFields;
            break;
        }
        default: regs_.report_hole(word, true);
    }
}

// Splits a CR write into its actions. Their order matters when one write carries several: ADSTP
// comes before ADDIS, so the converter is stopped before it is disabled, and ADEN comes before
// ADSTART, so start() finds it enabled.
void Adc::write_cr(std::uint32_t value) {
    check_field_write(kCr, value);
    // The action bits are set by software and cleared by hardware: writing 0 does nothing,
    // writing 1 to a bit already set does nothing either.
    const std::uint32_t set = value & ~cr_;

    // ADVREGEN is an ordinary level that software can both set and clear, so it is handled by its
    // change and not through the mask of newly set bits.
    if ((value ^ cr_) & kAdvregen) {
        if ((value & kAdvregen) == 0 && (cr_ & kAden) != 0) {
            warn("ADVREGEN cleared while ADEN = 1: ignored");
        } else {
            cr_ ^= kAdvregen;
            // Only the rising edge restarts the start-up time that check_regulator() measures.
            if ((cr_ & kAdvregen) != 0) regulator_on_at_ = scheduler_.now();
        }
    }
    if ((set & kAdcal) != 0) start_calibration();
    if ((set & kAdstp) != 0 && (cr_ & kAdstart) != 0) abort_conversions();
    if ((set & kAddis) != 0) disable();
    if ((set & kAden) != 0) enable();
    if ((set & kAdstart) != 0) start();
    update_irq();
}

// ---------------------------------------------------------------------------------------------
// Regulator, calibration, enable

void Adc::check_regulator(std::string_view what) {
    // Both findings are warnings only; calibration and enabling go on after them.
    if ((cr_ & kAdvregen) == 0) {
        warn_once(std::string(what) + " with the voltage regulator off (ADVREGEN = 0)");
        return;
    }
    const Picos since = scheduler_.now() - regulator_on_at_;
    if (since < kRegulatorStartup) {
        warn(std::string(what) +
             format(" %.2f us after ADVREGEN: the regulator needs 20 us to start",
                    to_seconds(since) * 1e6));
    }
}

// Returns false only for a stopped clock, for which no event time could be computed. A clock that
// is too fast, too slow or wrongly divided is reported, and the caller carries on with it.
bool Adc::check_clock(const Clock& c, std::string_view what) {
    if (c.source_hz == 0) {
        warn_once(std::string(what) + ": the ADC clock is off, nothing happens");
        return false;
    }
    const double hz = c.hz();
    if (hz > kMaxClockHz) {
        warn_once(format("ADC clock %.3f MHz is above the converter's 35 MHz rating", hz / 1e6));
    }
    // LFMEN tells the converter to expect a slow clock, so a low frequency is reported only
    // without it.
    if (hz < kLowFrequencyHz && (ccr_ & kLfmen) == 0) {
        warn_once(format("ADC clock %.3f MHz is below 3.5 MHz with LFMEN = 0", hz / 1e6));
    }
    if (((cfgr2_ >> kCkmodePos) & 3u) == 3u &&
        (clocks_.hz(ClockId::Pclk) != clocks_.hz(ClockId::Sysclk) ||
         clocks_.hz(ClockId::Hclk) != clocks_.hz(ClockId::Sysclk))) {
        warn_once("CKMODE = 11 (PCLK/1) needs the AHB and APB prescalers at 1");
    }
    return true;
}

void Adc::start_calibration() {
    if ((cr_ & (kAden | kAdstart | kAdstp | kAddis)) != 0) {
        warn("ADCAL written while the ADC is enabled: ignored (calibrate with ADEN = 0)");
        return;
    }
    check_regulator("calibration started");
    // Set before the clock is checked: with the clock off no end is scheduled, and software
    // polling ADCAL sees it stay 1.
    cr_ |= kAdcal;
    const Clock c = clock();
    if (!check_clock(c, "calibration")) return;
    // Times are counted in half clocks because sampling and conversion last a whole number of
    // clocks plus a half; whole clock counts are therefore doubled.
    scheduler_.schedule_in(calibrated_event_, c.half_cycles(2 * kCalibrationClocks));
}

void Adc::finish_calibration() {
    cr_ &= ~kAdcal;
    isr_ |= kEocal;
    calfact_ = kCalibrationFactor;
    // The factor also appears in DR, and goes to the DMA when DMAEN is set.
    dr_ = calfact_;
    // With the end time below, this lets enable() refuse an ADEN that comes too soon.
    calibrated_ = true;
    calibration_end_ = scheduler_.now();
    set_dma_request((cfgr1_ & kDmaen) != 0);
    update_irq();
}

void Adc::enable() {
    if ((cr_ & (kAdcal | kAdstp | kAdstart | kAddis)) != 0) {
        warn("ADEN written while ADCAL, ADSTP, ADSTART or ADDIS is 1: ignored");
        return;
    }
    const Clock c = clock();
    // The gap scales with the ADC clock: at 16 MHz four clocks are 250 ns. Without a calibration,
    // or with the clock off, there is nothing to measure and the test is skipped.
    if (calibrated_ && c.source_hz != 0 &&
        scheduler_.now() < calibration_end_ + c.half_cycles(2 * kEnableAfterCalibrationClocks)) {
        warn(
            "ADEN set less than 4 ADC clocks after the calibration ended: the calibration logic "
            "clears it again");
        return;
    }
    check_regulator("ADC enabled");
    cr_ |= kAden;
    if (!check_clock(c, "enable")) return;
    // Kept as well as scheduled, because start() and trigger() hold the first conversion back
    // until this time.
    ready_at_ = scheduler_.now() + c.half_cycles(2 * kReadyClocks);
    scheduler_.schedule(ready_, ready_at_);
}

void Adc::disable() {
    if ((cr_ & kAden) == 0) return;
    // ADDIS is not stored in CR when refused, so software has to write it again after stopping.
    if ((cr_ & kAdstart) != 0) {
        warn("ADDIS written while ADSTART = 1: ignored (stop with ADSTP first)");
        return;
    }
    // Takes effect at once; ADRDY stays until software clears it.
    cr_ &= ~(kAden | kAddis);
    // Otherwise ADRDY could rise for a converter that has already been switched off.
    scheduler_.cancel(ready_);
}

// ---------------------------------------------------------------------------------------------
// Conversions

Adc::Clock Adc::clock() const {
    const unsigned mode = (cfgr2_ >> kCkmodePos) & 3u;
    if (mode == 0) {
        const unsigned code = (ccr_ >> kPrescPos) & 0xFu;
        // The clamp keeps the reserved codes 12 to 15 inside the table.
        return {clocks_.hz(ClockId::AdcKernel), kPrescDividers[std::min(code, 11u)]};
    }
    // Indexed by CKMODE: 1 divides by 2, 2 by 4 and 3 by 1. Entry 0 is only a filler, as mode 0
    // returned above.
    static constexpr unsigned kPclkDividers[4] = {1, 2, 4, 1};
    return {clocks_.hz(ClockId::Pclk), kPclkDividers[mode]};
}

// The channel's SMPSEL bit chooses between the two sampling times in SMPR. A code of 2, for
// example, gives 15 half clocks, which is 7.5 clocks.
unsigned Adc::sampling_half_cycles(int channel) const {
    const bool smp2 = ((smpr_ >> (kSmpselPos + static_cast<unsigned>(channel))) & 1u) != 0;
    return kSamplingHalfCycles[(smpr_ >> (smp2 ? kSmp2Pos : kSmp1Pos)) & 7u];
}

void Adc::start() {
    if ((cr_ & kAden) == 0 || (cr_ & kAddis) != 0) {
        warn("ADSTART written while the ADC is not enabled: ignored");
        return;
    }
    cr_ |= kAdstart;
    if (!ready())
        warn("ADSTART set before ADRDY: the first conversion waits for the ADC to be ready");
    // Without an external trigger the sequence starts now; otherwise ADSTART only arms the
    // converter, and trigger() starts each sequence.
    if (exten() == 0) {
        begin_sequence(std::max(scheduler_.now(), ready_at_), kStartLatencyClocks);
    } else if (extsel() >= 4 && extsel() <= 6) {
        warn_once("EXTSEL selects a trigger the STM32G031 does not have (TRG4..TRG6)");
    }
}

// Called with the number of the trigger that fired; it counts only while ADSTART is set, external
// triggering is on and EXTSEL selects that number.
void Adc::trigger(int trgx) {
    if ((cr_ & kAdstart) == 0 || exten() == 0 || static_cast<unsigned>(trgx) != extsel()) return;
    // A trigger while a conversion runs is ignored.
    if (busy()) return;
    begin_sequence(std::max(scheduler_.now(), ready_at_), kStartLatencyClocks);
}

// Stops at once in the middle of a conversion. The flags and DR stay as they are, so results
// already delivered remain readable. The events must be cancelled, or a late one would finish a
// conversion that no longer belongs to a sequence.
void Adc::abort_conversions() {
    scheduler_.cancel(sampled_);
    scheduler_.cancel(converted_);
    cr_ &= ~(kAdstart | kAdstp);
    sequence_length_ = 0;
}

void Adc::begin_sequence(Picos at, unsigned latency_clocks) {
    sequence_length_ = 0;
    if ((cfgr1_ & kChselrmod) != 0) {
        // Sequence view: SQ1..SQ8, up to the first 0xF; channels 0..14 only.
        for (unsigned i = 0; i < 8; ++i) {
            // Four bits per step, lowest first: 0xFFFFFF52 converts channel 2, then 5, and stops
            // at the first F.
            const unsigned ch = (chselr_ >> (4 * i)) & 0xFu;
            if (ch == 0xF) break;
            sequence_[static_cast<std::size_t>(sequence_length_++)] = static_cast<std::uint8_t>(ch);
        }
    } else {
        const bool down = (cfgr1_ & kScandir) != 0;
        for (int i = 0; i < kChannels; ++i) {
            // With bits 0 and 5 set, the order is 0 then 5, or 5 then 0 when SCANDIR is set.
            const int ch = down ? kChannels - 1 - i : i;
            if ((chselr_ >> ch) & 1u)
                sequence_[static_cast<std::size_t>(sequence_length_++)] =
                    static_cast<std::uint8_t>(ch);
        }
    }
    if (sequence_length_ == 0) {
        warn_once("conversion started with no channel selected in CHSELR: nothing converts");
        return;
    }
    // Held for the whole sequence, so a later clock change does not alter the timing of channels
    // still to come. In continuous mode it is read again for each pass.
    sequence_clock_ = clock();
    if (!check_clock(sequence_clock_, "conversion")) {
        // Leaves no half-built sequence behind when nothing can run.
        sequence_length_ = 0;
        return;
    }
    position_ = 0;
    begin_conversion(at + sequence_clock_.half_cycles(2 * latency_clocks));
}

// Times one channel from its start. With sampling code 0 and RES code 0 the total is 3 + 25 = 28
// half clocks, or 14 clocks: 875 ns at 16 MHz.
void Adc::begin_conversion(Picos at) {
    static constexpr unsigned kConversionHalfCycles[4] = {25, 21, 17, 13};  // 12.5 .. 6.5
    const int ch = sequence_[static_cast<std::size_t>(position_)];
    // Looked up per conversion, since channels in one sequence can use different sampling times.
    const unsigned sampling = sampling_half_cycles(ch);
    conversion_start_ = at;
    conversion_half_cycles_ = sampling + kConversionHalfCycles[(cfgr1_ >> kResPos) & 3u];
    scheduler_.schedule(sampled_, at + sequence_clock_.half_cycles(sampling));
}

void Adc::end_sampling() {
    const int ch = sequence_[static_cast<std::size_t>(position_)];
    isr_ |= kEosmp;
    // The input is read at the end of sampling, and the time elapsed since the start decides how
    // far it has settled.
    sampled_code_ = sample(ch, scheduler_.now() - conversion_start_);
    // Counted from the start of the conversion and not from now, so rounding in the sampling time
    // does not add to the total.
    scheduler_.schedule(converted_,
                        conversion_start_ + sequence_clock_.half_cycles(conversion_half_cycles_));
    update_irq();
}

void Adc::end_conversion() {
    // A result finding the previous one unread is an overrun. With OVRMOD = 0 the data register
    // keeps the older result, and every result is discarded while OVR stays set; with OVRMOD = 1
    // the new one overwrites it.
    if ((isr_ & kEoc) != 0) isr_ |= kOvr;
    // Tested after OVR may just have been set, so with OVRMOD = 0 the very result that causes the
    // overrun is already discarded. While OVR remains set, reading DR does not help: later results
    // are discarded as well.
    const bool keep = (cfgr1_ & kOvrmod) != 0 || (isr_ & kOvr) == 0;
    // A discard or two is what a handler that clears OVR sees; the warning is for OVR left set
    // (nothing clears it, and the readings froze).
    if (keep) {
        dr_ = aligned(sampled_code_);
        // Only an unbroken run of discards leads to the warning.
        discarded_in_a_row_ = 0;
    } else if (++discarded_in_a_row_ == kDiscardsBeforeWarning) {
        warn_once("OVR stays set with OVRMOD = 0: the last " +
                  std::to_string(kDiscardsBeforeWarning) +
                  " results were discarded and more will be until software clears OVR");
    }
    // Set for a discarded result too, so software waiting for EOC is still woken.
    isr_ |= kEoc;

    if (++position_ < sequence_length_) {
        // Later channels follow with no start latency; only the first one in a sequence pays it.
        begin_conversion(scheduler_.now());
    } else {
        isr_ |= kEos;
        // Cleared before a continuous restart, which builds the list afresh and so picks up a
        // changed CHSELR.
        sequence_length_ = 0;
        if ((cfgr1_ & kCont) != 0) {
            begin_sequence(scheduler_.now(), 0);  // continuous: the next sequence follows at once
        } else if (exten() == 0) {
            // With an external trigger ADSTART stays set, so the next trigger can start another
            // sequence.
            cr_ &= ~kAdstart;  // a software-started single sequence ends by itself
        }
    }
    update_irq();
    // Last, so that a DMA that acknowledges at once sees the converter's new state.
    if (keep) set_dma_request((cfgr1_ & kDmaen) != 0);
}

AnalogInput Adc::channel_input(int channel) const {
    // Internal sources count as connected and have no source resistance; a disabled one gives 0 V.
    auto internal = [](bool on, double volts) { return AnalogInput{true, on ? volts : 0.0, 0.0}; };
    switch (channel) {
        case kChannelTemperature: return internal((ccr_ & kTsen) != 0, kTemperatureSensorVolts);
        case kChannelVrefint: return internal((ccr_ & kVrefen) != 0, kVrefintVolts);
        case kChannelVbat: return internal((ccr_ & kVbaten) != 0, kVbatVolts);
        default: return input_ ? input_(channel) : AnalogInput{false, 0.0, -1.0};
    }
}

// Turns the channel's voltage into a code: settle it through the source resistance for the
// sampling time, then quantise it to the current resolution. The checks before that only warn, so
// a wrong setup still yields the value it would lead to.
unsigned Adc::sample(int channel, Picos sampling) {
    const AnalogInput in = channel_input(channel);
    const bool internal = channel >= kChannelTemperature && channel <= kChannelVbat;
    if (internal) {
        const std::uint32_t enable = channel == kChannelTemperature ? kTsen
                                     : channel == kChannelVrefint   ? kVrefen
                                                                    : kVbaten;
        if ((ccr_ & enable) == 0) {
            warn_once("internal channel " + std::to_string(channel) +
                      " converted with its CCR enable bit clear: reads 0 V");
        }
    } else if (!in.connected) {
        // The converter's switch sits on the pad in every mode, so it still converts the pad's
        // voltage; the chip only promises accuracy in analog mode.
        warn_once("channel " + std::to_string(channel) +
                  " converted while its pin is not in analog mode");
    }
    const unsigned bits = resolution_bits();
    const double seconds = to_seconds(sampling);
    // The time needed grows with the resolution, because half an LSB becomes smaller. Inputs that
    // nothing drives are not checked.
    if (adc_analog::drives(in.source_ohms) &&
        seconds < adc_analog::settling_time(in.source_ohms, bits)) {
        // Keyed by channel and not by the text, whose figures can differ from one conversion to
        // the next, so each channel is reported once.
        warn_once(
            "settling " + std::to_string(channel),
            "channel " + std::to_string(channel) +
                format(
                    ": sampling for %.1f ns is too short to settle within 1/2 LSB through %.0f ohm "
                    "(needs %.1f ns)",
                    seconds * 1e9, in.source_ohms,
                    adc_analog::settling_time(in.source_ohms, bits) * 1e9));
    }
    return adc_analog::quantise(adc_analog::settle(in.volts, in.source_ohms, seconds), bits);
}

std::uint32_t Adc::aligned(unsigned code) const {
    // Right-aligned data needs no shift. Left-aligned, 12-bit 0xABC becomes 0xABC0, 8-bit 0xAB
    // becomes 0xAB00 and 6-bit 0x3F becomes 0xFC.
    if ((cfgr1_ & kAlign) == 0) return code;
    const unsigned bits = resolution_bits();
    // Left alignment fills the half-word from the top, except 6-bit data, which is aligned to
    // the top of the low byte.
    return bits == 6 ? code << 2 : code << (16 - bits);
}

// ---------------------------------------------------------------------------------------------
// DMA handshake and interrupt

void Adc::set_dma_request(bool level) {
    // The callback hears only changes of level; raising a request that is already up does not call
    // it again.
    if (level == dma_request_) return;
    // Stored before the call, because the callback may acknowledge at once and come back here with
    // false. Stored afterwards, that nested change would be missed and then overwritten.
    dma_request_ = level;
    if (dma_request_fn_) dma_request_fn_(level);
}

void Adc::dma_acknowledge(bool last) {
    // Dropping the request first lets the next result raise it again as a fresh change.
    set_dma_request(false);
    // One-shot DMA mode: after the DMA's last item the converter stops its sequence, as ADSTP
    // would, so no overrun follows; DR keeps the last result.
    if (last && (cfgr1_ & kDmacfg) == 0 && (cr_ & kAdstart) != 0) {
        // With DMACFG set the converter keeps running past the last item, as a circular DMA
        // transfer needs.
        abort_conversions();
        update_irq();
    }
}

void Adc::update_irq() {
    // The line is a level, not a pulse: it stays up while an enabled flag is set, and falls when
    // software clears the flag or its IER bit.
    irq_.set((isr_ & ier_) != 0);
}

// ---------------------------------------------------------------------------------------------
// Reports

void Adc::check_field_write(std::uint32_t offset, std::uint32_t written) {
    // Uses the field mask from the register table; CHSELR passes its own mask because its layout
    // depends on the mode.
    check_field_write(offset, written, regs_.layout(regs_.index_of(offset)).fields);
}

void Adc::check_field_write(std::uint32_t offset, std::uint32_t written, std::uint32_t fields) {
    const RegisterLayout& layout = regs_.layout(regs_.index_of(offset));
    if ((written & ~fields) != 0) report(offset, written & ~fields, "reserved bits written");
    // Bits that exist in the register but have no effect here. Reserved bits are masked out, so no
    // bit is reported under both headings.
    const std::uint32_t unmodelled = written & fields & ~layout.modelled;
    if (unmodelled != 0) report(offset, unmodelled, "not modelled");
}

void Adc::report(std::uint32_t offset, std::uint32_t bits, std::string_view what) {
    regs_.report_bits(regs_.index_of(offset), bits, what);
}

void Adc::warn(const std::string& text) {
    diag_.warning(name(), text);
}

void Adc::warn_once(const std::string& key, const std::string& text) {
    // insert() reports success only for a key not seen before, so repeats of the same key stay
    // silent for as long as warned_ holds it.
    if (warned_.insert(key).second) diag_.warning(name(), text);
}

}  // namespace sim
