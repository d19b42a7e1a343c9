// The exception model with small programs: what Unicorn cannot check (it never takes an
// exception). Each program records the order things ran in with LOG.
#include <gtest/gtest.h>

#include "base/device.h"
#include "core/nvic.h"
#include "core_test_support.h"

namespace {

using core_test::Board;
using sim::StopReason;

// Drives interrupt line 5 like a peripheral flag: a write of 1 to offset 0 clears the flag
// (deasserts the line); offset 4 counts the clears.
class LevelSource final : public sim::Device {
public:
    explicit LevelSource(sim::IrqController& nvic) : line_(&nvic, 5) {}
    std::string_view name() const override { return "level source"; }
    std::uint32_t read(std::uint32_t offset, unsigned) override {
        return offset == 4 ? clears_ : 0;
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
        if (offset == 0 && value == 1) {
            line_.set(false);
            ++clears_;
        }
    }
    void assert_line() { line_.set(true); }

private:
    sim::IrqLine line_;
    std::uint32_t clears_ = 0;
};

TEST(Exceptions, HigherPriorityPreemptsAndEqualPriorityWaitsThenTailChains) {
    // IRQ0 (priority 1) pends IRQ1 (priority 0, preempts at once) and IRQ2 (priority 1, equal:
    // waits). IRQ2 then tail-chains after IRQ0. Then main pends IRQ4 and IRQ3 together (same
    // priority): the lower number runs first.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_IPR0
  ldr r1, =0x00400040      @ IRQ0 1, IRQ1 0, IRQ2 1
  str r1, [r0]
  ldr r1, =0x00000040      @ IRQ4 1
  str r1, [r0, #4]
  ldr r0, =NVIC_ISER
  movs r1, #0x1F
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  movs r1, #1
  str r1, [r0]             @ IRQ0
  LOG 9
  ldr r0, =NVIC_ISPR
  movs r1, #0x18
  str r1, [r0]             @ IRQ3 and IRQ4 at once
  LOG 8
done:
  b done

.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  push {lr}
  LOG 1
  ldr r0, =NVIC_ISPR
  movs r1, #2
  str r1, [r0]             @ IRQ1: runs before the next instruction
  LOG 3
  ldr r0, =NVIC_ISPR
  movs r1, #4
  str r1, [r0]             @ IRQ2: equal priority, waits
  LOG 4
  pop {pc}

.thumb_func
.global IRQ1_Handler
IRQ1_Handler:
  LOG 2
  bx lr

.thumb_func
.global IRQ2_Handler
IRQ2_Handler:
  LOG 5
  bx lr

.thumb_func
.global IRQ3_Handler
IRQ3_Handler:
  LOG 6
  bx lr

.thumb_func
.global IRQ4_Handler
IRQ4_Handler:
  LOG 7
  bx lr
)");
    b.trace.keep_lines(true);
    ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
    EXPECT_EQ(b.log(), "1 2 3 4 5 9 6 7 8");
    EXPECT_EQ(b.cpu.ipsr(), 0);
    EXPECT_EQ(b.cpu.exceptions().active, 0u);
    EXPECT_EQ(b.cpu.reg(13), 0x20002000u);
    EXPECT_EQ(b.cpu.exceptions_taken(), 5u);

    // IRQ2 is tail-chained: its entry follows IRQ0's return by the tail-chain cost, with no
    // unstacking and stacking in between.
    const auto& lines = b.trace.lines();
    std::uint64_t return_irq0 = 0, entry_irq2 = 0;
    for (const std::string& l : lines) {
        unsigned long long t;
        char what[64];
        unsigned long long n;
        if (std::sscanf(l.c_str(), "%llu exception %63s %llu", &t, what, &n) != 3) continue;
        if (std::string(what) == "return" && n == 16) return_irq0 = t;
        if (std::string(what) == "entry" && n == 18) entry_irq2 = t;
    }
    ASSERT_NE(return_irq0, 0u);
    EXPECT_EQ(entry_irq2 - return_irq0, 6 * sim::period_ps(16'000'000));
}

TEST(Exceptions, TailChainsOnlyWhatCouldPreemptTheContextReturnedTo) {
    // IRQ1 (priority 0) preempts IRQ0 (priority 1) and pends IRQ2 (priority 1). Returning to
    // IRQ0, IRQ2 could not preempt it: IRQ0 resumes, and IRQ2 tail-chains when IRQ0 returns.
    // Then IRQ3 sets PRIMASK and pends IRQ4: PRIMASK stays set across the return, so IRQ4 is
    // not tail-chained; it waits in Thread mode until CPSIE.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_IPR0
  ldr r1, =0x00400040      @ IRQ0 1, IRQ1 0, IRQ2 1
  str r1, [r0]
  ldr r0, =NVIC_ISER
  movs r1, #0x1F
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  movs r1, #1
  str r1, [r0]             @ IRQ0
  LOG 9
  ldr r0, =NVIC_ISPR
  movs r1, #8
  str r1, [r0]             @ IRQ3
  LOG 7
  cpsie i
  LOG 10
done:
  b done

.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  push {lr}
  LOG 1
  ldr r0, =NVIC_ISPR
  movs r1, #2
  str r1, [r0]             @ IRQ1 preempts at once
  LOG 4
  pop {pc}

.thumb_func
.global IRQ1_Handler
IRQ1_Handler:
  LOG 2
  ldr r0, =NVIC_ISPR
  movs r1, #4
  str r1, [r0]             @ IRQ2: as urgent as IRQ0, which IRQ1 returns to
  LOG 3
  bx lr

.thumb_func
.global IRQ2_Handler
IRQ2_Handler:
  LOG 5
  bx lr

.thumb_func
.global IRQ3_Handler
IRQ3_Handler:
  cpsid i
  ldr r0, =NVIC_ISPR
  movs r1, #16
  str r1, [r0]             @ IRQ4
  LOG 6
  bx lr

.thumb_func
.global IRQ4_Handler
IRQ4_Handler:
  LOG 8
  bx lr
)");
    ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
    EXPECT_EQ(b.log(), "1 2 3 4 5 9 6 7 8 10");
    EXPECT_EQ(b.cpu.exceptions_taken(), 5u);
    EXPECT_EQ(b.cpu.exceptions().active, 0u);
    EXPECT_EQ(b.cpu.reg(13), 0x20002000u);
}

