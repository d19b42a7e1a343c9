#include "soc/gpio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "soc/alternate_functions.h"

// Counts heap allocations, so a test can show that the edge path allocates nothing. The
// replacement pairs malloc with free, which the standard allows and GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::size_t g_allocations = 0;
}
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using sim::GpioPort;
using sim::Pad;
using sim::PinFunction;
using sim::PinMode;
using sim::Pull;
using sim::Strength;

constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10,
                        kOdr = 0x14, kBsrr = 0x18, kAfrl = 0x20, kAfrh = 0x24, kBrr = 0x28;

// Two ports with one pad per pin, and the peripheral signals the programs route.
struct GpioTest : ::testing::Test {
    sim::Scheduler scheduler;
    sim::Diagnostics diag;
    PinFunction tim1_ch2{"TIM1_CH2"}, tim2_ch1{"TIM2_CH1"}, tim2_ch2{"TIM2_CH2"},
        usart1_tx{"USART1_TX"}, usart1_rx{"USART1_RX"};
    sim::PinMux mux{diag};
    std::vector<std::unique_ptr<Pad>> pads;
    std::unique_ptr<GpioPort> a, b;

    GpioTest() {
        for (PinFunction* fn : {&tim1_ch2, &tim2_ch1, &tim2_ch2, &usart1_tx, &usart1_rx}) {
            mux.add(*fn);
        }
        a = std::make_unique<GpioPort>(GpioPort::kPortA, mux, scheduler, diag);
        b = std::make_unique<GpioPort>(GpioPort::kPortB, mux, scheduler, diag);
        for (GpioPort* port : {a.get(), b.get()}) {
            for (int n = 0; n < 16; ++n) {
                pads.push_back(std::make_unique<Pad>(
                    "P" + std::string(1, port->port()) + std::to_string(n), scheduler));
                port->connect(n, pads.back().get());
            }
        }
    }
    Pad& pad(GpioPort& port, int n) { return *port.pin(n).pad(); }
    // Field `n` of a register of 2-bit (or 4-bit) fields set to `v` by read-modify-write.
    void field(GpioPort& port, std::uint32_t offset, int n, unsigned width, std::uint32_t v) {
        const std::uint32_t mask = ((1u << width) - 1u) << (width * n);
        port.write(offset, (port.read(offset, 4) & ~mask) | (v << (width * n)), 4);
    }
    void af(GpioPort& port, int n, std::uint32_t number) {
        field(port, n < 8 ? kAfrl : kAfrh, n % 8, 4, number);
    }
};

TEST_F(GpioTest, ResetValuesPutTheDebugPinsInTheirAlternateFunction) {
    EXPECT_EQ(a->read(kModer, 4), 0xEBFFFFFFu);
    EXPECT_EQ(a->read(kOspeedr, 4), 0x0C000000u);
    EXPECT_EQ(a->read(kPupdr, 4), 0x24000000u);
    EXPECT_EQ(b->read(kModer, 4), 0xFFFFFFFFu);
    EXPECT_EQ(b->read(kOspeedr, 4), 0u);
    EXPECT_EQ(b->read(kPupdr, 4), 0u);
    for (std::uint32_t offset : {kOtyper, kOdr, kAfrl, kAfrh}) {
        EXPECT_EQ(a->read(offset, 4), 0u) << offset;
    }
    EXPECT_EQ(a->read(kIdr, 4), 1u << 13);  // the pulled-up SWDIO reads back
    EXPECT_TRUE(pad(*a, 13).level());       // SWDIO pulled up
    EXPECT_FALSE(pad(*a, 14).level());
    EXPECT_FALSE(pad(*a, 14).floating());  // SWCLK pulled down
    EXPECT_TRUE(pad(*a, 0).floating());
    EXPECT_EQ(a->pin(8).mode(), PinMode::Analog);
    scheduler.run_until(sim::kPicosPerMilli);
    EXPECT_TRUE(diag.unimplemented_accesses().empty());  // the debug port is not reported
}

