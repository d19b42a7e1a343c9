// The stack check on the chip: an image that names its stack's bottom (__stack_bottom, as the
// firmware's linker script exports it) gets the limit on loading, and going below it stops the
// run with a report, whether a push or an exception's stacking crosses it, before any store
// lands below the limit.
#include <gtest/gtest.h>

#include <filesystem>

#include "core_test_support.h"
#include "soc/chip.h"

namespace {

using sim::StopReason;

constexpr std::uint32_t kBottom = 0x20001C00;  // 1 KB under the programs' initial SP

// The stack's bottom as the firmware's linker script exports it.
const char* const kStack = R"(
.global __stack_bottom
.set __stack_bottom, 0x20001C00
)";

struct Case {
    const char* name;
    const char* program;
};

class Overflow : public testing::TestWithParam<Case> {};

TEST_P(Overflow, StopsWithAReportNamingTheStacksBottom) {
    sim::Chip chip;
    ASSERT_TRUE(chip.load(core_test::assemble(std::string(kStack) + GetParam().program)));
    EXPECT_EQ(chip.cpu().stack_limit(), kBottom);

    ASSERT_EQ(chip.run_until(sim::kPicosPerMilli), StopReason::StackOverflow);
    const sim::FaultReport& report = chip.cpu().fault_report();
    EXPECT_EQ(report.reason, "stack overflow");
    EXPECT_NE(report.detail.find("__stack_bottom"), std::string::npos) << report.detail;
    EXPECT_EQ(report.pc, chip.symbol("crossing")->address) << report.format();
    EXPECT_LT(chip.cpu().reg(13), kBottom);
    std::uint32_t below = 0xFFFFFFFFu;  // the word under the bottom: only an overflow writes it
    ASSERT_TRUE(chip.read_memory(kBottom - 4, &below, sizeof below));
    EXPECT_EQ(below, 0u);
    EXPECT_NE(report.format().find("stack overflow at pc="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Crossings, Overflow,
    testing::Values(
        // Recursion: each call pushes three words until one push crosses the bottom.
        Case{"Push", R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  bl recurse
.thumb_func
recurse:
.global crossing
crossing:
  push {r4, r5, lr}
  bl recurse
)"},
        // An interrupt taken with SP 16 bytes above the bottom: its 32-byte frame crosses it.
        Case{"ExceptionEntry", R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =__stack_bottom + 16
  mov sp, r0
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  str r1, [r0]
.global crossing
crossing:
  b crossing
)"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A real image: its stack is the bottom 1 KB of SRAM, so an overflow would leave SRAM. With SP
// moved to 16 bytes above the bottom in wavelab's idle loop, the next capture's frame crosses
// it: the stop names the limit instead of a lockup on stacking outside SRAM.
TEST(ImageOverflow, TheChipTakesTheLimitFromTheImageAndAnInterruptsFrameStopsAtIt) {
    const std::string path = std::string(FIRMWARE_DIR) + "/wavelab.elf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not built";
    sim::Chip chip;
    std::string error;
    ASSERT_TRUE(chip.load_elf(path, &error)) << error;
    const std::uint32_t bottom = chip.symbol("__stack_bottom")->address;
    EXPECT_EQ(chip.cpu().stack_limit(), bottom);

    // A 1 kHz input on PA1 (no bench: a driver of the test's own, toggled by an event).
    sim::Pad::Driver& input = chip.pad("PA1").add_driver(sim::Strength::Strong);
    input.drive(false);
    sim::Event edge("test input edge", [&] {
        input.drive(!input.level());
        chip.scheduler().schedule_in(edge, 500 * sim::kPicosPerMicro);
    });
    chip.scheduler().schedule(edge, 500 * sim::kPicosPerMicro);

    ASSERT_EQ(chip.run_until(50'250 * sim::kPicosPerMicro), StopReason::TimeReached);
    EXPECT_EQ(chip.cpu().ipsr(), 0);  // in the idle loop, between two captures
    chip.cpu().set_reg(13, bottom + 16);
    ASSERT_EQ(chip.run_until(52 * sim::kPicosPerMilli), StopReason::StackOverflow)
        << chip.cpu().fault_report().format();
    EXPECT_NE(chip.cpu().fault_report().detail.find("__stack_bottom"), std::string::npos);
    EXPECT_EQ(chip.cpu().ipsr(), 0);  // the capture handler never started
}

}  // namespace