TEST(Exceptions, LevelStillAssertedAtReturnIsTakenAgain) {
    // The handler clears the flag only on its third run; until then the line is still high
    // when it returns, so the interrupt is pending again and re-entered.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #0x20
  str r1, [r0]
  LOG 1
wait:
  b wait

.thumb_func
.global IRQ5_Handler
IRQ5_Handler:
  LOG 5
  ldr r0, =log_n
  ldr r0, [r0]
  cmp r0, #4               @ 1 from main, then 5, 5, 5
  bne 1f
  ldr r0, =0x40000000
  movs r1, #1
  str r1, [r0]             @ clear the flag: the line drops
1:
  bx lr
)");
    LevelSource source(b.cpu.irq_controller());
    b.bus.map(0x40000000, 0x400, source);
    sim::Event raise("raise", [&] { source.assert_line(); });
    b.scheduler.schedule(raise, 10 * sim::kPicosPerMicro);
    b.cpu.run_until(sim::kPicosPerMilli);
    EXPECT_EQ(b.log(), "1 5 5 5");
    EXPECT_EQ(b.cpu.exceptions_taken(), 3u);
    EXPECT_FALSE(b.cpu.exceptions().is_pending(16 + 5));
}

TEST(Exceptions, MoreUrgentInterruptArrivingDuringEntryIsTakenFirst) {
    // IRQ6 (priority 1) is raised; 5 cycles later, inside its 15-cycle entry, IRQ5
    // (priority 0): the core vectors to IRQ5 on the same frame and IRQ6 follows it.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_IPR0
  ldr r1, =0x00400000      @ IRQ6 priority 1 (IPR1 byte 2)
  str r1, [r0, #4]
  ldr r0, =NVIC_ISER
  movs r1, #0x60
  str r1, [r0]
  LOG 1
wait:
  b wait

.thumb_func
.global IRQ5_Handler
IRQ5_Handler:
  ldr r0, =0x40000000
  movs r1, #1
  str r1, [r0]
  LOG 5
  bx lr

.thumb_func
.global IRQ6_Handler
IRQ6_Handler:
  LOG 6
  bx lr
)");
    LevelSource source(b.cpu.irq_controller());
    b.bus.map(0x40000000, 0x400, source);
    const sim::Picos cycle = sim::period_ps(16'000'000);
    sim::Event raise6("raise 6", [&] {  // a pulse: the pending bit latches it
        b.cpu.irq_controller().set_irq_level(6, true);
        b.cpu.irq_controller().set_irq_level(6, false);
    });
    sim::Event raise5("raise 5", [&] { source.assert_line(); });
    b.scheduler.schedule(raise6, 1000 * cycle);
    b.scheduler.schedule(raise5, 1005 * cycle);
    b.trace.keep_lines(true);
    b.cpu.run_until(sim::kPicosPerMilli);
    EXPECT_EQ(b.log(), "1 5 6");
    ASSERT_GE(b.trace.lines().size(), 1u);
    EXPECT_NE(b.trace.lines()[0].find("exception entry 21 "), std::string::npos)
        << b.trace.lines()[0];
    EXPECT_EQ(b.cpu.exceptions_taken(), 2u);  // one frame: IRQ6 tail-chains after IRQ5
}

