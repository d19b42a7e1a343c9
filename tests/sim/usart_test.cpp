#include "soc/usart.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock_tree.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "bench/serial_peer.h"
#include "soc/pad.h"

namespace {

using sim::Pad;
using sim::Picos;
using sim::SerialPeer;
using sim::Usart;

// Register bits as the firmware names them.
constexpr std::uint32_t UE = 1u << 0, RE = 1u << 2, TE = 1u << 3, RXNEIE = 1u << 5, TCIE = 1u << 6,
                        TXEIE = 1u << 7, OVER8 = 1u << 15;
constexpr std::uint32_t STOP_1 = 1u << 13, SWAP = 1u << 15;
constexpr std::uint32_t EIE = 1u << 0, OVRDIS = 1u << 12;
constexpr std::uint32_t FE = 1u << 1, NF = 1u << 2, ORE = 1u << 3, RXNE = 1u << 5, TC = 1u << 6,
                        TXE = 1u << 7;
constexpr std::uint32_t FECF = 1u << 1, NCF = 1u << 2, ORECF = 1u << 3, TCCF = 1u << 6;

constexpr Picos kMs = sim::kPicosPerMilli;
constexpr Picos kUs = sim::kPicosPerMicro;
constexpr Picos kBit = 104'187'500;  // BRR 6668 at 64 MHz: 9598.08 baud
constexpr Picos kFrame = 10 * kBit;

class TestClocks : public sim::ClockTree {
public:
    std::uint64_t hz(sim::ClockId id) const override {
        return id == sim::ClockId::Usart1Kernel ? kernel_ : 64'000'000;
    }
    bool enabled(sim::ClockGate g) const override { return g != sim::ClockGate::Usart1 || gate_; }
    void set_kernel(std::uint64_t hz) {
        kernel_ = hz;
        notify_change();
    }
    void set_gate(bool on) {
        gate_ = on;
        notify_change();
    }

private:
    std::uint64_t kernel_ = 64'000'000;
    bool gate_ = true;
};

// What the GPIO does for a pin in alternate-function mode: the function drives the pad
// push-pull while it drives, and hears the pad's level.
void route(sim::PinFunction& f, Pad& pad) {
    auto apply = [&f, &pad] {
        if (f.driving()) {
            pad.chip_drive(f.drive_level(), false);
        } else {
            pad.chip_release();
        }
    };
    f.on_drive_change(apply);
    pad.on_change([&f](const Pad& p) { f.deliver(p.level()); });
    apply();
    f.deliver(pad.level());
}

using Edges = std::vector<std::pair<Picos, bool>>;

struct Bench {
    sim::Scheduler s;
    TestClocks clocks;
    sim::Diagnostics diag;
    Usart u{"USART1", s, clocks, diag};

