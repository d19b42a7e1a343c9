// Cycle costs of the core: the Cortex-M0+ table, flash wait states on data reads from flash,
// the single-cycle I/O port, exception entry and return, and the clock the cycles follow.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "soc/device.h"

namespace {

using core_test::Board;

class Storage final : public sim::Device {
public:
    std::string_view name() const override { return "storage"; }
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t, std::uint32_t, unsigned) override {}
};

struct Case {
    const char* name;
    const char* code;  // runs from reset up to the `done` label
    unsigned wait_states;
    std::uint64_t cycles;
};

class Timing : public testing::TestWithParam<Case> {};

TEST_P(Timing, CyclesFromResetToDone) {
    const Case& c = GetParam();
    Board b(std::string(".thumb_func\n.global Reset_Handler\nReset_Handler:\n") + c.code +
            "\ndone:\n  b done\n.thumb_func\n.global SVC_Handler\nSVC_Handler:\n  bx lr\n"
            ".thumb_func\nfunc:\n  push {lr}\n  pop {pc}\n.align 2\ntarget:\n  b done\n");
    Storage gpio;
    b.bus.map(0x50000000, 0x400, gpio);
    b.cpu.set_flash_wait_states(c.wait_states);
    // Instruction fetches never wait here, so the table's costs show alone (core_fetch_test
    // times the fetches).
    b.cpu.set_flash_cache(sim::core::FlashCache::Ideal);
    ASSERT_EQ(b.run_to("done"), sim::StopReason::Breakpoint);
    EXPECT_EQ(b.cpu.cycles(), c.cycles);
}

INSTANTIATE_TEST_SUITE_P(
    CortexM0Plus, Timing,
    testing::Values(
        Case{"DataProcessing", "movs r0, #3\n adds r0, #2\n lsls r0, r0, #3\n mvns r1, r0", 0, 4},
        Case{"MultiplyIsSingleCycle", "movs r0, #3\n movs r1, #5\n muls r0, r1", 0, 3},
        Case{"LiteralAndSramLoad", "ldr r0, =0x20000000\n ldr r1, [r0]\n str r1, [r0, #4]", 0, 6},
        Case{"PushIsOnePlusN", "push {r4-r7, lr}", 0, 6},
        Case{"CallPushPopPc", "bl func", 0, 3 + 2 + 4},  // BL 3, PUSH 1+1, POP {pc} 3+1
        Case{"BranchTaken", "b 1f\n nop\n1:", 0, 2},
        Case{"ConditionalNotTakenThenTaken",
             "movs r0, #1\n beq 1f\n movs r0, #0\n beq 1f\n nop\n1:", 0, 1 + 1 + 1 + 2},
        Case{"BranchExchange", "ldr r0, =target + 1\n bx r0", 0, 2 + 2 + 2},
        Case{"SpecialRegistersAndBarriers", "mrs r0, primask\n msr primask, r0\n dsb\n cpsid i", 0,
             3 + 3 + 3 + 1},
        Case{"FlashWaitStatesOnDataReads",
             "ldr r0, =0x08000000\n ldr r1, [r0]\n ldr r2, =0x20000000\n ldr r3, [r2]", 2,
             4 + 4 + 4 + 2},
        Case{"IoPortIsSingleCycle", "ldr r0, =0x50000000\n ldr r1, [r0]\n str r1, [r0]", 0,
             2 + 1 + 1},
        Case{"ExceptionEntryAndReturn", "svc #0", 0, 1 + 15 + 2 + 10}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(CoreClock, CyclePeriodFollowsTheClockFromTheMomentItChanges) {
    Board b(".thumb_func\n.global Reset_Handler\nReset_Handler:\n  b .\n");
    b.cpu.run_until(sim::kPicosPerMilli);
    EXPECT_EQ(b.cpu.cycles(), 16'000u);
    b.cpu.set_core_clock_hz(64'000'000);  // the switch to the PLL
    b.cpu.run_until(2 * sim::kPicosPerMilli);
    EXPECT_EQ(b.cpu.cycles(), 16'000u + 64'000u);
    EXPECT_EQ(b.cpu.now(), 2 * sim::kPicosPerMilli);
}

}  // namespace
