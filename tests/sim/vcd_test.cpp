/*
 * Checks the VCD writer by its exact text and by what sigrok reads back from the file. The tests
 * own a Scheduler and move its time by hand; a traced pad that changes level is recorded at that
 * time, while bytes and bare wires are passed to the writer with a time of their own. Each writer
 * lives in an inner block, and the file is read or decoded only after that block has ended and the
 * writer is destroyed. Times must be handed over in ascending order, which the sigrok test ensures
 * by sorting its edges first.
 */
#include "host/vcd_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "soc/pad.h"

namespace {

using sim::Pad;
using sim::Picos;
using sim::Strength;
using sim::VcdWriter;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "vcd_" + name + ".vcd";
}

// Returns what the command prints on standard output. A command that cannot be started gives an
// empty string, just like one that prints nothing, and the exit status is dropped, so callers add
// 2>&1 when they want error text in the comparison.
std::string run(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    return out;
}

TEST(VcdWriter, WritesPadChangesAndBytesAtExactPicoseconds) {
    sim::Scheduler s;
    Pad pa9("PA9", s), pb7("PB7", s);
    auto& drive = pa9.add_driver(Strength::Strong);
    // Driven before the trace starts, so PA9 appears as 1 in the initial dump and not as a change.
    drive.drive(true);
    const std::string path = temp_path("format");
    {
        VcdWriter vcd(path);
        ASSERT_TRUE(vcd.ok());
        vcd.trace(pa9);
        vcd.trace(pb7);  // floating
        const int rx = vcd.add_byte("PB7_rx");
        s.set_now(15'625);  // one 64 MHz cycle
        drive.drive(false);
        s.set_now(104'166'667);
        pb7.chip_pull(sim::Pull::Up);
        drive.drive(true);
        vcd.byte(rx, 'A', 104'166'667);
        // Two edges on PA9, the pull-up on PB7 and the byte make four; the initial values are not
        // counted.
        EXPECT_EQ(vcd.changes(), 4u);
    }
    // Identifiers follow the order of declaration: !, \" and #. The three events at 104166667
    // share one time line and keep their call order, and 'A' is written as its code, 65.
    EXPECT_EQ(slurp(path),
              "$version boardsim pad trace $end\n"
              "$timescale 1 ps $end\n"
              "$scope module chip $end\n"
              "$var wire 1 ! PA9 $end\n"
              "$var wire 1 \" PB7 $end\n"
              "$var real 1 # PB7_rx $end\n"
              "$upscope $end\n$enddefinitions $end\n"
              "#0\n$dumpvars\n1!\nz\"\nr0 #\n$end\n"
              "#15625\n0!\n"
              "#104166667\n1\"\n1!\nr65 #\n");
}

TEST(VcdWriter, NanosecondScaleTruncatesAndKeepsOrder) {
    sim::Scheduler s;
    Pad pad("PB5", s);
    const std::string path = temp_path("ns");
    {
        VcdWriter vcd(path, VcdWriter::Timescale::Nanoseconds);
        const int id = vcd.add_wire("PB5", false);
        // 1999 ps becomes 1 ns and 2001 ps becomes 2 ns; rounding would have put both edges at #2.
        vcd.wire(id, true, false, 1'999);  // 1.999 ns
        vcd.wire(id, false, false, 2'001);
        vcd.wire(id, true, false, 3'000);
    }
    const std::string text = slurp(path);
    EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
    EXPECT_NE(text.find("#1\n1!\n#2\n0!\n#3\n1!\n"), std::string::npos);
}

// A logic-analyser program, independent of the simulator, decodes what the writer produced: a
// 9600-baud frame pair and a PWM wave generated on pads by scheduled edges.
TEST(VcdWriter, SigrokDecodesSerialBytesAndPwm) {
    if (run("command -v sigrok-cli").empty()) GTEST_SKIP() << "sigrok-cli not installed";
    sim::Scheduler s;
    Pad tx("PA9", s), pwm("PB5", s);
    auto& line = tx.add_driver(Strength::Strong);
    auto& wave = pwm.add_driver(Strength::Strong);
    // A serial line idles high, so the start bit is a falling edge.
    line.drive(true);
    wave.drive(false);
    const std::string path = temp_path("sigrok");
    {
        VcdWriter vcd(path, VcdWriter::Timescale::Nanoseconds);
        vcd.trace(tx);
        vcd.trace(pwm);
        // Byte annotations between the frames must not disturb the reader.
        const int bytes = vcd.add_byte("PA9_tx");
        std::vector<std::pair<Picos, std::pair<Pad::Driver*, bool>>> edges;
        std::vector<std::pair<Picos, std::uint8_t>> annotations;
        const Picos bit = sim::kPicosPerSecond / 9600;
        Picos t = sim::kPicosPerMilli;
        for (std::uint8_t byte : {std::uint8_t{'O'}, std::uint8_t{'k'}}) {
            for (int k = 0; k < 10; ++k) {
                // k = 0 is the low start bit, k = 9 the high stop bit, and between them the data
                // goes out lowest bit first: 'O' (0x4F) gives 1,1,1,1,0,0,1,0.
                const bool level = k == 0 ? false : k == 9 ? true : ((byte >> (k - 1)) & 1u) != 0;
                edges.push_back({t + static_cast<Picos>(k) * bit, {&line, level}});
            }
            // Ten bits of frame and one of idle; the annotation at t - bit therefore falls on the
            // end of the stop bit.
            t += 11 * bit;
            annotations.push_back({t - bit, byte});
        }
        for (int k = 0; k < 40; ++k) {  // 10 kHz, 25 % duty
            edges.push_back({static_cast<Picos>(k) * 100 * sim::kPicosPerMicro, {&wave, true}});
            edges.push_back(
                {static_cast<Picos>(k) * 100 * sim::kPicosPerMicro + 25 * sim::kPicosPerMicro,
                 {&wave, false}});
        }
        // The PWM edges were appended after the serial ones but overlap them in time, so they must
        // be merged before the clock is stepped through them.
        std::stable_sort(edges.begin(), edges.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t next = 0;
        for (const auto& [when, what] : edges) {
            // Writes the bytes that are due before the clock moves on to this edge. The last is
            // due near 3.19 ms and the wave runs to 3.925 ms, so none is left over.
            for (; next < annotations.size() && annotations[next].first <= when; ++next) {
                vcd.byte(bytes, annotations[next].second, annotations[next].first);
            }
            s.set_now(when);
            what.first->drive(what.second);
        }
    }
    const std::string uart =
        run("sigrok-cli -i " + path + " -I vcd -P uart:baudrate=9600:rx=PA9 -A uart=rx-data 2>&1");
    // 4F and 6B are 'O' and 'k'. The whole output is compared, so an extra byte or a warning from
    // sigrok fails the test too.
    EXPECT_EQ(uart, "uart-1: 4F\nuart-1: 6B\n");
    const std::string duty = run("sigrok-cli -i " + path + " -I vcd -P pwm:data=PB5 2>&1");
    EXPECT_NE(duty.find("pwm-1: 25.000000%"), std::string::npos) << duty;
    EXPECT_NE(duty.find("pwm-1: 100.0 μs"), std::string::npos) << duty;
}

}  // namespace
