#pragma once
// ADC1: the 12-bit successive-approximation converter with its voltage regulator, calibration,
// enable/ready handshake, software and hardware-triggered starts, single and continuous
// sequences over the channels CHSELR selects, per-channel sampling time, the end-of-sampling /
// end-of-conversion / end-of-sequence / overrun flags and their interrupt, and DMA requests.
// Mapped at 0x40012400 with the common register CCR at +0x308.
//
// Every change a read can see happens at a scheduled event (calibration end, ready, end of
// sampling, end of conversion) or at the write that causes it, so status reads are stable
// between events; the one read with a side effect is DR (it clears EOC).
//
// Timing the model assumes: calibration 82 ADC clocks; ADRDY 14 ADC clocks after ADEN (at most
// one conversion time); sampling starts 2 ADC clocks after ADSTART or the trigger edge (the
// start's resynchronisation into the ADC clock); CCRDY 3 ADC clocks after a CHSELR write.
// Each conversion's timing uses the ADC clock of the moment its sequence started.
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "base/time.h"
#include "soc/register_map.h"

namespace sim {

// What a converter channel sees of its pin.
struct AnalogInput {
    bool connected;      // the pin is in analog mode
    double volts;        // the open-circuit voltage of what drives the pad
    double source_ohms;  // that source's impedance; negative when nothing drives the pad
};

namespace adc_reg {
inline constexpr std::uint32_t kIsr = 0x00;
inline constexpr std::uint32_t kIer = 0x04;
inline constexpr std::uint32_t kCr = 0x08;
inline constexpr std::uint32_t kCfgr1 = 0x0C;
inline constexpr std::uint32_t kCfgr2 = 0x10;
inline constexpr std::uint32_t kSmpr = 0x14;
inline constexpr std::uint32_t kAwd1tr = 0x20;
inline constexpr std::uint32_t kAwd2tr = 0x24;
inline constexpr std::uint32_t kChselr = 0x28;
inline constexpr std::uint32_t kAwd3tr = 0x2C;
inline constexpr std::uint32_t kDr = 0x40;
inline constexpr std::uint32_t kAwd2cr = 0xA0;
inline constexpr std::uint32_t kAwd3cr = 0xA4;
inline constexpr std::uint32_t kCalfact = 0xB4;
inline constexpr std::uint32_t kCcr = 0x308;

// ISR flags and the IER enables at the same positions.
inline constexpr std::uint32_t kAdrdy = 1u << 0;
inline constexpr std::uint32_t kEosmp = 1u << 1;
inline constexpr std::uint32_t kEoc = 1u << 2;
inline constexpr std::uint32_t kEos = 1u << 3;
inline constexpr std::uint32_t kOvr = 1u << 4;
inline constexpr std::uint32_t kAwdFlags = 7u << 7;
inline constexpr std::uint32_t kEocal = 1u << 11;
inline constexpr std::uint32_t kCcrdy = 1u << 13;
inline constexpr std::uint32_t kIsrFields = 0x2B9F;

// CR
inline constexpr std::uint32_t kAden = 1u << 0;
inline constexpr std::uint32_t kAddis = 1u << 1;
inline constexpr std::uint32_t kAdstart = 1u << 2;
inline constexpr std::uint32_t kAdstp = 1u << 4;
inline constexpr std::uint32_t kAdvregen = 1u << 28;
inline constexpr std::uint32_t kAdcal = 1u << 31;
inline constexpr std::uint32_t kCrFields = 0x90000017;

// CFGR1
inline constexpr std::uint32_t kDmaen = 1u << 0;
inline constexpr std::uint32_t kDmacfg = 1u << 1;
inline constexpr std::uint32_t kScandir = 1u << 2;
inline constexpr unsigned kResPos = 3;  // 2 bits: 12, 10, 8, 6 bits
inline constexpr std::uint32_t kAlign = 1u << 5;
inline constexpr unsigned kExtselPos = 6;  // 3 bits: TRG0..TRG7
inline constexpr unsigned kExtenPos = 10;  // 2 bits: software, rising, falling, both
inline constexpr std::uint32_t kOvrmod = 1u << 12;
inline constexpr std::uint32_t kCont = 1u << 13;
inline constexpr std::uint32_t kWait = 1u << 14;
inline constexpr std::uint32_t kAutoff = 1u << 15;
inline constexpr std::uint32_t kDiscen = 1u << 16;
inline constexpr std::uint32_t kChselrmod = 1u << 21;
inline constexpr std::uint32_t kAwd1en = 1u << 23;
inline constexpr std::uint32_t kCfgr1Fields = 0x7CE1FDFF;

// CFGR2
inline constexpr std::uint32_t kOvse = 1u << 0;
inline constexpr std::uint32_t kTovs = 1u << 9;
inline constexpr std::uint32_t kLftrig = 1u << 29;
inline constexpr unsigned kCkmodePos = 30;  // 2 bits: async, PCLK/2, PCLK/4, PCLK/1
inline constexpr std::uint32_t kCfgr2Fields = 0xE00003FD;

// SMPR
inline constexpr unsigned kSmp1Pos = 0;
inline constexpr unsigned kSmp2Pos = 4;
inline constexpr unsigned kSmpselPos = 8;  // SMPSELx at bit 8 + x
inline constexpr std::uint32_t kSmprFields = 0x07FFFF77;

// CCR (common)
inline constexpr unsigned kPrescPos = 18;  // 4 bits
inline constexpr std::uint32_t kVrefen = 1u << 22;
inline constexpr std::uint32_t kTsen = 1u << 23;
inline constexpr std::uint32_t kVbaten = 1u << 24;
inline constexpr std::uint32_t kLfmen = 1u << 25;
inline constexpr std::uint32_t kCcrFields = 0x03FC0000;

inline constexpr int kChannels = 19;  // IN0..IN18
inline constexpr int kChannelTemperature = 12;
inline constexpr int kChannelVrefint = 13;
inline constexpr int kChannelVbat = 14;
}  // namespace adc_reg

class Adc : public MappedDevice {
public:
    using Input = std::function<AnalogInput(int channel)>;