TEST(Exceptions, EquallyUrgentInterruptArrivingDuringEntryWaitsAndTailChains) {
    // IRQ6 is raised; 5 cycles later, inside its entry, IRQ5 of the same priority. A lower
    // number wins only between exceptions pending together: IRQ5 could not preempt IRQ6, so
    // it does not take over the entry. IRQ6 runs first, and IRQ5 tail-chains after it.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #0x60
  str r1, [r0]
  LOG 1
wait:
  b wait

.thumb_func
.global IRQ5_Handler
IRQ5_Handler:
  ldr r0, =0x40000000
  movs r1, #1
  str r1, [r0]
  LOG 5
  bx lr

.thumb_func
.global IRQ6_Handler
IRQ6_Handler:
  LOG 6
  bx lr
)");
    LevelSource source(b.cpu.irq_controller());
    b.bus.map(0x40000000, 0x400, source);
    const sim::Picos cycle = sim::period_ps(16'000'000);
    sim::Event raise6("raise 6", [&] {
        b.cpu.irq_controller().set_irq_level(6, true);
        b.cpu.irq_controller().set_irq_level(6, false);
    });
    sim::Event raise5("raise 5", [&] { source.assert_line(); });
    b.scheduler.schedule(raise6, 1000 * cycle);
    b.scheduler.schedule(raise5, 1005 * cycle);
    b.trace.keep_lines(true);
    b.cpu.run_until(sim::kPicosPerMilli);
    EXPECT_EQ(b.log(), "1 6 5");
    EXPECT_EQ(b.cpu.exceptions_taken(), 2u);
    // The lines: IRQ6's entry, its return, IRQ5's entry 6 cycles later, IRQ5's return.
    const auto& lines = b.trace.lines();
    ASSERT_GE(lines.size(), 4u);
    unsigned long long t[4], n[4];
    char what[4][16];
    for (int i = 0; i < 4; ++i) {
        const int fields =
            std::sscanf(lines[i].c_str(), "%llu exception %15s %llu", &t[i], what[i], &n[i]);
        ASSERT_EQ(fields, 3) << lines[i];
    }
    EXPECT_EQ(std::string(what[0]) + " " + std::to_string(n[0]), "entry 22") << lines[0];
    EXPECT_EQ(std::string(what[1]) + " " + std::to_string(n[1]), "return 22") << lines[1];
    EXPECT_EQ(std::string(what[2]) + " " + std::to_string(n[2]), "entry 21") << lines[2];
    EXPECT_EQ(t[2] - t[1], 6 * cycle);  // tail-chained: no unstacking and stacking between
}