    std::uint32_t reg(std::uint32_t offset) { return u.read(offset, 4); }
    std::uint32_t isr() { return reg(Usart::kIsr); }
    void set(std::uint32_t offset, std::uint32_t bits) { u.write(offset, reg(offset) | bits, 4); }
    void clear(std::uint32_t offset, std::uint32_t bits) {
        u.write(offset, reg(offset) & ~bits, 4);
    }
    // The bring-up of the programs: BRR while UE = 0, then RE, TE, UE, one at a time.
    void open(std::uint32_t cr1_after = 0) {
        u.write(Usart::kBrr, 6668, 4);
        set(Usart::kCr1, RE);
        set(Usart::kCr1, TE);
        set(Usart::kCr1, UE);
        if (cr1_after != 0) set(Usart::kCr1, cr1_after);
    }
    // Runs events until an ISR bit of `mask` is set, as a polling loop would (at most 100 ms).
    void run_until_isr(std::uint32_t mask) {
        const sim::Picos deadline = s.now() + 100 * kMs;
        while ((isr() & mask) == 0) {
            ASSERT_NE(s.next_due(), sim::kNever) << "nothing left to happen";
            ASSERT_LE(s.next_due(), deadline)
                << "no ISR bit of 0x" << std::hex << mask << " within 100 ms";
            s.run_until(s.next_due());
        }
    }
    // Records the levels the transmitter drives on a pin function (no pad needed).
    Edges& record(sim::PinFunction& f) {
        auto edges = std::make_unique<Edges>();
        Edges& e = *edges;
        f.on_drive_change([this, &f, &e] {
            if (f.driving()) e.emplace_back(s.now(), f.drive_level());
        });
        recordings.push_back(std::move(edges));
        return e;
    }
    std::vector<std::unique_ptr<Edges>> recordings;
};

// The chip's USART on two pads (TX on PA9, RX on PA10) with a peer at the other end.
struct TwoWireBench : Bench {
    Pad tx_pad{"PA9", s};
    Pad rx_pad{"PA10", s};
    SerialPeer peer{s, rx_pad, tx_pad};
    TwoWireBench() {
        route(u.tx_pin(), tx_pad);
        route(u.rx_pin(), rx_pad);
    }
};

// The levels of one 8N1 frame of 0x35 (start, 1 0 1 0 1 1 0 0, stop) as (bit index, level) at
// each change, and of 0xC3 (start, 1 1 0 0 0 0 1 1, stop).
const std::vector<std::pair<unsigned, bool>> k35 = {{0, false}, {1, true}, {2, false}, {3, true},
                                                    {4, false}, {5, true}, {7, false}, {9, true}};
const std::vector<std::pair<unsigned, bool>> kC3 = {{0, false}, {1, true}, {3, false}, {7, true}};

// ---- registers -----------------------------------------------------------------------------

TEST(UsartRegisters, ResetValues) {
    Bench b;
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {Usart::kCr1, 0},  {Usart::kCr2, 0},  {Usart::kCr3, 0}, {Usart::kBrr, 0},
        {Usart::kGtpr, 0}, {Usart::kRtor, 0}, {Usart::kRqr, 0}, {Usart::kIsr, 0xC0},
        {Usart::kIcr, 0},  {Usart::kRdr, 0},  {Usart::kTdr, 0}, {Usart::kPresc, 0}};
    for (auto [offset, value] : cases) EXPECT_EQ(b.reg(offset), value) << "offset " << offset;
    EXPECT_EQ(b.u.read(Usart::kIsr, 1), 0xC0u);  // a byte read sees the low lane
    EXPECT_TRUE(b.diag.unimplemented_accesses().empty());
    EXPECT_FALSE(b.u.irq().level());
    EXPECT_EQ(b.u.irq().number(), 27);
    EXPECT_EQ(b.u.tx_pin().name(), "USART1_TX");
    EXPECT_EQ(b.u.rx_pin().name(), "USART1_RX");
    EXPECT_FALSE(b.u.tx_pin().driving());
}

TEST(UsartRegisters, ClockGateOffIgnoresWritesAndReadsZero) {
    Bench b;
    b.clocks.set_gate(false);
    b.u.write(Usart::kBrr, 6668, 4);
    b.u.write(Usart::kCr1, TE | UE, 4);
    EXPECT_EQ(b.isr(), 0u);
    b.clocks.set_gate(true);
    EXPECT_EQ(b.reg(Usart::kBrr), 0u);
    EXPECT_EQ(b.reg(Usart::kCr1), 0u);
    EXPECT_EQ(b.isr(), 0xC0u);
}

TEST(UsartRegisters, FirmwareSetUpIsModelledAndOtherFeaturesAreReported) {
    {
        // Everything the programs do: nothing to report in strict mode.
        Bench b;
        b.diag.set_strict(true);
        b.open(RXNEIE);
        b.clear(Usart::kCr1, UE);
        b.set(Usart::kCr2, SWAP);
        b.set(Usart::kCr1, UE);
        b.u.write(Usart::kTdr, 'x', 4);
        b.run_until_isr(TC);
        b.clear(Usart::kCr1, UE);
        b.clear(Usart::kCr2, SWAP);
        b.set(Usart::kCr1, UE);
        b.u.write(Usart::kIcr, TCCF, 4);
        (void)b.reg(Usart::kRdr);
        EXPECT_TRUE(b.diag.unimplemented_accesses().empty());
        EXPECT_TRUE(b.diag.warnings().empty());
        EXPECT_FALSE(b.diag.stop_requested());
    }
    struct Case {
        std::uint32_t offset;
        std::uint32_t value;
        const char* names;
    } const cases[] = {
        {Usart::kCr1, 1u << 10, "CR1.PCE"},
        {Usart::kCr1, 1u << 12, "CR1.M0"},
        {Usart::kCr1, 1u << 29, "CR1.FIFOEN"},
        {Usart::kCr1, 1u << 4, "CR1.IDLEIE"},
        {Usart::kCr2, 1u << 12, "CR2.STOP"},
        {Usart::kCr2, 1u << 14, "CR2.LINEN"},
        {Usart::kCr3, 1u << 7, "CR3.DMAR/DMAT"},
        {Usart::kCr3, 1u << 3, "CR3.HDSEL"},
        {Usart::kRqr, 1u << 1, "RQR.SBKRQ"},
        {Usart::kRtor, 100, "RTOR"},
        {0x30, 1, "no register"},
    };
    for (const Case& c : cases) {
        Bench b;
        b.diag.set_strict(true);
        b.u.write(c.offset, c.value, 4);
        ASSERT_EQ(b.diag.unimplemented_accesses().size(), 1u) << c.names;
        EXPECT_NE(b.diag.unimplemented_accesses()[0].text.find(c.names), std::string::npos)
            << b.diag.unimplemented_accesses()[0].text;
        EXPECT_TRUE(b.diag.stop_requested());
    }
}