    static constexpr std::uint32_t kBase = 0x40012400;
    static constexpr std::uint32_t kSize = 0x400;  // the common CCR included

    static constexpr Picos kRegulatorStartup = 20 * kPicosPerMicro;
    static constexpr unsigned kCalibrationClocks = 82;
    static constexpr unsigned kReadyClocks = 14;
    static constexpr unsigned kStartLatencyClocks = 2;
    static constexpr unsigned kConfigReadyClocks = 3;
    // ADEN set sooner than this after ADCAL fell is cleared again by the calibration logic.
    static constexpr unsigned kEnableAfterCalibrationClocks = 4;
    static constexpr std::uint32_t kCalibrationFactor = 0x40;  // the factor this model "finds"
    static constexpr double kMaxClockHz = 35e6;
    static constexpr double kLowFrequencyHz = 3.5e6;  // below it LFMEN is needed
    static constexpr int kTriggerTim3Trgo = 3;

    // `input` gives the pin channels' analog view (IN0..IN11, IN15..IN18); the internal
    // channels (temperature sensor, VREFINT, VBAT/3) are modelled here.
    Adc(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diag, Input input);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

    IrqLine& irq() { return irq_; }  // line 12

    // A pulse on hardware trigger input TRGx (TIM3's TRGO is TRG3). A pulse has both edges, so
    // it starts a conversion for any EXTEN other than 00 when EXTSEL selects it.
    void trigger(int trgx);

    // The DMA request towards the DMAMUX (request 5): a level, raised when a new result (or the
    // calibration factor) is in DR with DMAEN set, dropped when the DMA acknowledges the item.
    void on_dma_request(std::function<void(bool level)> fn) { dma_request_fn_ = std::move(fn); }
    // The DMA served the request; `last` is its count reaching 0 (ends one-shot DMA mode).
    void dma_acknowledge(bool last);