TEST(Exceptions, HandlerComesFromTheTableInForceAtEachEntry) {
    // IRQ0 is taken from the boot table, from a second table after a VTOR write, from the boot
    // table again, and (by tail-chain too) after the image's vector was changed: each time the
    // handler is the one the table in force names then, not one remembered from an earlier
    // entry.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r4, =NVIC_ISER
  movs r5, #3
  str r5, [r4]
  ldr r4, =NVIC_ISPR
  ldr r6, =SCB_VTOR
  movs r5, #1
  str r5, [r4]             @ IRQ0 from the boot table
  ldr r7, =second_table
  str r7, [r6]
  str r5, [r4]             @ from the second table
  movs r7, #0
  str r7, [r6]
  str r5, [r4]             @ from the boot table again
done:
  b done
again:
  movs r5, #2
  str r5, [r4]             @ IRQ1, whose handler pends IRQ0: a tail-chain
done2:
  b done2

.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  LOG 1
  bx lr

.thumb_func
other_irq0:
  LOG 2
  bx lr

.thumb_func
.global IRQ1_Handler
IRQ1_Handler:
  ldr r0, =NVIC_ISPR
  movs r1, #1
  str r1, [r0]
  LOG 3
  bx lr

.balign 128
second_table:
  .word 0x20002000
  .rept 15
  .word Reset_Handler
  .endr
  .word other_irq0
)");
    ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
    EXPECT_EQ(b.log(), "1 2 1");

    // A new image: the boot table's IRQ0 entry now names the other handler.
    const std::uint32_t other = b.symbol("other_irq0") | 1u;
    sim::store_le(b.bus.flash().data() + 4 * 16, other, 4);
    b.cpu.invalidate_decoded();
    b.cpu.set_pc(b.symbol("again") | 1u);
    ASSERT_EQ(b.run_to("done2"), StopReason::Breakpoint);
    EXPECT_EQ(b.log(), "1 2 1 3 2");
}

TEST(Exceptions, RunEndingInsideAnEntryStopsAtTheHandlersFirstInstruction) {
    // A run whose end falls inside the 15 cycles of an entry stops when the entry is done,
    // before the handler's first instruction.
    const char* program = R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  str r1, [r0]             @ IRQ0: entered right after this store
  b .

.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  movs r4, #7
  b .
)";
    Board a(program);
    ASSERT_EQ(a.run_to("IRQ0_Handler"), StopReason::Breakpoint);
    const std::uint64_t handler_start = a.cpu.cycles();

    Board b(program);
    const sim::StopReason stop = b.cpu.run_until(b.cpu.time_at(handler_start - 10));
    EXPECT_EQ(stop, StopReason::TimeReached);
    EXPECT_EQ(b.cpu.ipsr(), 16);
    EXPECT_EQ(b.cpu.pc(), b.symbol("IRQ0_Handler") & ~1u);
    EXPECT_EQ(b.cpu.cycles(), handler_start);
    EXPECT_EQ(b.cpu.reg(4), 0u);
}

TEST(Exceptions, PrimaskHoldsInterruptsUntilCpsieThenTakesThemAtOnce) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  cpsid i
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  str r1, [r0]
  LOG 1
  cpsie i
  LOG 3
done:
  b done

.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  LOG 2
  bx lr
)");
    ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
    EXPECT_EQ(b.log(), "1 2 3");
}

TEST(Exceptions, WfiSleepsUntilTheInterruptAndTimeAdvancesWithoutInstructions) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #0x20
  str r1, [r0]
  cpsid i
  wfi                      @ wakes on the interrupt even with PRIMASK set...
  LOG 1
  cpsie i                  @ ...which is taken only now
  LOG 3
done:
  b done

.thumb_func
.global IRQ5_Handler
IRQ5_Handler:
  ldr r0, =0x40000000
  movs r1, #1
  str r1, [r0]
  LOG 2
  bx lr
)");
    LevelSource source(b.cpu.irq_controller());
    b.bus.map(0x40000000, 0x400, source);
    sim::Event raise("raise", [&] { source.assert_line(); });
    b.scheduler.schedule(raise, 500 * sim::kPicosPerMicro);
    b.trace.keep_lines(true);
    ASSERT_EQ(b.run_to("done", 2 * sim::kPicosPerMilli), StopReason::Breakpoint);
    EXPECT_EQ(b.log(), "1 2 3");
    EXPECT_LT(b.cpu.instructions(), 100u);
    EXPECT_GE(b.cpu.now(), 500 * sim::kPicosPerMicro);
    EXPECT_LT(b.cpu.now(), 510 * sim::kPicosPerMicro);
}