TEST(UsartRegisters, BaudRateRegisterBelowSixteenIsWarnedWhenEnabled) {
    Bench b;
    b.u.write(Usart::kBrr, 15, 4);
    EXPECT_TRUE(b.diag.warnings().empty());
    b.set(Usart::kCr1, TE | UE);
    ASSERT_EQ(b.diag.warnings().size(), 1u);
    EXPECT_NE(b.diag.warnings()[0].text.find("below 16"), std::string::npos);
}

// SWAP (like the rest of CR2, BRR and the frame format) changes only while UE = 0.
TEST(UsartRegisters, SwapIsIgnoredWhileEnabledAndTakesEffectWithUeClear) {
    Bench b;
    b.open();
    b.set(Usart::kCr2, SWAP);
    EXPECT_EQ(b.reg(Usart::kCr2), 0u);
    ASSERT_EQ(b.diag.warnings().size(), 1u);
    EXPECT_NE(b.diag.warnings()[0].text.find("CR2 written while UE = 1"), std::string::npos);
    b.u.write(Usart::kBrr, 100, 4);
    EXPECT_EQ(b.reg(Usart::kBrr), 6668u);
    EXPECT_TRUE(b.u.tx_pin().driving());
    EXPECT_FALSE(b.u.rx_pin().driving());

    b.clear(Usart::kCr1, UE);
    EXPECT_FALSE(b.u.tx_pin().driving());  // a disabled USART leaves both pins alone
    b.set(Usart::kCr2, SWAP);
    EXPECT_EQ(b.reg(Usart::kCr2), SWAP);
    b.set(Usart::kCr1, UE);
    EXPECT_TRUE(b.u.rx_pin().driving());  // the transmitter now drives the RX-function pin
    EXPECT_TRUE(b.u.rx_pin().drive_level());
    EXPECT_FALSE(b.u.tx_pin().driving());

    // Both directions really are exchanged: a peer sending into PB6 is heard, and what the
    // USART sends leaves on PB7.
    Pad pb6("PB6", b.s);
    Pad pb7("PB7", b.s);
    SerialPeer peer(b.s, pb6, pb7);
    route(b.u.tx_pin(), pb6);
    route(b.u.rx_pin(), pb7);
    b.s.run_until(b.s.now() + kFrame);  // the idle frame
    b.u.write(Usart::kTdr, 'T', 4);
    peer.send("R", b.s.now());
    b.s.run_until(b.s.now() + 2 * kFrame);
    EXPECT_EQ(peer.received_text(), "T");
    EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('R'));
    EXPECT_EQ(pb6.contentions() + pb7.contentions(), 0u);
}

// ---- transmitter ---------------------------------------------------------------------------

struct TimingCase {
    const char* name;
    std::uint64_t kernel_hz;
    std::uint32_t brr;
    bool over8;
    std::uint32_t presc;
    unsigned stop_bits;
    Picos bit;
};

class UsartFrameTiming : public ::testing::TestWithParam<TimingCase> {};