    // The converter clock now, in Hz (0 when its source is off).
    double clock_hz() const { return clock().hz(); }

private:
    struct Clock {
        std::uint64_t source_hz = 0;
        unsigned divider = 1;
        double hz() const {
            return source_hz == 0 ? 0.0 : static_cast<double>(source_hz) / divider;
        }
        // The duration of `half` half-cycles of this clock.
        Picos half_cycles(std::uint64_t half) const {
            return (half * divider * kPicosPerSecond + source_hz) / (2 * source_hz);
        }
    };

    Clock clock() const;
    unsigned resolution_bits() const { return 12u - 2u * ((cfgr1_ >> adc_reg::kResPos) & 3u); }
    unsigned extsel() const { return (cfgr1_ >> adc_reg::kExtselPos) & 7u; }
    unsigned exten() const { return (cfgr1_ >> adc_reg::kExtenPos) & 3u; }
    unsigned sampling_half_cycles(int channel) const;
    bool ready() const { return (cr_ & adc_reg::kAden) != 0 && !ready_.pending(); }
    bool busy() const { return sampled_.pending() || converted_.pending(); }

    void write_cr(std::uint32_t value);
    void start_calibration();
    void finish_calibration();
    void enable();
    void disable();
    void start();
    void abort_conversions();
    void begin_sequence(Picos at, unsigned latency_clocks);
    void begin_conversion(Picos at);
    void end_sampling();
    void end_conversion();
    unsigned sample(int channel, Picos sampling);
    AnalogInput channel_input(int channel) const;
    std::uint32_t aligned(unsigned code) const;
    void set_dma_request(bool level);
    void update_irq();

    void check_regulator(std::string_view what);
    bool check_clock(const Clock& c, std::string_view what);
    // Reports the reserved and the unmodelled bits of a write of `written` to the register at
    // `offset` (as its layout, or with `fields` where the register's view depends on a mode).
    void check_field_write(std::uint32_t offset, std::uint32_t written);
    void check_field_write(std::uint32_t offset, std::uint32_t written, std::uint32_t fields);
    void report(std::uint32_t offset, std::uint32_t bits, std::string_view what);
    void warn(const std::string& text);
    // Once per `key` (by default the text itself), so a repeated condition is reported once.
    void warn_once(const std::string& key, const std::string& text);
    void warn_once(const std::string& text) { warn_once(text, text); }

    Scheduler& scheduler_;
    const ClockTree& clocks_;
    Diagnostics& diag_;
    Input input_;
    IrqLine irq_{nullptr, 12};
    std::function<void(bool)> dma_request_fn_;

    std::uint32_t isr_ = 0;
    std::uint32_t ier_ = 0;
    std::uint32_t cr_ = 0;
    std::uint32_t cfgr1_ = 0;
    std::uint32_t cfgr2_ = 0;
    std::uint32_t smpr_ = 0;
    std::uint32_t awd1tr_ = 0;
    std::uint32_t awd2tr_ = 0;
    std::uint32_t awd3tr_ = 0;
    std::uint32_t chselr_ = 0;
    std::uint32_t dr_ = 0;
    std::uint32_t awd2cr_ = 0;
    std::uint32_t awd3cr_ = 0;
    std::uint32_t calfact_ = 0;
    std::uint32_t ccr_ = 0;

    Picos regulator_on_at_ = 0;
    bool calibrated_ = false;
    Picos calibration_end_ = 0;
    Picos ready_at_ = 0;
    bool dma_request_ = false;

    // The running sequence.
    std::array<std::uint8_t, adc_reg::kChannels> sequence_{};
    int sequence_length_ = 0;
    int position_ = 0;
    Clock sequence_clock_;
    Picos conversion_start_ = 0;
    unsigned conversion_half_cycles_ = 0;  // sampling + conversion of the current channel
    unsigned sampled_code_ = 0;
    // Results discarded one after another under OVR (OVRMOD = 0); warned about at this many.
    static constexpr unsigned kDiscardsBeforeWarning = 100;
    unsigned discarded_in_a_row_ = 0;

    Event calibrated_event_;
    Event ready_;
    Event sampled_;
    Event converted_;
    Event configured_;

    std::set<std::string> warned_;
};

}  // namespace sim