TEST(Exceptions, FrameIsEightByteAlignedWithXpsrBit9AndSpIsRestored) {
    // Main runs with SP = top - 4 (not 8-byte aligned) when SysTick fires.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  sub sp, #4
  ldr r0, =SYST_RVR
  movs r1, #99
  str r1, [r0]
  ldr r0, =SYST_CSR
  movs r1, #7              @ enable, interrupt, HCLK
  str r1, [r0]
wait:
  ldr r0, =ticks
  ldr r0, [r0]
  cmp r0, #0
  beq wait
  mov r4, sp
done:
  b done

.thumb_func
.global SysTick_Handler
SysTick_Handler:
  mov r0, sp
  ldr r1, =frame_sp
  str r0, [r1]
  ldr r0, [r0, #28]        @ stacked xPSR
  ldr r1, =frame_xpsr
  str r0, [r1]
  mov r0, lr
  ldr r1, =frame_lr
  str r0, [r1]
  ldr r1, =ticks
  movs r0, #1
  str r0, [r1]
  bx lr
.bss
ticks: .space 4
frame_sp: .space 4
frame_xpsr: .space 4
frame_lr: .space 4
)");
    ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
    EXPECT_EQ(b.global("frame_sp"), 0x20002000u - 4 - 4 - 32);
    EXPECT_EQ(b.global("frame_xpsr") & (1u << 9), 1u << 9);
    EXPECT_EQ(b.global("frame_xpsr") & (1u << 24), 1u << 24);  // T
    EXPECT_EQ(b.global("frame_lr"), 0xFFFFFFF9u);
    EXPECT_EQ(b.cpu.reg(4), 0x20002000u - 4);
}

TEST(Exceptions, FrameHoldsR0ToR3R12LrReturnAddressAndXpsrInThatOrder) {
    // The handler copies its eight-word frame and clobbers what the return must restore.
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =0xCCCCCCCC
  mov r12, r0
  ldr r0, =0x0E0E0E0E
  mov lr, r0
  ldr r4, =0x70000000
  adds r4, r4, r4          @ N and V set, Z and C clear
  ldr r0, =0x10101010
  ldr r1, =0x11111111
  ldr r2, =0x22222222
  ldr r3, =0x33333333
  svc #0
after_svc:
  mov r5, r12
  mov r6, lr
  mrs r7, apsr
done:
  b done

.thumb_func
.global SVC_Handler
SVC_Handler:
  mov r0, sp
  ldr r1, =frame
  movs r2, #32
1:
  subs r2, #4
  ldr r3, [r0, r2]
  str r3, [r1, r2]
  bne 1b
  mov r12, r2
  bx lr
.bss
.align 2
frame: .space 32
)");
    ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
    const std::uint32_t expected[8] = {0x10101010,
                                       0x11111111,
                                       0x22222222,
                                       0x33333333,
                                       0xCCCCCCCC,
                                       0x0E0E0E0E,
                                       b.symbol("after_svc"),
                                       0x91000000};  // N, V, T; Thread mode; no padding
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(b.word(b.symbol("frame") + 4 * i), expected[i]) << "frame word " << i;
    }
    EXPECT_EQ(b.cpu.reg(0), 0x10101010u);
    EXPECT_EQ(b.cpu.reg(1), 0x11111111u);
    EXPECT_EQ(b.cpu.reg(2), 0x22222222u);
    EXPECT_EQ(b.cpu.reg(3), 0x33333333u);
    EXPECT_EQ(b.cpu.reg(5), 0xCCCCCCCCu);
    EXPECT_EQ(b.cpu.reg(6), 0x0E0E0E0Eu);
    EXPECT_EQ(b.cpu.reg(7), 0x90000000u);
}

TEST(Exceptions, ThreadOnProcessStackReturnsThroughExcReturnFffffffd) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =0x20001000
  msr psp, r0
  movs r0, #2
  msr control, r0          @ thread mode on PSP
  isb
  svc #7
  mov r5, sp
  mrs r6, msp
  mrs r7, control
done:
  b done

.thumb_func
.global SVC_Handler
SVC_Handler:
  mov r0, lr
  ldr r1, =svc_lr
  str r0, [r1]
  mrs r0, psp
  ldr r1, =svc_psp
  str r0, [r1]
  mrs r0, control
  ldr r1, =svc_control
  str r0, [r1]
  bx lr
.bss
svc_lr: .space 4
svc_psp: .space 4
svc_control: .space 4
)");
    ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
    EXPECT_EQ(b.global("svc_lr"), 0xFFFFFFFDu);
    EXPECT_EQ(b.global("svc_psp"), 0x20001000u - 32);
    EXPECT_EQ(b.global("svc_control"), 0u);  // Handler mode always runs on MSP
    EXPECT_EQ(b.cpu.reg(5), 0x20001000u);
    EXPECT_EQ(b.cpu.reg(6), 0x20002000u);
    EXPECT_EQ(b.cpu.reg(7), 2u);
}

