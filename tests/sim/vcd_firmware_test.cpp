// An independent decoder reads the pin trace of a firmware run: sigrok, from the VCD of the
// signal generator answering "START", decodes the reply the USART sent and measures the PWM
// wave on PB5, and both agree with what the simulator itself reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/serial_peer.h"
#include "host/vcd_writer.h"
#include "soc/chip.h"

namespace {

using sim::Picos;

std::string run(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    return out;
}

// The values of the sigrok annotation lines "<decoder>-1: <value>" in order.
std::vector<std::string> annotations(const std::string& text) {
    std::vector<std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) values.push_back(line.substr(colon + 2));
    }
    return values;
}

TEST(VcdFirmware, SigrokDecodesTheReplyAndThePwmTheSimulatorReports) {
    if (run("command -v sigrok-cli").empty()) GTEST_SKIP() << "sigrok-cli not installed";
    const std::string image = std::string(FIRMWARE_DIR) + "/wavelab.elf";
    ASSERT_TRUE(std::filesystem::exists(image)) << image;

    sim::Chip chip;
    ASSERT_TRUE(chip.load_elf(image));
    const std::string path = ::testing::TempDir() + "wavelab_start.vcd";
    std::string sent;
    {
        sim::VcdWriter vcd(path, sim::VcdWriter::Timescale::Nanoseconds);
        ASSERT_TRUE(vcd.ok());
        for (const char* pad : {"PA11", "PA12", "PB5"}) vcd.trace(chip.pad(pad));
        const int tx_bytes = vcd.add_byte("USART1_TX_byte");
        chip.usart1().on_transmit([&](const sim::SerialFrame& f) {
            sent += static_cast<char>(f.value);
            vcd.byte(tx_bytes, f.value, f.end);
        });
        // The terminal on the remapped pads: it sends on PA12 (PA10, RX) and hears PA11 (PA9).
        sim::SerialPeer terminal(chip.scheduler(), chip.pad("PA12"), chip.pad("PA11"));
        terminal.send("START\n", 2 * sim::kPicosPerMilli);
        ASSERT_EQ(chip.run_until(75 * sim::kPicosPerMilli), sim::StopReason::TimeReached);
        EXPECT_EQ(terminal.received_text(), sent);
    }
    ASSERT_FALSE(sent.empty());

    // 10 MHz samples are plenty for 9600 baud and a 10 kHz wave, and keep sigrok quick.
    const std::string input = "sigrok-cli -i " + path + " -I vcd:downsample=100 ";
    std::string decoded;
    for (const std::string& hex :
         annotations(run(input + "-P uart:baudrate=9600:rx=PA11 -A uart=rx-data 2>&1"))) {
        decoded += static_cast<char>(std::stoi(hex, nullptr, 16));
    }
    EXPECT_EQ(decoded, sent);

    // The simulator's view of the wave: TIM3's prescaler, period and compare value.
    auto reg = [&](std::uint32_t offset) {
        std::uint32_t v = 0;
        EXPECT_TRUE(chip.bus().read(0x40000400 + offset, 4, v));
        return v;
    };
    const double period_us = (reg(0x28) + 1.0) * (reg(0x2C) + 1.0) / 64.0;  // PSC, ARR
    const double duty_percent = 100.0 * reg(0x38) / (reg(0x2C) + 1.0);      // CCR2
    std::vector<double> duties, periods;
    for (const std::string& v : annotations(run(input + "-P pwm:data=PB5 2>&1"))) {
        if (v.back() == '%') {
            duties.push_back(std::stod(v));
        } else if (v.find("μs") != std::string::npos) {
            periods.push_back(std::stod(v));
        }
    }
    ASSERT_GT(duties.size(), 10u);
    ASSERT_GT(periods.size(), 10u);
    // The first period may be cut by the start; every later one is whole.
    for (std::size_t k = 1; k < duties.size(); ++k) EXPECT_NEAR(duties[k], duty_percent, 0.2);
    for (std::size_t k = 1; k < periods.size(); ++k) EXPECT_NEAR(periods[k], period_us, 0.2);
}

}  // namespace
