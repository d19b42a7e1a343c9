// The core's handler profile on small programs: what an invocation counts (entry to return,
// a tail-chain splitting two), that preempting handlers and excluded calls and loops are left
// out, and that idle skipping changes none of it.
#include <gtest/gtest.h>

#include "core/handler_profile.h"
#include "core_test_support.h"

namespace {

using core_test::Board;
using sim::core::HandlerProfile;

constexpr int kIrq0 = 16;

TEST(HandlerProfile, AnInvocationRunsFromItsEntryToItsReturnAndATailChainSplitsTwo) {
    // IRQ0 alone, then IRQ1 and IRQ2 pending together at the same priority: IRQ2 is
    // tail-chained to IRQ1. Each handler is a lone BX LR (2 cycles).
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #7
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  movs r1, #1
  str r1, [r0]
  movs r1, #6
  str r1, [r0]
done:
  b done
.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  bx lr
.thumb_func
.global IRQ1_Handler
IRQ1_Handler:
  bx lr
.thumb_func
.global IRQ2_Handler
IRQ2_Handler:
  bx lr
)");
    HandlerProfile profile;
    b.cpu.set_handler_profile(&profile);
    ASSERT_EQ(b.run_to("done"), sim::StopReason::Breakpoint);
    // Entry 15, BX 2, return 10; the first of a chain ends where the tail-chain (6) begins.
    EXPECT_EQ(profile.invocations(kIrq0), (std::vector<std::uint64_t>{27}));
    EXPECT_EQ(profile.invocations(kIrq0 + 1), (std::vector<std::uint64_t>{17}));
    EXPECT_EQ(profile.invocations(kIrq0 + 2), (std::vector<std::uint64_t>{18}));
    for (int irq : {0, 1, 2}) {
        EXPECT_EQ(profile.bodies(kIrq0 + irq), (std::vector<std::uint64_t>{2})) << irq;
    }
}

// IRQ0 (priority 1) writes r5 into ISPR: 2 pends IRQ1 (priority 0), which preempts it; 0
// pends nothing. The write and everything else IRQ0 does cost the same either way.
std::string nesting_program(int pend) {
    return R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_IPR0
  ldr r1, =0x00000040      @ IRQ0 1, IRQ1 0
  str r1, [r0]
  ldr r0, =NVIC_ISER
  movs r1, #3
  str r1, [r0]
  movs r5, #)" +
           std::to_string(pend) + R"(
  ldr r0, =NVIC_ISPR
  movs r1, #1
  str r1, [r0]
done:
  b done
.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  ldr r0, =NVIC_ISPR
  str r5, [r0]
  nop
  nop
  nop
  bx lr
.thumb_func
.global IRQ1_Handler
IRQ1_Handler:
  nop
  nop
  bx lr
)";
}

TEST(HandlerProfile, APreemptingHandlerIsNotCountedInTheOneItInterrupts) {
    Board alone(nesting_program(0));
    Board nested(nesting_program(2));
    HandlerProfile alone_profile, nested_profile;
    alone.cpu.set_handler_profile(&alone_profile);
    nested.cpu.set_handler_profile(&nested_profile);
    ASSERT_EQ(alone.run_to("done"), sim::StopReason::Breakpoint);
    ASSERT_EQ(nested.run_to("done"), sim::StopReason::Breakpoint);
    ASSERT_EQ(nested_profile.invocations(kIrq0 + 1).size(), 1u);
    EXPECT_EQ(nested_profile.invocations(kIrq0 + 1)[0], 15u + 2 + 2 + 10);
    EXPECT_EQ(nested_profile.invocations(kIrq0), alone_profile.invocations(kIrq0));
}

// IRQ0 calls `wait_call`, which counts r4 down, then counts r6 down in its own loop
// `wait_loop` (exits to `after_loop`); r4 and r6 come from the main program.
std::string waiting_program(int passes) {
    const std::string n = std::to_string(passes);
    return R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r4, =)" +
           n + R"(
  ldr r6, =)" +
           n + R"(
  ldr r0, =NVIC_ISPR
  str r1, [r0]
done:
  b done
.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  push {r4, lr}
  bl wait_call
.global wait_loop
wait_loop:
  subs r6, #1
  bne wait_loop
.global after_loop
after_loop:
  nop
  pop {r4, pc}
.thumb_func
.global wait_call
wait_call:
  subs r4, #1
  bne wait_call
  bx lr
)";
}

TEST(HandlerProfile, ExcludedCallsAndLoopsAreNotCountedWithOrWithoutIdleSkipping) {
    struct Run {
        int passes;
        bool exclude;
        bool skipping;
    };
    auto counted = [](const Run& r) {
        Board b(waiting_program(r.passes));
        b.cpu.set_idle_skipping(r.skipping);
        HandlerProfile profile;
        if (r.exclude) {
            profile.exclude_function(b.symbol("wait_call"));
            profile.exclude_loop({b.symbol("wait_loop"), b.symbol("wait_loop") + 2},
                                 {b.symbol("after_loop")});
        }
        b.cpu.set_handler_profile(&profile);
        EXPECT_EQ(b.run_to("done", 10 * sim::kPicosPerMilli), sim::StopReason::Breakpoint);
        const auto& v = profile.invocations(kIrq0);
        return v.size() == 1 ? v[0] : 0;
    };
    const std::uint64_t short_wait = counted({3, true, false});
    EXPECT_GT(short_wait, 0u);
    for (const Run& r : {Run{3, true, true}, Run{2000, true, false}, Run{2000, true, true}}) {
        EXPECT_EQ(counted(r), short_wait) << r.passes << " passes, skipping " << r.skipping;
    }
    // Counted, the waits are most of the handler, and skipping does not change them either.
    const std::uint64_t whole = counted({2000, false, false});
    EXPECT_GT(whole, short_wait + 2 * 2000);
    EXPECT_EQ(counted({2000, false, true}), whole);
}

}  // namespace
