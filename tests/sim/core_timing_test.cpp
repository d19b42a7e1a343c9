// Cycle costs of the core: the Cortex-M0+ table, flash wait states on data reads from flash,
// the single-cycle I/O port, exception entry and return, and the clock the cycles follow.
#include <gtest/gtest.h>

#include "base/device.h"
#include "core_test_support.h"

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

TEST(CoreClock, AnEventDueWhenTheClockChangesStillRunsAtItsTime) {
    // The firmware slows the clock to 1 MHz (a register write, as to the RCC) while an event
    // is the next one due: the event must still meet the core at the first boundary at or
    // after its time, on the new clock.
    class ClockKnob final : public sim::Device {
    public:
        explicit ClockKnob(sim::Cpu& cpu) : cpu_(cpu) {}
        std::string_view name() const override { return "clock knob"; }
        std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
        void write(std::uint32_t, std::uint32_t value, unsigned) override {
            cpu_.set_core_clock_hz(value);
        }

    private:
        sim::Cpu& cpu_;
    };
    for (const bool skipping : {true, false}) {
        Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =0x40000000
  ldr r1, =1000000
  str r1, [r0]
  b .
)");
        ClockKnob knob(b.cpu);
        b.bus.map(0x40000000, 0x400, knob);
        b.cpu.set_idle_skipping(skipping);
        sim::Picos seen_at = 0;
        sim::Event probe("probe", [&] { seen_at = b.cpu.now(); });
        const sim::Picos due = 300 * sim::kPicosPerMicro;
        b.scheduler.schedule(probe, due);
        b.cpu.run_until(sim::kPicosPerMilli);
        EXPECT_EQ(b.cpu.core_clock_hz(), 1'000'000u);
        EXPECT_GE(seen_at, due) << skipping;
        EXPECT_LE(seen_at, due + 2 * sim::kPicosPerMicro) << skipping;  // within a `b .`
    }
}

}  // namespace

// Branches from the start of SRAM, where their cost is the instruction's own whatever flash
// fetches cost: to 8 bytes on (the relative forms) and to 16 bytes below SRAM (the absolute
// forms the decoder makes for a target outside the memory the branch is in; nothing is mapped
// there, so the next fetch would fault). Both forms take the same conditions and cycles.
TEST(BranchForms, RelativeAndAbsoluteTakeTheConditionsAndCostTheSame) {
    constexpr std::uint32_t at = sim::kSramBase;
    constexpr std::uint32_t near = at + 8;
    constexpr std::uint32_t far = at - 16;
    struct Form {
        std::uint32_t target;
        std::uint16_t b, bl1, bl2, bcond;  // B, BL, B<cond> with condition 0
    };
    const Form forms[] = {{near, 0xE002, 0xF000, 0xF802, 0xD002},
                          {far, 0xE7F6, 0xF7FF, 0xFFF6, 0xD0F6}};
    // The condition codes on N, Z, C, V.
    auto holds = [](unsigned cond, bool n, bool z, bool c, bool v) {
        const bool results[14] = {z,
                                  !z,
                                  c,
                                  !c,
                                  n,
                                  !n,
                                  v,
                                  !v,  // EQ .. VC
                                  c && !z,
                                  !c || z,
                                  n == v,
                                  n != v,  // HI .. LT
                                  !z && n == v,
                                  z || n != v};  // GT, LE
        return results[cond];
    };
    core_test::BareCore core;
    core.place(at, {0x46FF});  // MOV PC, PC: a branch to its own address + 4
    EXPECT_EQ(core.step(), 2u) << "MOV PC, PC";
    EXPECT_EQ(core.cpu.pc(), at + 4) << "MOV PC, PC";
    for (const Form& f : forms) {
        const std::string form = f.target == far ? "absolute" : "relative";
        core.place(at, {f.b});
        EXPECT_EQ(core.step(), 2u) << "B, " << form;
        EXPECT_EQ(core.cpu.pc(), f.target) << "B, " << form;

        core.place(at, {f.bl1, f.bl2});
        EXPECT_EQ(core.step(), 3u) << "BL, " << form;
        EXPECT_EQ(core.cpu.pc(), f.target) << "BL, " << form;
        EXPECT_EQ(core.cpu.reg(14), (at + 4) | 1u) << "BL, " << form;

        for (unsigned cond = 0; cond < 14; ++cond) {
            for (unsigned nzcv = 0; nzcv < 16; ++nzcv) {
                core.place(at, {static_cast<std::uint16_t>(f.bcond | cond << 8)});
                core.cpu.set_apsr(nzcv << 28);
                const bool taken = holds(cond, nzcv & 8, nzcv & 4, nzcv & 2, nzcv & 1);
                const std::string what = "B<cond> " + std::to_string(cond) + ", NZCV " +
                                         std::to_string(nzcv) + ", " + form;
                EXPECT_EQ(core.step(), taken ? 2u : 1u) << what;
                EXPECT_EQ(core.cpu.pc(), taken ? f.target : at + 2) << what;
            }
        }
    }
}
