// Serial input before the firmware listens: a timed character is dropped whole with one
// warning; the receiver's state is the gate the run loop holds untimed input behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/serial_peer.h"
#include "host/early_input.h"
#include "soc/chip.h"

namespace {

using sim::kPicosPerMilli;

struct Quadrive {
    sim::Chip chip;
    std::unique_ptr<sim::bench::Bench> bench;
    std::unique_ptr<sim::host::EarlyInput> early;

    Quadrive() {
        std::string error;
        EXPECT_TRUE(chip.load_elf(std::string(FIRMWARE_DIR) + "/quadrive.elf", &error)) << error;
        bench = sim::bench::make_bench("quadrive", chip);
        early = std::make_unique<sim::host::EarlyInput>(chip, bench->serial());
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& m : chip.diagnostics().warnings()) {
            if (m.device == "USART1") out.push_back(m.text);
        }
        return out;
    }
};

TEST(EarlyInput, TimedCharacterBeforeTheReceiverIsDroppedWholeAndTold) {
    Quadrive q;
    EXPECT_FALSE(q.early->receiver_on());
    q.bench->serial().send("\n", 0);
    q.bench->serial().send("GETSPD\n", 500 * kPicosPerMilli);
    ASSERT_EQ(q.chip.run_until(900 * kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_TRUE(q.early->receiver_on());
    EXPECT_EQ(q.early->lost(), 1u);
    ASSERT_EQ(q.warnings().size(), 1u);  // told once the receiver came on, not again
    EXPECT_EQ(q.warnings()[0],
              "1 character sent at 0.000000 s, before USART1's receiver was on, was lost (as on "
              "the chip)");
    EXPECT_EQ(q.bench->serial().received_text(), "Motor Speed: 0 \r\n");  // the next line intact
}

// The run loop holds untimed input while receiver_on() is false: it turns true during the
// bring-up, false again at a system reset, and characters sent then are lost and told again.
TEST(EarlyInput, TheReceiverGateAcrossASystemReset) {
    Quadrive q;
    ASSERT_EQ(q.chip.run_until(50 * kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_TRUE(q.early->receiver_on());
    q.chip.system_reset("debugger");
    EXPECT_FALSE(q.early->receiver_on());
    q.bench->serial().send("\n", q.chip.now());
    q.bench->serial().send("GETSPD\n", q.chip.now() + 200 * kPicosPerMilli);
    ASSERT_EQ(q.chip.run_until(q.chip.now() + 400 * kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_TRUE(q.early->receiver_on());
    EXPECT_EQ(q.early->lost(), 1u);
    EXPECT_EQ(q.warnings().size(), 1u);
    EXPECT_EQ(q.bench->serial().received_text(), "Motor Speed: 0 \r\n");
}

}  // namespace