TEST_F(GpioTest, OutputRegistersAndSetWinsInBsrr) {
    field(*b, kModer, 8, 2, 1);  // PB8 output, push-pull
    EXPECT_FALSE(pad(*b, 8).level());
    EXPECT_TRUE(pad(*b, 8).chip_driving());

    b->write(kBsrr, (1u << 8) | (1u << 24), 4);  // set and reset PB8: set wins
    EXPECT_TRUE(pad(*b, 8).level());
    EXPECT_EQ(b->read(kOdr, 4), 1u << 8);
    EXPECT_EQ(b->read(kBsrr, 4), 0u);  // write-only
    b->write(kBsrr, 1u << 24, 4);
    EXPECT_FALSE(pad(*b, 8).level());
    b->write(kBsrr, 1u << 8, 4);
    b->write(kBrr, 1u << 8, 4);
    EXPECT_FALSE(pad(*b, 8).level());
    EXPECT_EQ(b->read(kBrr, 4), 0u);
    b->write(kBsrr + 2, 1u << 8, 2);  // halfword write to the reset half
    b->write(kOdr, 1u << 8, 4);
    EXPECT_TRUE(pad(*b, 8).level());
    b->write(kBsrr + 2, 1u << 8, 2);
    EXPECT_FALSE(pad(*b, 8).level());
    EXPECT_EQ(b->read(kIdr, 4), 0u);  // the output is read back through the input
    b->write(kOdr, 1u << 8, 4);
    EXPECT_EQ(b->read(kIdr, 4), 1u << 8);
}

TEST_F(GpioTest, OpenDrainOnlyPullsLow) {
    auto& peer = pad(*a, 5).add_driver(Strength::Weak);  // a pull-up on the bench
    peer.drive(true);
    field(*a, kModer, 5, 2, 1);
    a->write(kOtyper, 1u << 5, 4);
    EXPECT_FALSE(pad(*a, 5).level());  // ODR 0: driven low
    a->write(kOdr, 1u << 5, 4);
    EXPECT_TRUE(pad(*a, 5).level());  // released: the bench pull-up shows
    peer.release();
    EXPECT_TRUE(pad(*a, 5).floating());
    field(*a, kPupdr, 5, 2, 1);  // internal pull-up
    EXPECT_TRUE(pad(*a, 5).level());
    EXPECT_FALSE(pad(*a, 5).floating());
    EXPECT_EQ(pad(*a, 5).contentions(), 0u);
}

TEST_F(GpioTest, InputReadsThePadAnalogReadsZeroAndDropsThePull) {
    auto& source = pad(*a, 1).add_driver(Strength::Strong);
    source.drive(true);
    EXPECT_EQ(a->read(kIdr, 4) & 2u, 0u);  // analog at reset: digital input off
    field(*a, kModer, 1, 2, 0);
    EXPECT_EQ(a->read(kIdr, 4) & 2u, 2u);
    source.drive(false);
    EXPECT_EQ(a->read(kIdr, 4) & 2u, 0u);
    source.release();
    field(*a, kPupdr, 1, 2, 1);
    EXPECT_EQ(a->read(kIdr, 4) & 2u, 2u);
    field(*a, kModer, 1, 2, 3);  // analog: pull off, input off
    EXPECT_TRUE(pad(*a, 1).floating());
    EXPECT_EQ(a->read(kIdr, 4) & 2u, 0u);
}

TEST_F(GpioTest, AlternateFunctionRoutesThePeripheralSignalBothWays) {
    // PA9 on AF2 is TIM1_CH2: the timer's output reaches the pad.
    af(*a, 9, 2);
    field(*a, kModer, 9, 2, 2);
    EXPECT_TRUE(tim1_ch2.routed());
    tim1_ch2.drive(true);
    EXPECT_TRUE(pad(*a, 9).level());
    tim1_ch2.drive(false);
    EXPECT_FALSE(pad(*a, 9).level());
    tim1_ch2.release();
    EXPECT_FALSE(pad(*a, 9).chip_driving());

    // PA15 on AF2 is TIM2_CH1, an input: bench edges reach the timer with their times.
    std::vector<std::pair<sim::Picos, bool>> heard;
    tim2_ch1.on_pin_change([&](bool level) { heard.emplace_back(scheduler.now(), level); });
    auto& encoder = pad(*a, 15).add_driver(Strength::Strong);
    encoder.drive(false);
    field(*a, kModer, 15, 2, 2);
    af(*a, 15, 2);
    scheduler.set_now(5000);
    encoder.drive(true);
    scheduler.set_now(7000);
    encoder.drive(false);
    EXPECT_EQ(heard,
              (std::vector<std::pair<sim::Picos, bool>>{{0, false}, {5000, true}, {7000, false}}));
    EXPECT_EQ(a->read(kIdr, 4) & (1u << 15), 0u);  // and IDR follows the pad in AF mode too
}

