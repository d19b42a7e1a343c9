#include "soc/chip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core_test_support.h"

namespace {

using sim::Chip;
using sim::ClockId;
using sim::Picos;
using sim::PinMode;

constexpr std::uint32_t kRcc = 0x40021000, kIopenr = kRcc + 0x34, kApbenr2 = kRcc + 0x40;
constexpr std::uint32_t kGpioa = 0x50000000, kGpiob = 0x50000400;
constexpr std::uint32_t kSyscfgCfgr1 = 0x40010000;

std::uint32_t peek(Chip& chip, std::uint32_t addr) {
    std::uint32_t v = 0;
    EXPECT_TRUE(chip.bus().read(addr, 4, v));
    return v;
}
void poke(Chip& chip, std::uint32_t addr, std::uint32_t v) {
    EXPECT_TRUE(chip.bus().write(addr, v, 4));
}
void set_bits(Chip& chip, std::uint32_t addr, std::uint32_t bits) {
    poke(chip, addr, peek(chip, addr) | bits);
}

TEST(Chip, PeripheralWithItsClockOffIgnoresWritesAndReadsZero) {
    Chip chip;
    chip.set_strict(true);
    EXPECT_EQ(peek(chip, kGpioa), 0u);  // GPIOA MODER, clock off
    poke(chip, kGpioa, 0x55555555);
    EXPECT_TRUE(chip.diagnostics().stop_requested());  // strict mode reports both accesses
    EXPECT_EQ(chip.diagnostics().unimplemented_accesses().size(), 2u);
    set_bits(chip, kIopenr, 1u);
    EXPECT_EQ(peek(chip, kGpioa), 0xEBFFFFFFu);  // the write was ignored
    EXPECT_EQ(chip.gpioa().pin(0).mode(), PinMode::Analog);
}

TEST(Chip, RemapMovesPortPinPa9ToThePa11Pad) {
    Chip chip;
    set_bits(chip, kIopenr, 1u);
    poke(chip, kGpioa + 0x14, 1u << 9);                                   // ODR9 = 1
    poke(chip, kGpioa, (peek(chip, kGpioa) & ~(3u << 18)) | (1u << 18));  // PA9 output
    EXPECT_TRUE(chip.pad("PA9").level());
    EXPECT_TRUE(chip.pad("PA11").floating());

    set_bits(chip, kSyscfgCfgr1, 1u << 3);  // SYSCFG clock off: ignored
    EXPECT_TRUE(chip.pad("PA11").floating());
    set_bits(chip, kApbenr2, 1u);
    set_bits(chip, kSyscfgCfgr1, 1u << 3);  // PA11_RMP
    EXPECT_TRUE(chip.pad("PA11").level());
    EXPECT_FALSE(chip.pad("PA9").chip_driving());
    EXPECT_EQ(chip.carrier(chip.pad("PA11")), &chip.gpioa().pin(9));
    EXPECT_EQ(chip.carrier(chip.pad("PA9")), nullptr);

    poke(chip, kGpioa + 0x28, 1u << 9);  // BRR9: the PA11 pad follows
    EXPECT_FALSE(chip.pad("PA11").level());
    chip.pad("PA9").add_driver(sim::Strength::Strong).drive(true);
    EXPECT_EQ(peek(chip, kGpioa + 0x10) & (1u << 9), 0u);  // IDR9 reads the PA11 pad
}

TEST(Chip, PadsByNameAndPadChangesInTheTrace) {
    Chip chip;
    EXPECT_EQ(chip.pads().size(), 32u);
    EXPECT_EQ(chip.find_pad("PB15"), &chip.pad("PB15"));
    EXPECT_EQ(chip.find_pad("PC13"), nullptr);
    EXPECT_THROW(chip.pad("PF2"), std::out_of_range);
    const auto before = chip.trace().records();
    chip.pad("PB3").add_driver(sim::Strength::Strong).drive(true);
    EXPECT_EQ(chip.trace().records(), before + 1);
}

// How soon a change of PA1 can have an effect anyone notices follows what takes it: the trace
// only records it; TIM2's channel 2, while PA1 carries it, acts at the filter's end (at once
// without a filter), and not at all while the input is unused or the timer's clock is off. A
// listener that says nothing may act at once. IDR is no stable read while a model changes the pad
// late.
TEST(Chip, QuietTimeOfAPadChangeFollowsTheInputThatTakesIt) {
    Chip chip;
    sim::Pad& pa1 = chip.pad("PA1");
    constexpr std::uint32_t kTim2Ccmr1 = 0x40000018;
    constexpr Picos kNever = sim::kNever;
    constexpr Picos kTk = 62'500;                 // TIM2's clock at 16 MHz, from reset
    EXPECT_EQ(pa1.quiet_after_change(), kNever);  // analog: the trace alone
    set_bits(chip, kIopenr, 1u);
    set_bits(chip, kRcc + 0x3C, 1u);     // TIM2
    poke(chip, kGpioa + 0x20, 2u << 4);  // AFRL: PA1 on AF2, TIM2_CH2
    poke(chip, kGpioa, (peek(chip, kGpioa) & ~(3u << 2)) | (2u << 2));
    EXPECT_EQ(pa1.quiet_after_change(), kNever);  // routed, the input unused
    struct Step {
        const char* what;
        std::uint32_t ccmr1;
        Picos quiet;
    };
    const Step steps[] = {
        {"8 samples at fCK_INT", 0x3100, 8 * kTk},
        {"6 samples at fDTS / 2", 0x4100, 6 * 2 * kTk},
        {"no filter", 0x0100, 0},
        {"an output", 0x0000, kNever},
        {"filtered again", 0x3100, 8 * kTk},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        poke(chip, kTim2Ccmr1, st.ccmr1);
        EXPECT_EQ(pa1.quiet_after_change(), st.quiet);
    }
    poke(chip, kRcc + 0x3C, peek(chip, kRcc + 0x3C) & ~1u);  // TIM2's clock off
    EXPECT_EQ(pa1.quiet_after_change(), kNever);
    set_bits(chip, kRcc + 0x3C, 1u);
    EXPECT_EQ(pa1.quiet_after_change(), 8 * kTk);
    poke(chip, kGpioa, peek(chip, kGpioa) & ~(3u << 2));  // PA1 an input: IDR alone reads it
    EXPECT_EQ(pa1.quiet_after_change(), kNever);

    EXPECT_TRUE(chip.gpioa().read_is_stable(0x10));
    pa1.set_changes_late(true);
    EXPECT_FALSE(chip.gpioa().read_is_stable(0x10));
    EXPECT_TRUE(chip.gpiob().read_is_stable(0x10));
    pa1.set_changes_late(false);
    EXPECT_TRUE(chip.gpioa().read_is_stable(0x10));

    pa1.on_change([](const sim::Pad&) {});
    EXPECT_EQ(pa1.quiet_after_change(), 0u);
}

// TIM3's update, sent out as TRGO, starts a conversion of PA1 (analog mode, a divider on the
// bench); each result reaches SRAM through DMA1 channel 1, but only while DMAMUX channel 0
// selects the ADC's request.
TEST(Chip, TimerTriggersTheConverterWhoseResultsTheDmaMovesThroughTheMux) {
    Chip chip;
    chip.pad("PA1").set_analog_source(1.65, 1000.0);
    set_bits(chip, kIopenr, 1u);           // GPIOA (PA1 stays analog)
    set_bits(chip, kApbenr2, 1u << 20);    // ADC
    set_bits(chip, kRcc + 0x3C, 1u << 1);  // TIM3
    set_bits(chip, kRcc + 0x38, 1u << 0);  // DMA1 and DMAMUX1
    constexpr std::uint32_t kAdc = 0x40012400, kTim3 = 0x40000400, kDma = 0x40020000,
                            kMux = 0x40020800, kResult = 0x20000100;
    auto run_to = [&](Picos t) { chip.scheduler().run_until(t); };
    set_bits(chip, kAdc + 0x08, 1u << 28);  // ADVREGEN
    run_to(30 * sim::kPicosPerMicro);
    poke(chip, kAdc + 0x28, 1u << 1);                  // CHSELR: channel 1
    poke(chip, kAdc + 0x14, 7u);                       // SMPR: 160.5 cycles
    poke(chip, kAdc + 0x0C, 0x400 | (3u << 6) | 0x3);  // rising TRG3, DMA circular
    set_bits(chip, kAdc + 0x08, 1u);                   // ADEN
    run_to(40 * sim::kPicosPerMicro);
    ASSERT_NE(peek(chip, kAdc) & 1u, 0u);  // ADRDY
    set_bits(chip, kAdc + 0x08, 1u << 2);  // ADSTART: armed for the trigger
    poke(chip, kDma + 0x10, kAdc + 0x40);  // CPAR1 = &DR
    poke(chip, kDma + 0x14, kResult);      // CMAR1
    poke(chip, kDma + 0x0C, 1);            // CNDTR1
    poke(chip, kDma + 0x08, 0x5A1);        // CIRC, MINC, 16-bit, EN
    poke(chip, kTim3 + 0x28, 15);          // PSC: 1 MHz from 16 MHz
    poke(chip, kTim3 + 0x2C, 99);          // ARR: an update every 100 us
    poke(chip, kTim3 + 0x04, 0x20);        // MMS = update
    poke(chip, kTim3 + 0x00, 1);           // CEN

    run_to(sim::kPicosPerMilli);  // DMAMUX C0CR still 0: the request goes nowhere
    EXPECT_EQ(peek(chip, kResult), 0u);
    EXPECT_NE(peek(chip, kAdc) & (1u << 4), 0u);  // OVR: nobody read the results
    poke(chip, kAdc, 1u << 4);                    // clear OVR
    (void)peek(chip, kAdc + 0x40);                // and EOC, by reading DR

    poke(chip, kMux + 0x00, 5);  // C0CR: the ADC's request to DMA1 channel 1
    run_to(2 * sim::kPicosPerMilli);
    EXPECT_NEAR(static_cast<double>(peek(chip, kResult)), 2048.0, 8.0);  // 1.65 V of 3.3 V
    EXPECT_EQ(peek(chip, kAdc) & (1u << 4), 0u);
    EXPECT_EQ(peek(chip, kDma + 0x0C), 1u);  // circular: the count reloads
}

// A program that makes the bring-up's four writes and then counts in a loop: the core runs at
// 16 MHz until the PLL locks and at 64 MHz from that moment.
TEST(Chip, CoreClockGoesTo64MHzWhenThePllLocks) {
    Chip chip;
    ASSERT_TRUE(chip.load(core_test::assemble(R"(
.global Reset_Handler
.thumb_func
Reset_Handler:
  ldr r0, =0x40022000
  ldr r1, =0x00040602
  str r1, [r0]          @ FLASH_ACR: two wait states
  ldr r0, =0x40021000
  ldr r1, =0x30000802
  str r1, [r0, #0x0C]   @ PLLCFGR
  ldr r1, [r0]
  ldr r2, =0x01000000
  orrs r1, r2
  str r1, [r0]          @ PLLON
  movs r1, #0x12
  str r1, [r0, #8]      @ SW = PLLRCLK
  ldr r3, =count
  movs r4, #0
loop:
  adds r4, #1
  str r4, [r3]
  b loop
.bss
.global count
.align 2
count: .space 4
)")));
    std::vector<std::pair<Picos, std::uint64_t>> clock_changes;
    chip.rcc().on_change([&] {
        const auto hz = chip.rcc().hz(ClockId::Hclk);
        if (clock_changes.empty() || clock_changes.back().second != hz) {
            clock_changes.emplace_back(chip.scheduler().now(), hz);
        }
    });
    auto count_over = [&](Picos from, Picos to) {
        chip.run_until(from);
        const auto a = *chip.read_global<std::uint32_t>("count");
        chip.run_until(to);
        return *chip.read_global<std::uint32_t>("count") - a;
    };
    constexpr Picos us = sim::kPicosPerMicro;
    const auto slow = count_over(10 * us, 30 * us);
    EXPECT_EQ(chip.cpu().core_clock_hz(), 16'000'000u);
    EXPECT_EQ(chip.cpu().flash_wait_states(), 2u);
    const auto fast = count_over(60 * us, 80 * us);
    EXPECT_EQ(chip.cpu().core_clock_hz(), 64'000'000u);
    EXPECT_NEAR(static_cast<double>(fast), 4.0 * static_cast<double>(slow), 4.0);
    ASSERT_EQ(clock_changes.size(), 1u);
    EXPECT_GT(clock_changes[0].first, sim::Rcc::kPllLockTime);
    EXPECT_LT(clock_changes[0].first, sim::Rcc::kPllLockTime + 2 * us);  // PLLON came early
    EXPECT_EQ(peek(chip, kRcc + 0x08), 0x12u);
    EXPECT_TRUE(chip.diagnostics().warnings().empty()) << chip.diagnostics_listing();
}

TEST(Chip, StrictModeStopsTheRunAtAnUnimplementedBit) {
    Chip chip;
    chip.set_strict(true);
    ASSERT_TRUE(chip.load(core_test::assemble(R"(
.global Reset_Handler, after
.thumb_func
Reset_Handler:
  ldr r0, =0x40021008
  ldr r1, =0x01000000
  str r1, [r0]          @ RCC_CFGR.MCOSEL: the clock output is not modelled
after:
  b after
)")));
    EXPECT_EQ(chip.run_until(sim::kPicosPerMilli), sim::StopReason::StrictStop);
    EXPECT_LT(chip.now(), 10 * sim::kPicosPerMicro);
    ASSERT_EQ(chip.diagnostics().unimplemented_accesses().size(), 1u);
    EXPECT_NE(
        chip.diagnostics_listing().find("RCC: +0x008: CFGR: bits 0x01000000 written as 0x01000000"),
        std::string::npos)
        << chip.diagnostics_listing();
}

// ---- the firmware images -----------------------------------------------------------------

struct PinExpectation {
    const char* pad;
    PinMode mode;
    int af;              // -1: not an alternate function
    const char* signal;  // the peripheral signal the pad carries, or ""
};

struct ImageExpectation {
    const char* program;
    bool remapped;
    std::vector<PinExpectation> serial_pins;   // set by the common bring-up
    std::vector<PinExpectation> program_pins;  // set by the program's own peripherals
};

const std::vector<ImageExpectation>& images() {
    static const std::vector<ImageExpectation> table = {
        {"quadrive",
         true,
         {{"PB7", PinMode::Alternate, 0, "USART1_RX"}, {"PB6", PinMode::Analog, -1, ""}},
         {{"PA11", PinMode::Alternate, 2, "TIM1_CH2"},
          {"PA12", PinMode::Alternate, 2, "TIM1_CH3"},
          {"PA15", PinMode::Alternate, 2, "TIM2_CH1"},
          {"PA1", PinMode::Alternate, 2, "TIM2_CH2"}}},
        {"wavelab",
         true,
         {{"PA11", PinMode::Alternate, 1, "USART1_TX"},
          {"PA12", PinMode::Alternate, 1, "USART1_RX"}},
         {{"PA1", PinMode::Alternate, 2, "TIM2_CH2"}, {"PB5", PinMode::Alternate, 1, "TIM3_CH2"}}},
        {"ohmtrack",
         true,
         {{"PA11", PinMode::Alternate, 1, "USART1_TX"},
          {"PA12", PinMode::Alternate, 1, "USART1_RX"}},
         {{"PA1", PinMode::Analog, -1, ""}}},
        {"sampletap",
         false,
         {{"PB6", PinMode::Alternate, 0, "USART1_TX"}, {"PB7", PinMode::Alternate, 0, "USART1_RX"}},
         {{"PA8", PinMode::Alternate, 2, "TIM1_CH1"},
          {"PB8", PinMode::Output, -1, ""},
          {"PA1", PinMode::Analog, -1, ""}}},
    };
    return table;
}

std::string image_path(const char* program) {
    return std::string(FIRMWARE_DIR) + "/" + program + ".elf";
}

// Boots each image for `run` (2 ms: its bring-up is over by then) and hands the chip to `check`.
template <class Check>
void boot_each_image(Check check, bool strict = false, Picos run = 2 * sim::kPicosPerMilli) {
    for (const auto& image : images()) {
        SCOPED_TRACE(image.program);
        if (!std::filesystem::exists(image_path(image.program))) {
            ADD_FAILURE() << "no image " << image_path(image.program) << " (build `firmware`)";
            continue;
        }
        Chip chip;
        chip.set_strict(strict);
        chip.count_coverage(true);
        std::string error;
        ASSERT_TRUE(chip.load_elf(image_path(image.program), &error)) << error;
        const sim::StopReason stop = chip.run_until(run);
        EXPECT_EQ(stop, sim::StopReason::TimeReached)
            << chip.cpu().fault_report().format() << chip.diagnostics_listing();
        check(chip, image);
    }
}

void expect_pins(Chip& chip, const std::vector<PinExpectation>& pins) {
    for (const auto& pin : pins) {
        const sim::GpioPin* carrier = chip.carrier(chip.pad(pin.pad));
        ASSERT_NE(carrier, nullptr) << pin.pad;
        EXPECT_EQ(carrier->mode(), pin.mode) << pin.pad;
        if (pin.af >= 0) {
            EXPECT_EQ(carrier->af(), static_cast<unsigned>(pin.af)) << pin.pad;
        }
        const std::string routed =
            carrier->signal() != nullptr ? carrier->signal()->function().name() : "";
        EXPECT_EQ(routed, pin.signal) << pin.pad;
    }
}

// After the common bring-up every program runs from the PLL at 64 MHz with two flash wait
// states, with its serial pins (on the remapped pads in three of them) routed to USART1, and
// nothing in the clock, flash, remap or pin set-up outside the chip's ratings.
TEST(ChipFirmware, BringUpEndsAt64MHzWithTheSerialPinsRouted) {
    boot_each_image([](Chip& chip, const ImageExpectation& image) {
        EXPECT_EQ(chip.rcc().system_clock_source(), sim::Rcc::Source::Pllr);
        EXPECT_EQ(chip.rcc().hz(ClockId::Sysclk), 64'000'000u);
        EXPECT_EQ(chip.rcc().hz(ClockId::TimPclk), 64'000'000u);
        EXPECT_EQ(chip.cpu().core_clock_hz(), 64'000'000u);
        EXPECT_EQ(chip.cpu().flash_wait_states(), 2u);
        EXPECT_EQ(chip.syscfg().pa11_remapped(), image.remapped);
        EXPECT_EQ(chip.syscfg().pa12_remapped(), image.remapped);
        expect_pins(chip, image.serial_pins);
        for (const auto& m : chip.diagnostics().warnings()) {
            for (const char* mine : {"RCC", "FLASH", "SYSCFG", "GPIO", "GPIOA", "GPIOB"}) {
                if (m.device == mine) ADD_FAILURE() << m.device << ": " << m.text;
            }
        }
    });
}

// With its own peripherals set up, each program's pins are in the modes of its pin table: the
// PWM outputs and capture/encoder inputs routed to their timer channels (TIM1_CH2/CH3 on the
// remapped pads in the motor controller), the converter input left analog.
TEST(ChipFirmware, ProgramPinsCarryTheirPeripheralSignals) {
    boot_each_image(
        [](Chip& chip, const ImageExpectation& image) { expect_pins(chip, image.program_pins); });
}

// Nothing the programs do in their first 20 ms touches a register or bit the models lack, and
// the coverage listing names every register they touched.
TEST(ChipFirmware, StrictModeFindsNothingUnimplementedAndCoverageNamesTheRegisters) {
    boot_each_image(
        [](Chip& chip, const ImageExpectation& image) {
            EXPECT_TRUE(chip.diagnostics().unimplemented_accesses().empty())
                << chip.diagnostics_listing();
            const std::string coverage = chip.coverage_listing();
            EXPECT_EQ(coverage.find("+0x"), std::string::npos) << coverage;
            if (std::string_view(image.program) != "ohmtrack") return;
            for (const char* line : {"RCC      PLLCFGR    reads        0  writes        1",
                                     "FLASH    ACR        reads        0  writes        1",
                                     "SYSCFG   CFGR1      reads        2  writes        2",
                                     "USART1   BRR        reads        0  writes        1"}) {
                EXPECT_NE(coverage.find(line), std::string::npos) << line << "\n" << coverage;
            }
        },
        true, 20 * sim::kPicosPerMilli);
}

}  // namespace
