// Serial input before the firmware listens: a timed character is dropped whole with one
// warning; input whose time nobody chose is held until USART1's receiver is on.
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
              "1 character sent at 0.000000 s, before USART1's receiver was on, was lost (as on the chip)");
    EXPECT_EQ(q.bench->serial().received_text(), "Motor Speed: 0 \r\n");  // the next line intact
}

TEST(EarlyInput, UntimedInputIsHeldUntilTheReceiverIsOn) {
    Quadrive q;
    q.early->send("GETSPD\n");
    EXPECT_TRUE(q.early->holding());
    ASSERT_EQ(q.chip.run_until(200 * kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_FALSE(q.early->holding());
    EXPECT_EQ(q.early->lost(), 0u);
    EXPECT_TRUE(q.warnings().empty());
    EXPECT_EQ(q.bench->serial().received_text(), "Motor Speed: 0 \r\n");
    // Once the receiver is on, input goes out at once.
    q.early->send("GETSPD\n");
    EXPECT_FALSE(q.early->holding());
}

TEST(EarlyInput, AfterASystemResetInputIsHeldAgain) {
    Quadrive q;
    ASSERT_EQ(q.chip.run_until(50 * kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_TRUE(q.early->receiver_on());
    q.chip.system_reset("debugger");
    EXPECT_FALSE(q.early->receiver_on());
    q.early->send("GETSPD\n");
    EXPECT_TRUE(q.early->holding());
    ASSERT_EQ(q.chip.run_until(250 * kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_EQ(q.bench->serial().received_text(), "Motor Speed: 0 \r\n");
}

}  // namespace
