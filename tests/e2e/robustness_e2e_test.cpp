// What a careless bench user or a bad cable does to the instruments: characters typed while a
// reply is on the line or while the motor controller's stop step holds its interrupts, random
// bytes, lines longer than the receive buffer, frames with a low stop bit and glitches. After
// it, each instrument still answers its next command correctly. A line feed first ends whatever
// partial line the noise left, as a user would press Enter.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "instrument.h"

namespace {

using namespace e2e;

// Counts what the chip's receiver completed and what an overrun kept out of RDR.
struct ReceiverTally {
    explicit ReceiverTally(Instrument& i) {
        i.chip().usart1().on_receive([this](const sim::SerialFrame&, bool lost) {
            ++completed;
            if (lost) ++overrun;
        });
    }
    int completed = 0;
    int overrun = 0;
};

std::string reply_to(Instrument& i, std::string_view line) {
    const std::size_t from = i.received_count();
    i.type(line);
    return i.run_until_received("\r\n", 200 * kMs, from);
}

// Random bytes from a fixed seed (the runs stay reproducible), without line feeds so that the
// noise is one garbage line, and a framing error and a glitch in the middle.
void line_noise(Instrument& i, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(64);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
        if (b == '\n') b = '~';
    }
    i.peer().send(std::span<const std::uint8_t>(bytes.data(), 32), i.now());
    i.peer().send_with_framing_error('S', i.now());
    i.peer().glitch(i.peer().idle_at() + 50 * kUs, 20 * kUs);
    i.peer().send(std::span<const std::uint8_t>(bytes.data() + 32, 32), i.peer().idle_at() + kMs);
    i.run_until(i.peer().idle_at() + 5 * kMs);
}

TEST(QuadriveRobustness, ABurstDuringTheReplyIsNotHeardAndTheNextCommandIsAnswered) {
    Instrument q("quadrive");
    std::vector<Picos> heard;  // when the chip's receiver completed a character
    q.chip().usart1().on_receive([&](const sim::SerialFrame& f, bool) { heard.push_back(f.end); });
    q.run_until(50 * kMs);
    const Picos sent = q.send("GETSPD\n");
    q.peer().send(std::string(30, 'x') + "\n", sent + 2 * kMs);  // into the 18 ms reply
    q.run_until(q.peer().idle_at() + 10 * kMs);
    // While the pins are swapped the receiver listens to the unconnected PB6: nothing of the
    // burst reaches it during the 17-character reply. (The peer talks over the reply on the
    // single wire, and the receiver picks the burst up mid-frame afterwards: what it assembles
    // is a garbage line.)
    for (Picos t : heard) {
        EXPECT_FALSE(t > sent + kCharTime && t < sent + 17 * kCharTime) << t;
    }
    EXPECT_EQ(reply_to(q, "\nGETSPD\n"), "Motor Speed: 0 \r\n");
}

TEST(QuadriveRobustness, ABurstDuringTheStopStepOverrunsAndIsSurvived) {
    Instrument q("quadrive");
    ReceiverTally tally(q);
    q.run_until(50 * kMs);
    // A stop at rest: the next tick runs the stop step, whose wait holds the receive interrupt
    // for about 10 ms while 25 characters arrive.
    q.type("STOPMT\n" + std::string(25, 'y') + "\n");
    q.run_for(20 * kMs);
    EXPECT_GT(tally.overrun, 0);
    EXPECT_EQ(reply_to(q, "\nGETSPD\n"), "Motor Speed: 0 \r\n");
    q.type("STARTM\n");
    q.run_for(1 * kS);
    EXPECT_EQ(q.reading("direction"), "cw");
}

TEST(QuadriveRobustness, LineNoiseAndOverLongLines) {
    Instrument q("quadrive");
    q.run_until(50 * kMs);
    line_noise(q, 1);
    // A line longer than the 20-column buffer acts on its first 20 columns.
    q.type("\nSTARTM" + std::string(40, '.') + "\n");
    q.run_for(1 * kS);
    EXPECT_EQ(q.reading("direction"), "cw");
    line_noise(q, 2);
    const std::string reply = reply_to(q, "\nGETSPD\n");
    EXPECT_EQ(reply.rfind("Motor Speed: ", 0), 0u) << reply;
    EXPECT_EQ(q.reading("direction"), "cw");
}

TEST(WavelabRobustness, ABurstDuringAReplyOverrunsAndIsSurvived) {
    Instrument w("wavelab");
    ReceiverTally tally(w);
    w.run_until(50 * kMs);
    const Picos sent = w.send("GETF\n");
    w.peer().send(std::string(40, 'z') + "\n", sent + 5 * kMs);  // into the 60 ms reply
    w.run_until(w.peer().idle_at() + 100 * kMs);
    EXPECT_GT(tally.overrun, 0);
    EXPECT_EQ(reply_to(w, "\nSTART\n"), "PWM running - Duty Cycle = 50%, Frequency =10000 Hz \r\n");
}

TEST(WavelabRobustness, LineNoiseAndOverLongLines) {
    Instrument w("wavelab");
    w.run_until(50 * kMs);
    line_noise(w, 3);
    EXPECT_EQ(reply_to(w, "\nDUTY 30" + std::string(40, '#') + "\n"),
              "PWM Duty cycle changed to 30%\r\n");
    line_noise(w, 4);
    EXPECT_EQ(reply_to(w, "\nFREQ 1000\n"), "PWM frequency changed to 1000 Hz\r\n");
    EXPECT_EQ(reply_to(w, "START\n"), "PWM running - Duty Cycle = 30%, Frequency =1000 Hz \r\n");
}

TEST(OhmtrackRobustness, NoiseOnItsReceivePinChangesNothing) {
    Instrument m("ohmtrack");
    m.set("r", "9950");
    m.run_until(200 * kMs);
    line_noise(m, 5);
    m.type(std::string(100, 'r') + "\n");
    const std::size_t from = m.received_count();
    m.run_for(500 * kMs);
    const auto l = lines(m.received().substr(from));
    EXPECT_GT(l.size(), 15u);
    for (std::size_t i = 1; i < l.size(); ++i) {
        EXPECT_EQ(l[i], "Resistor value: 9950 ohm") << i;
    }
}

TEST(SampletapRobustness, AfterNoiseAnyKeyStopsAndAStarts) {
    Instrument s("sampletap");
    s.run_until(500 * kMs);
    line_noise(s, 6);
    s.type("x");
    s.run_for(300 * kMs);
    const std::string quiet = s.received();
    s.run_for(500 * kMs);
    EXPECT_EQ(s.received(), quiet);
    s.type("a");
    s.run_for(500 * kMs);
    const auto l = lines(s.received().substr(quiet.size()));
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l.back(), "Value: 748");
}

}  // namespace