TEST_F(GpioTest, WrongAlternateFunctionLeavesThePinUnconnectedAndIsReported) {
    // The USART on PA9 but with AF2: PA9 carries TIM1_CH2, not USART1_TX.
    field(*a, kModer, 9, 2, 2);
    af(*a, 9, 2);
    usart1_tx.drive(false);
    EXPECT_FALSE(usart1_tx.routed());
    EXPECT_FALSE(pad(*a, 9).chip_driving());

    // PA8 on AF3: nothing on this chip. Reported once it stays so past the grace time.
    field(*a, kModer, 8, 2, 2);
    af(*a, 8, 3);
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
    scheduler.run_until(GpioPort::kUnconnectedGrace);
    ASSERT_EQ(diag.unimplemented_accesses().size(), 1u);
    EXPECT_NE(diag.unimplemented_accesses()[0].text.find("PA8: AF3"), std::string::npos);
}

TEST_F(GpioTest, ModerBeforeAfrIsNotReportedWhenAfrFollowsPromptly) {
    field(*a, kModer, 9, 2, 2);  // AF0 on PA9 for a moment: no function there
    scheduler.set_now(GpioPort::kUnconnectedGrace / 2);
    af(*a, 9, 1);
    EXPECT_TRUE(usart1_tx.routed());
    scheduler.run_until(10 * GpioPort::kUnconnectedGrace);
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
}

TEST_F(GpioTest, OneSignalOnTwoPinsDrivesBothAndListensToTheFirst) {
    field(*a, kModer, 9, 2, 2);
    af(*a, 9, 1);                // PA9 AF1 = USART1_TX
    field(*b, kModer, 6, 2, 2);  // PB6 AF0 = USART1_TX
    usart1_tx.drive(true);
    EXPECT_TRUE(pad(*a, 9).level());
    EXPECT_TRUE(pad(*b, 6).level());
    EXPECT_EQ(diag.warnings().size(), 1u);
    field(*a, kModer, 9, 2, 3);  // PA9 back to analog: PB6 still carries it
    EXPECT_FALSE(pad(*a, 9).chip_driving());
    EXPECT_TRUE(usart1_tx.routed());
    field(*b, kModer, 6, 2, 3);
    EXPECT_FALSE(usart1_tx.routed());
}

TEST_F(GpioTest, ConnectMovesThePinToAnotherPad) {
    // What the PA11 remap does: port pin PA9 leaves its own pad for the PA11 pad.
    field(*a, kModer, 9, 2, 2);
    af(*a, 9, 2);
    tim1_ch2.drive(true);
    EXPECT_TRUE(pad(*a, 9).level());
    Pad& pa9 = pad(*a, 9);
    Pad& pa11 = pad(*a, 11);
    a->connect(11, nullptr);
    a->connect(9, &pa11);
    EXPECT_TRUE(pa11.level());
    EXPECT_FALSE(pa9.chip_driving());
    tim1_ch2.drive(false);
    EXPECT_FALSE(pa11.level());
    auto& probe = pa9.add_driver(Strength::Strong);
    probe.drive(true);  // the old pad no longer reaches the pin
    EXPECT_EQ(a->read(kIdr, 4) & (1u << 9), 0u);
}

TEST_F(GpioTest, EdgesAllocateNothing) {
    field(*a, kModer, 15, 2, 2);
    af(*a, 15, 2);
    field(*a, kModer, 9, 2, 2);
    af(*a, 9, 2);
    int heard = 0;
    tim2_ch1.on_pin_change([&](bool) { ++heard; });
    auto& encoder = pad(*a, 15).add_driver(Strength::Strong);
    const std::size_t before = g_allocations;
    for (int k = 0; k < 1000; ++k) {
        encoder.drive((k & 1) == 0);
        tim1_ch2.drive((k & 1) == 0);
    }
    EXPECT_EQ(g_allocations, before);
    EXPECT_EQ(heard, 1000);
}

TEST(AlternateFunctionMap, SignalsTheProgramsUse) {
    struct Case {
        char port;
        int pin, af;
        const char* signal;
    };
    const Case cases[] = {
        {'A', 8, 2, "TIM1_CH1"},  {'A', 9, 2, "TIM1_CH2"},  {'A', 10, 2, "TIM1_CH3"},
        {'A', 15, 2, "TIM2_CH1"}, {'A', 1, 2, "TIM2_CH2"},  {'B', 5, 1, "TIM3_CH2"},
        {'A', 9, 1, "USART1_TX"}, {'B', 6, 0, "USART1_TX"}, {'A', 10, 1, "USART1_RX"},
        {'B', 7, 0, "USART1_RX"}, {'A', 9, 0, ""},          {'B', 5, 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::alternate_function(c.port, c.pin, c.af), c.signal)
            << c.port << c.pin << " AF" << c.af;
    }
    EXPECT_EQ(sim::adc_channel_pad(1), "PA1");
    EXPECT_EQ(sim::adc_channel_pad(12), "");
}

}  // namespace