// Two characters written as the firmware's send loop does: each frame is 10 (or 11) bits on
// the pin, at BRR kernel clocks per bit, after the idle frame that opens the transmitter.
TEST_P(UsartFrameTiming, FramesAreExactWaveformsOnTheTxPin) {
    const TimingCase c = GetParam();
    Bench b;
    b.clocks.set_kernel(c.kernel_hz);
    Edges& edges = b.record(b.u.tx_pin());
    b.u.write(Usart::kPresc, c.presc, 4);
    b.u.write(Usart::kBrr, c.brr, 4);
    if (c.stop_bits == 2) b.set(Usart::kCr2, STOP_1);
    if (c.over8) b.set(Usart::kCr1, OVER8);
    b.set(Usart::kCr1, TE);
    b.set(Usart::kCr1, UE);
    ASSERT_EQ(b.u.bit_time(), c.bit);
    const unsigned f = 9 + c.stop_bits;

    b.u.write(Usart::kTdr, 0x35, 4);  // waits in TDR while the idle frame goes out
    EXPECT_EQ(b.isr() & (TXE | TC), 0u);
    b.s.run_until(f * c.bit - 1);
    EXPECT_EQ(b.isr() & TXE, 0u);
    b.s.run_until(f * c.bit);
    EXPECT_EQ(b.isr() & (TXE | TC), TXE);  // 0x35 moved to the shift register
    b.u.write(Usart::kTdr, 0xC3, 4);
    b.s.run_until(3 * f * c.bit - 1);
    EXPECT_EQ(b.isr() & TC, 0u);
    b.s.run_until(3 * f * c.bit);
    EXPECT_EQ(b.isr() & (TXE | TC), TXE | TC);

    Edges expected = {{0, true}};  // enabling drives the idle level
    for (auto [bit, level] : k35) expected.emplace_back(f * c.bit + bit * c.bit, level);
    for (auto [bit, level] : kC3) expected.emplace_back(2 * f * c.bit + bit * c.bit, level);
    EXPECT_EQ(edges, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UsartFrameTiming,
    ::testing::Values(
        TimingCase{"Brr6668At64MHz", 64'000'000, 6668, false, 0, 1, kBit},
        TimingCase{"Brr1667At16MHz", 16'000'000, 1667, false, 0, 1, kBit},
        // OVER8: BRR[15:4] = 8, BRR[2:0] = 7 -> USARTDIV = 128 + 14 = 142, 71 clocks per bit.
        TimingCase{"Over8", 64'000'000, 0x0087, true, 0, 1, 71 * 15'625},
        // PRESC 3 divides the kernel clock by 6: 6666 clocks of 64 MHz per bit.
        TimingCase{"PrescalerBy6", 64'000'000, 1111, false, 3, 1, 6666 * 15'625},
        TimingCase{"TwoStopBits", 64'000'000, 6668, false, 0, 2, kBit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsartTransmitter, TxeAndTcFollowTheShiftRegisterAndDriveTheirInterrupts) {
    Bench b;
    b.u.write(Usart::kBrr, 6668, 4);
    b.set(Usart::kCr1, TE | UE | TCIE);
    auto at = [&](Picos t, std::uint32_t txe_tc, bool irq, const char* what) {
        b.s.run_until(t);
        EXPECT_EQ(b.isr() & (TXE | TC), txe_tc) << what;
        EXPECT_EQ(b.u.irq().level(), irq) << what;
    };
    at(0, TXE | TC, true, "reset state, TC interrupt pending");
    b.u.write(Usart::kTdr, 'A', 4);
    at(0, 0, false, "A waits behind the idle frame");
    at(kFrame, TXE, false, "A in the shift register");
    b.u.write(Usart::kTdr, 'B', 4);
    at(kFrame, 0, false, "B waits");
    at(2 * kFrame, TXE, false, "A sent, B moved: no TC between back-to-back frames");
    at(3 * kFrame - 1, TXE, false, "B on the line");
    at(3 * kFrame, TXE | TC, true, "B sent");
    b.u.write(Usart::kIcr, TCCF, 4);
    at(3 * kFrame, TXE, false, "TCCF clears TC");

    b.clear(Usart::kCr1, TCIE);
    b.set(Usart::kCr1, TXEIE);
    at(3 * kFrame, TXE, true, "TXE interrupt");
    b.u.write(Usart::kTdr, 'C', 4);
    at(3 * kFrame, TXE, true, "an idle shift register takes C at once");
    at(4 * kFrame, TXE | TC, true, "C sent");
}

TEST(UsartTransmitter, EveryEnableOpensWithAnIdleFrame) {
    {
        // TE set while UE = 1, with a character already waiting in TDR.
        Bench b;
        Edges& edges = b.record(b.u.tx_pin());
        b.u.write(Usart::kBrr, 6668, 4);
        b.set(Usart::kCr1, UE);
        b.u.write(Usart::kTdr, 0x35, 4);
        b.s.run_until(1 * kMs);
        EXPECT_TRUE(edges.empty());  // TE = 0: nothing drives the pin
        b.set(Usart::kCr1, TE);
        b.s.run_until(1 * kMs + 2 * kFrame);
        ASSERT_GE(edges.size(), 2u);
        EXPECT_EQ(edges[0], std::make_pair(1 * kMs, true));
        EXPECT_EQ(edges[1], std::make_pair(1 * kMs + kFrame, false));  // the start bit
    }
    {
        // UE cleared and set again with TE = 1, as around quadrive's swapped reply.
        Bench b;
        b.open();
        b.s.run_until(5 * kMs);
        b.clear(Usart::kCr1, UE);
        b.set(Usart::kCr1, UE);
        Edges& edges = b.record(b.u.tx_pin());
        b.u.write(Usart::kTdr, 0x35, 4);
        EXPECT_EQ(b.isr() & TXE, 0u);
        b.s.run_until(5 * kMs + 2 * kFrame);
        ASSERT_FALSE(edges.empty());
        EXPECT_EQ(edges[0], std::make_pair(5 * kMs + kFrame, false));
    }
}

// The baud-rate generator counts kernel clocks: when the PLL switch comes in the middle of the
// idle frame that TE starts at 16 MHz, the bit under way finishes its remaining clocks at the
// new rate and the rest of the idle frame and the data frame run at 64 MHz bit times.
TEST(UsartTransmitter, KernelClockChangeRetimesTheFrameUnderWay) {
    Bench b;
    b.clocks.set_kernel(16'000'000);  // before the PLL: four times slower
    b.open();
    const Picos slow_bit = 4 * kBit;
    b.u.write(Usart::kTdr, 'U', 4);
    const Picos change = 1 * kMs;  // in the third bit of the idle frame
    b.s.run_until(change);
    b.clocks.set_kernel(64'000'000);
    EXPECT_TRUE(b.diag.warnings().empty());
    const Picos third_bit_left = (3 * slow_bit - change) / 4;
    b.run_until_isr(TC);
    EXPECT_EQ(b.s.now(), change + third_bit_left + 7 * kBit + kFrame);
}

// The receiver likewise samples the rest of a frame at the new bit time: a 0x00 frame from a
// 2400-baud peer, whose clock speeds up four times during data bit 0, has its stop bit sampled
// while the line is still low, long before the slow frame ends.
TEST(UsartReceiver, KernelClockChangeRetimesTheFrameBeingReceived) {
    TwoWireBench b;
    b.clocks.set_kernel(16'000'000);
    b.open();
    b.peer.set_baud(2400);
    const Picos peer_bit = sim::period_ps(2400);
    const Picos t0 = 1 * kMs;
    const std::uint8_t zero = 0x00;
    b.peer.send(std::span<const std::uint8_t>(&zero, 1), t0);
    b.s.run_until(t0 + 3 * peer_bit / 2);
    b.clocks.set_kernel(64'000'000);
    b.s.run_until(t0 + 4 * peer_bit);
    EXPECT_EQ(b.isr() & (RXNE | FE), RXNE | FE);
}

// ---- receiver ------------------------------------------------------------------------------

// The peer sends at 9600 baud; the USART's 9598.08 baud is 0.02 % slower. RXNE rises at the
// stop bit's last sample, 9 + 9/16 of the USART's bits after the start edge.
TEST(UsartReceiver, ReceivesPeerBytesWithRxneAndItsInterrupt) {
    TwoWireBench b;
    b.open(RXNEIE);
    const Picos t0 = 1 * kMs;
    b.peer.send("G", t0);
    const Picos rxne_at = t0 + (153 * kBit) / 16;
    b.s.run_until(rxne_at - 1);
    EXPECT_EQ(b.isr() & RXNE, 0u);
    EXPECT_FALSE(b.u.irq().level());
    EXPECT_TRUE(b.u.read_is_stable(Usart::kRdr));
    b.s.run_until(rxne_at);
    EXPECT_EQ(b.isr() & (RXNE | FE | NF | ORE), RXNE);
    EXPECT_TRUE(b.u.irq().level());
    EXPECT_FALSE(b.u.read_is_stable(Usart::kRdr));  // this read would clear RXNE
    EXPECT_TRUE(b.u.read_is_stable(Usart::kIsr));
    EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('G'));
    EXPECT_EQ(b.isr() & RXNE, 0u);
    EXPECT_FALSE(b.u.irq().level());
    EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('G'));  // RDR keeps the character

    // A back-to-back stream, read as a receive handler does, arrives intact.
    std::string got;
    b.u.on_receive([&](const sim::SerialFrame&, bool lost) {
        if (!lost) got.push_back(static_cast<char>(b.reg(Usart::kRdr)));
    });
    const std::string stream("\x00\xFF\x55\xAA\x80\x01 GETSPD\n", 14);
    b.peer.send(stream, 5 * kMs);
    b.s.run_until(5 * kMs + 15 * kFrame);
    EXPECT_EQ(got, stream);
    EXPECT_EQ(b.isr() & (ORE | FE | NF), 0u);
}

// An observer of a sent character runs before the interrupt line is updated; a status read
// there sees TC set, not the status of the poll before it.
TEST(UsartTransmitter, ObserverOfASentFrameReadsTc) {
    TwoWireBench b;
    b.open();
    b.s.run_until(kFrame);  // the opening idle frame is out
    std::uint32_t at_transmit = 0;
    b.u.on_transmit([&](const sim::SerialFrame&) { at_transmit = b.isr(); });
    b.u.write(Usart::kTdr, 'A', 4);
    b.s.run_until(2 * kFrame - 1);
    EXPECT_EQ(b.isr() & TC, 0u);  // polled while A is on the line
    b.s.run_until(2 * kFrame);
    EXPECT_EQ(at_transmit & TC, TC);
}

// An unread character and a second one: ORE, which keeps the interrupt asserted after RDR is
// read (a handler would run again and again, reading the old character) until ICR.ORECF.
TEST(UsartReceiver, OverrunKeepsOldDataAndTheInterruptUntilOrecf) {
    TwoWireBench b;
    b.open(RXNEIE);
    const Picos t0 = 1 * kMs;
    const Picos peer_frame = 10 * b.peer.bit_time();
    b.peer.send("xyz", t0);
    b.s.run_until(t0 + 2 * peer_frame);
    EXPECT_EQ(b.isr() & (RXNE | ORE), RXNE | ORE);
    EXPECT_TRUE(b.u.irq().level());
    for (int handler_run = 0; handler_run < 2; ++handler_run) {
        EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('x'));
        EXPECT_EQ(b.isr() & (RXNE | ORE), ORE);
        EXPECT_TRUE(b.u.irq().level()) << "ORE keeps the interrupt asserted";
    }
    b.s.run_until(t0 + 3 * peer_frame);  // 'z' arrives while ORE is set: no RXNE
    EXPECT_EQ(b.isr() & (RXNE | ORE), ORE);
    b.u.write(Usart::kIcr, ORECF, 4);
    EXPECT_EQ(b.isr() & ORE, 0u);
    EXPECT_FALSE(b.u.irq().level());
    EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('x'));

    b.peer.send("w", b.s.now());
    b.s.run_until(b.s.now() + peer_frame);
    EXPECT_EQ(b.isr() & RXNE, RXNE);
    EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('w'));
}