// A handler that rewrites its frame returns where and as the frame says: flags and return
// address taken from it, and a cleared Thumb bit faulting at the address returned to.
std::string frame_rewriting_program(const char* xpsr_op) {
    return std::string(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  movs r0, #0
  svc #0
  b done                   @ skipped: the handler returns elsewhere
elsewhere:
  mrs r7, apsr
done:
  b done

.thumb_func
.global SVC_Handler
SVC_Handler:
  mov r0, sp
  ldr r1, =elsewhere
  str r1, [r0, #24]        @ the stacked return address
  ldr r1, [r0, #28]
  ldr r2, =0xF0000000
  )") + xpsr_op +
           R"(
  str r1, [r0, #28]        @ the stacked xPSR
  bx lr
)";
}

TEST(Exceptions, HandlerRewritingItsFrameReturnsWhereAndAsTheFrameSays) {
    {
        Board b(frame_rewriting_program("orrs r1, r2  @ N, Z, C and V set"));
        ASSERT_EQ(b.run_to("done"), StopReason::Breakpoint);
        EXPECT_EQ(b.cpu.reg(7), 0xF0000000u);
        EXPECT_EQ(b.cpu.ipsr(), 0);
    }
    {
        Board b(frame_rewriting_program("ldr r2, =0x01000000\n  bics r1, r2  @ T clear"));
        ASSERT_EQ(b.cpu.run_until(sim::kPicosPerMilli), StopReason::HardFault);
        EXPECT_NE(b.cpu.fault_report().reason.find("EPSR.T"), std::string::npos);
        EXPECT_EQ(b.cpu.fault_report().pc, b.symbol("elsewhere"));
    }
}

TEST(Exceptions, SysTickCountsCoreCyclesAndPendsItsException) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =SYST_RVR
  ldr r1, =999
  str r1, [r0]
  ldr r0, =SYST_CVR
  str r1, [r0]             @ any write clears the counter
  ldr r0, =SYST_CSR
  movs r1, #7
  str r1, [r0]
loop:
  b loop

.thumb_func
.global SysTick_Handler
SysTick_Handler:
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
.bss
ticks: .space 4
)");
    // 16 MHz: a wrap every 1000 cycles = 62.5 us; in 1 ms, 16 wraps less the start-up cycles.
    b.cpu.run_until(sim::kPicosPerMilli);
    EXPECT_EQ(b.global("ticks"), 15u);
    b.cpu.run_until(2 * sim::kPicosPerMilli);
    EXPECT_EQ(b.global("ticks"), 31u);
}

TEST(Exceptions, SvcAtOrAboveItsPriorityEscalatesToHardFault) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  str r1, [r0]
  b .

.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  svc #1                   @ SVCall has priority 0 like this handler: cannot preempt
  bx lr
)");
    EXPECT_EQ(b.cpu.run_until(sim::kPicosPerMilli), StopReason::HardFault);
    EXPECT_NE(b.cpu.fault_report().reason.find("SVC"), std::string::npos);
    EXPECT_EQ(b.cpu.fault_report().symbol, "IRQ0_Handler");
}

TEST(Exceptions, FirmwareHardFaultHandlerRunsWhenAskedAndAFaultInsideItLocksUp) {
    const char* program = R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =0x60000000
bad_load:
  ldr r0, [r0]
  b .

.thumb_func
.global HardFault_Handler
HardFault_Handler:
  ldr r1, [sp, #24]        @ stacked return address: the faulting instruction
  ldr r2, =fault_pc
  str r1, [r2]
  ldr r0, [r0]             @ faults again: lockup
  b .
.bss
fault_pc: .space 4
)";
    Board b(program);
    b.cpu.set_run_fault_handler(true);
    EXPECT_EQ(b.cpu.run_until(sim::kPicosPerMilli), StopReason::Lockup);
    EXPECT_EQ(b.global("fault_pc"), b.symbol("bad_load"));
    EXPECT_EQ(b.cpu.ipsr(), 3);
    EXPECT_NE(b.cpu.fault_report().reason.find("lockup"), std::string::npos);
}

}  // namespace
