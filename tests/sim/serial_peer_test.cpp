#include "bench/serial_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/scheduler.h"
#include "soc/pad.h"
#include "soc/usart_frame_encoder.h"

namespace {

using sim::Pad;
using sim::Picos;
using sim::SerialPeer;

constexpr Picos kMs = sim::kPicosPerMilli;

using Edges = std::vector<std::pair<Picos, bool>>;

struct LoopCase {
    std::uint32_t baud;
    unsigned stop_bits;
    Picos bit;  // 1 s / baud, to the nearest picosecond
};

class PeerLoopback : public ::testing::TestWithParam<LoopCase> {};

// Two peers wired crosswise: each one's transmit pad is the other's receive pad.
TEST_P(PeerLoopback, FramesHaveExactEdgesAndDecodeWithTheirStartTimes) {
    const LoopCase c = GetParam();
    sim::Scheduler s;
    Pad a_to_b("A->B", s);
    Pad b_to_a("B->A", s);
    SerialPeer a(s, a_to_b, b_to_a);
    SerialPeer b(s, b_to_a, a_to_b);
    for (SerialPeer* p : {&a, &b}) {
        p->set_baud(c.baud);
        p->set_stop_bits(c.stop_bits);
    }
    ASSERT_EQ(a.bit_time(), c.bit);
    Edges edges;
    a_to_b.on_change([&](const Pad& p) { edges.emplace_back(s.now(), p.level()); });

    const Picos t0 = 1 * kMs;
    a.send(std::string_view("\x35"), t0);
    a.send(std::string_view("\xC3"), 0);  // queued behind the first, whatever its time
    const unsigned f = 1 + 8 + c.stop_bits;
    EXPECT_EQ(a.idle_at(), t0 + 2 * f * c.bit);
    s.run_until(t0 + 3 * f * c.bit);

    // 0x35: start, then 1 0 1 0 1 1 0 0 (LSB first), stop. 0xC3: start, 1 1 0 0 0 0 1 1, stop.
    const std::vector<std::pair<unsigned, bool>> changes = {
        {0, false}, {1, true}, {2, false}, {3, true},     {4, false},     {5, true},
        {7, false}, {9, true}, {f, false}, {f + 1, true}, {f + 3, false}, {f + 7, true}};
    Edges expected;
    for (auto [bit, level] : changes) expected.emplace_back(t0 + bit * c.bit, level);
    EXPECT_EQ(edges, expected);

    ASSERT_EQ(b.received().size(), 2u);
    EXPECT_EQ(b.received_text(), "\x35\xC3");
    EXPECT_EQ(b.received()[0].start, t0);
    EXPECT_EQ(b.received()[1].start, t0 + f * c.bit);
    EXPECT_FALSE(b.received()[0].framing_error);
    EXPECT_TRUE(a.received().empty());
    EXPECT_FALSE(a.sending());
}

INSTANTIATE_TEST_SUITE_P(Rates, PeerLoopback,
                         ::testing::Values(LoopCase{9600, 1, 104'166'667},
                                           LoopCase{9600, 2, 104'166'667},
                                           LoopCase{115200, 1, 8'680'556},
                                           LoopCase{300, 1, 3'333'333'333}));

TEST(SerialPeer, MakesFramingErrorsAndGlitchesOnPurpose) {
    sim::Scheduler s;
    Pad a_to_b("A->B", s);
    Pad b_to_a("B->A", s);
    SerialPeer a(s, a_to_b, b_to_a);
    SerialPeer b(s, b_to_a, a_to_b);

    a.send_with_framing_error('A', 1 * kMs);
    a.glitch(5 * kMs, 20 * sim::kPicosPerMicro);  // far shorter than half a bit: no start bit
    a.send("Z", 6 * kMs);
    s.run_until(10 * kMs);

    ASSERT_EQ(b.received().size(), 2u);
    EXPECT_EQ(b.received()[0].value, 'A');
    EXPECT_TRUE(b.received()[0].framing_error);
    EXPECT_EQ(b.received()[1].value, 'Z');
    EXPECT_FALSE(b.received()[1].framing_error);
    EXPECT_TRUE(a_to_b.level());  // back to idle after the low stop bit and the glitch
}

// On a single wire the peer hears its own frames and must not take them for replies; what the
// chip drives on the same pad (strongly, over the peer's weak idle level) is decoded.
TEST(SerialPeer, OnASingleWireDecodesOthersButNotItself) {
    sim::Scheduler s;
    Pad line("PB7", s);
    SerialPeer peer(s, line);
    Edges edges;
    line.on_change([&](const Pad& p) { edges.emplace_back(s.now(), p.level()); });

    peer.send("abc", 1 * kMs);
    s.run_until(5 * kMs);
    EXPECT_FALSE(edges.empty());           // its frames are on the pad...
    EXPECT_TRUE(peer.received().empty());  // ...but not in what it received

    sim::FrameEncoder chip(
        s, "chip", [&](bool level) { line.chip_drive(level, false); }, [] {});
    s.run_until(10 * kMs);
    chip.start(sim::frame_levels('Q', 1), sim::frame_bits(1), peer.bit_time());
    s.run_until(12 * kMs);
    line.chip_release();
    EXPECT_EQ(peer.received_text(), "Q");
    EXPECT_EQ(peer.received()[0].start, 10 * kMs);
    EXPECT_TRUE(line.level());  // the peer's weak idle level holds the line again
}

}  // namespace