TEST(UsartReceiver, WithOverrunDisabledNewDataReplacesUnreadData) {
    TwoWireBench b;
    b.set(Usart::kCr3, OVRDIS);
    b.open(RXNEIE);
    b.peer.send("xy", 1 * kMs);
    b.s.run_until(1 * kMs + 20 * b.peer.bit_time());
    EXPECT_EQ(b.isr() & (RXNE | ORE), RXNE);
    EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('y'));
}

struct LineFault {
    const char* name;
    void (*make)(SerialPeer&, Picos t0);
    bool rxne;
    std::uint8_t value;
    bool fe;
    bool nf;
};

class UsartLineFaults : public ::testing::TestWithParam<LineFault> {};

// Errors reach ISR with the data, and the error interrupt follows EIE alone.
TEST_P(UsartLineFaults, SetTheErrorFlagsTheChipWouldSet) {
    const LineFault c = GetParam();
    TwoWireBench b;
    b.set(Usart::kCr3, EIE);
    b.open();
    c.make(b.peer, 1 * kMs);
    b.s.run_until(1 * kMs + 2 * kFrame);
    const std::uint32_t isr = b.isr();
    EXPECT_EQ((isr & RXNE) != 0, c.rxne);
    EXPECT_EQ((isr & FE) != 0, c.fe);
    EXPECT_EQ((isr & NF) != 0, c.nf);
    EXPECT_EQ(b.u.irq().level(), c.fe || c.nf);
    if (c.rxne) {
        EXPECT_EQ(b.reg(Usart::kRdr), c.value);
    }
    b.u.write(Usart::kIcr, FECF | NCF, 4);
    EXPECT_EQ(b.isr() & (FE | NF), 0u);
    EXPECT_FALSE(b.u.irq().level());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsartLineFaults,
    ::testing::Values(
        LineFault{"LowStopBit", [](SerialPeer& p, Picos t0) { p.send_with_framing_error('Q', t0); },
                  true, 'Q', true, false},
        // A 20 us pulse on an idle line is gone before the start bit's samples: no frame.
        LineFault{"GlitchOnIdleLine", [](SerialPeer& p, Picos t0) { p.glitch(t0, 20 * kUs); },
                  false, 0, false, false},
        // A 2 us pulse over the middle sample of data bit 2 is outvoted, and noted.
        LineFault{"GlitchOnOneSample",
                  [](SerialPeer& p, Picos t0) {
                      p.send(std::string_view("\0", 1), t0);
                      p.glitch(t0 + 3 * kBit + kBit / 2 - 1 * kUs, 2 * kUs);
                  },
                  true, 0x00, false, true},
        // A 40 us pulse reads high at the start bit's 7/16 and 8/16 samples (a false start);
        // the real start edge at 55 us, before the 9/16 sample, must still open a frame.
        LineFault{"GlitchJustBeforeAFrame",
                  [](SerialPeer& p, Picos t0) {
                      p.glitch(t0, 40 * kUs);
                      p.send("K", t0 + 55 * kUs);
                  },
                  true, 'K', false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the stable-state stamp ----------------------------------------------------------------

// Idle skipping takes a device read under an unchanged stamp as still current: every change of
// a stable register's value (or of whether a register is stable) must come with a new stamp,
// through register accesses and through every kind of event: frames in and out, an overrun,
// a false start (the receiver busy and idle again with no character), line faults, disable.
TEST(UsartStamp, EveryChangeAStableReadCouldSeeComesWithANewStamp) {
    TwoWireBench b;
    struct Seen {
        std::uint64_t stamp;
        std::vector<std::uint32_t> values;  // a stable read of each register, or a marker
    };
    auto look = [&] {
        Seen seen{b.u.stable_state_stamp(), {}};
        for (std::uint32_t offset = Usart::kCr1; offset <= Usart::kPresc; offset += 4) {
            seen.values.push_back(b.u.read_is_stable(offset) ? b.u.read(offset, 4) : 0xDEADu);
        }
        return seen;
    };
    int unchanged = 0;
    auto checked = [&](const char* what, auto&& action) {
        const Seen before = look();
        action();
        const Seen after = look();
        if (after.stamp == before.stamp) {
            ++unchanged;
            EXPECT_EQ(after.values, before.values) << what << " at " << b.s.now();
        }
    };
    auto events_until = [&](Picos end) {
        while (b.s.next_due() <= end) checked("event", [&] { b.s.run_until(b.s.next_due()); });
        b.s.run_until(end);
    };

    checked("open", [&] { b.open(RXNEIE); });
    b.peer.send("AB", 1 * kMs);  // B overruns the unread A
    b.peer.glitch(4 * kMs, 40 * kUs);
    b.peer.send_with_framing_error('Q', 6 * kMs);
    events_until(3 * kMs);
    checked("read RDR", [&] { b.reg(Usart::kRdr); });
    checked("clear ORE", [&] { b.u.write(Usart::kIcr, ORECF, 4); });
    checked("send", [&] { b.u.write(Usart::kTdr, 'x', 4); });
    events_until(5 * kMs);
    checked("read ISR", [&] { b.isr(); });
    events_until(8 * kMs);
    checked("clear FE", [&] { b.u.write(Usart::kIcr, FECF, 4); });
    checked("disable", [&] { b.clear(Usart::kCr1, UE); });
    events_until(10 * kMs);
    EXPECT_GT(unchanged, 10) << "the stamp changed at every step: nothing was checked";
}

// ---- enable ---------------------------------------------------------------------------------

TEST(UsartEnable, ClearingUeStopsAtOnceAndResetsTheFlags) {
    TwoWireBench b;
    b.open();
    b.peer.send("xy", 0);  // leaves RXNE and ORE set
    b.s.run_until(3 * kFrame);
    ASSERT_EQ(b.isr() & (RXNE | ORE), RXNE | ORE);
    b.u.write(Usart::kTdr, 'A', 4);
    b.u.write(Usart::kTdr, 'B', 4);  // waits behind A
    Edges edges;
    b.tx_pad.on_change([&](const Pad& p) { edges.emplace_back(b.s.now(), p.level()); });
    b.s.run_until(b.s.now() + 3 * kBit);

    b.clear(Usart::kCr1, UE);  // in the middle of A
    EXPECT_FALSE(b.u.tx_pin().driving());
    EXPECT_EQ(b.isr(), 0xC0u);
    EXPECT_EQ(b.reg(Usart::kRdr), static_cast<std::uint32_t>('x'));

    edges.clear();
    const Picos t_on = b.s.now() + 1 * kMs;
    b.s.run_until(t_on);
    b.set(Usart::kCr1, UE);
    b.s.run_until(t_on + 5 * kFrame);
    // Only the idle level comes back: A was abandoned and B discarded.
    for (const auto& [t, level] : edges) EXPECT_TRUE(level) << "edge at " << t;
    EXPECT_EQ(b.isr() & (TXE | TC), TXE | TC);
}

// ---- quadrive's single wire ------------------------------------------------------------------

// Only PB7 (USART1_RX) is connected. The reply leaves on PB7 while the pins are swapped; the
// receiver then listens to PB6, which is in analog mode, so the reply does not come back.
TEST(UsartSingleWire, ReplyBySwapLeavesOnTheReceivePadWithoutEcho) {
    Bench b;
    Pad pb7("PB7", b.s);
    SerialPeer peer(b.s, pb7);
    route(b.u.rx_pin(), pb7);  // PB6 stays analog: USART1_TX is not routed
    b.open(RXNEIE);
    std::string line;  // what the receive handler would collect
    b.u.on_receive([&](const sim::SerialFrame&, bool lost) {
        if (!lost) line.push_back(static_cast<char>(b.reg(Usart::kRdr)));
    });

    peer.send("GETSPD\n", 1 * kMs);
    b.s.run_until(peer.idle_at() + kFrame);
    EXPECT_EQ(line, "GETSPD\n");

    b.clear(Usart::kCr1, UE);
    b.set(Usart::kCr2, SWAP);
    const Picos t_ue = b.s.now();
    b.set(Usart::kCr1, UE);
    const std::string reply = "Motor Speed: 0 \r\n";
    for (char c : reply) {
        b.u.write(Usart::kTdr, static_cast<std::uint8_t>(c), 4);
        b.run_until_isr(TC);
    }
    b.clear(Usart::kCr1, UE);
    b.clear(Usart::kCr2, SWAP);
    b.set(Usart::kCr1, UE);
    b.u.write(Usart::kIcr, TCCF, 4);

    EXPECT_EQ(peer.received_text(), reply);
    ASSERT_FALSE(peer.received().empty());
    EXPECT_EQ(peer.received().front().start, t_ue + kFrame);  // after the idle frame
    EXPECT_EQ(b.s.now(), t_ue + kFrame + reply.size() * kFrame);
    EXPECT_EQ(line, "GETSPD\n");
    EXPECT_EQ(b.reg(Usart::kCr2) & SWAP, 0u);
    EXPECT_EQ(b.isr() & TC, 0u);
    EXPECT_EQ(pb7.contentions(), 0u);

    peer.send("STOPMT\n", b.s.now());
    b.s.run_until(peer.idle_at() + kFrame);
    EXPECT_EQ(line, "GETSPD\nSTOPMT\n");
    EXPECT_EQ(peer.received_text(), reply);
    EXPECT_TRUE(b.diag.warnings().empty());
}

}  // namespace
