// Idle skipping must not change anything but the wall time: each program runs once with it and
// once without, and the trace hash, registers, counters and SRAM must be identical. The programs
// have the waiting loops of the firmware (polling a status flag that an event sets, a counted
// delay on the stack, a handler's busy-wait, a main loop that reads RAM, `b .`) and loops that
// only look like them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "base/device.h"
#include "core/idle_skipper.h"
#include "core_test_support.h"

namespace {

using core_test::Board;

// A serial transmitter's completion flag and a 1 kHz tick, reduced to what the loops see:
//   +0x00 ISR: bit 6 TC, set 1 ms after a write to TDR (stable between events)
//   +0x28 TDR: write starts a "frame" and clears TC
//   +0x10 SR : bit 0 tick flag, set every millisecond (interrupt line 16 while set); write 0
//              clears it
class Peripheral final : public sim::Device {
public:
    Peripheral(sim::Scheduler& s, sim::IrqController& nvic, sim::Trace& trace)
        : s_(s), trace_(trace), line_(&nvic, 16) {
        s_.schedule(tick_, sim::kPicosPerMilli);
    }
    std::string_view name() const override { return "peripheral"; }
    std::uint32_t read(std::uint32_t offset, unsigned) override {
        if (offset == 0x00) return tc_ ? 0x40u : 0u;
        if (offset == 0x10) return tick_flag_ ? 1u : 0u;
        return 0;
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
        if (offset == 0x28) {
            tc_ = false;
            trace_.record(s_.now(), "tx", value & 0xFF);
            s_.schedule_in(frame_, sim::kPicosPerMilli);
        } else if (offset == 0x10 && (value & 1u) == 0) {
            tick_flag_ = false;
            line_.set(false);
        }
    }
    bool read_is_stable(std::uint32_t) const override { return true; }

private:
    sim::Scheduler& s_;
    sim::Trace& trace_;
    sim::IrqLine line_;
    bool tc_ = true;
    bool tick_flag_ = false;
    sim::Event frame_{"frame", [this] { tc_ = true; }};
    sim::Event tick_{"tick", [this] {
                         tick_flag_ = true;
                         line_.set(true);
                         s_.schedule_in(tick_, sim::kPicosPerMilli);
                     }};
};

struct Outcome {
    std::uint64_t trace_hash, trace_records, cycles, instructions, skipped;
    std::uint32_t regs[16], xpsr;
    std::vector<std::uint8_t> sram;
};

Outcome run(const std::string& program, bool skipping, sim::Picos until) {
    Board b(program);
    Peripheral dev(b.scheduler, b.cpu.irq_controller(), b.trace);
    b.bus.map(0x40013800, 0x400, dev);
    b.cpu.set_idle_skipping(skipping);
    // In slices, as a front end would run it: the result must not depend on them either.
    for (sim::Picos t = 0; t < until;) {
        t = std::min(until, t + 7 * sim::kPicosPerMilli + 123);
        EXPECT_EQ(b.cpu.run_until(t), sim::StopReason::TimeReached);
    }
    Outcome o{};
    o.trace_hash = b.trace.hash();
    o.trace_records = b.trace.records();
    o.cycles = b.cpu.cycles();
    o.instructions = b.cpu.instructions();
    o.skipped = b.cpu.cycles_skipped();
    for (int i = 0; i < 16; ++i) o.regs[i] = b.cpu.reg(i);
    o.xpsr = b.cpu.xpsr();
    o.sram.assign(b.bus.sram().data(), b.bus.sram().data() + sim::kSramSize);
    return o;
}

void expect_same_with_and_without_skipping(const std::string& program, sim::Picos until,
                                           double min_skipped_fraction) {
    const Outcome plain = run(program, false, until);
    const Outcome fast = run(program, true, until);
    EXPECT_EQ(plain.skipped, 0u);
    EXPECT_EQ(fast.trace_hash, plain.trace_hash);
    EXPECT_EQ(fast.trace_records, plain.trace_records);
    EXPECT_EQ(fast.cycles, plain.cycles);
    EXPECT_EQ(fast.instructions, plain.instructions);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fast.regs[i], plain.regs[i]) << "r" << i;
    EXPECT_EQ(fast.xpsr, plain.xpsr);
    EXPECT_TRUE(fast.sram == plain.sram);
    EXPECT_GE(static_cast<double>(fast.skipped),
              min_skipped_fraction * static_cast<double>(fast.cycles))
        << fast.skipped << " of " << fast.cycles << " cycles skipped";
}

// The shape of the firmware: a 1 kHz tick handler (priority 0) that every fifth tick
// busy-waits 48 001 passes on a volatile counter; a main loop that sends a line polling TC,
// pauses with delay(20000) (a volatile counter on the stack, as the compiler emits it), then
// waits reading RAM until the tick count moves on.
const char* const kFirmwareShape = R"(
.equ DEV, 0x40013800
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  ldr r1, =0x10000
  str r1, [r0]
main_loop:
  movs r4, #0
send:
  ldr r0, =DEV
  movs r1, #65
  adds r1, r1, r4
  str r1, [r0, #0x28]          @ TDR
wait_tc:
  ldr r1, [r0, #0x00]          @ ISR
  lsls r1, r1, #25             @ TC (bit 6) into N
  bpl wait_tc
  adds r4, #1
  cmp r4, #5
  bne send
  ldr r0, =20000
  bl delay
  ldr r0, =ticks
  ldr r5, [r0]
wait_ram:
  ldr r1, [r0]
  cmp r1, r5
  beq wait_ram
  b main_loop

.thumb_func
delay:                         @ void delay(int32_t time) { volatile int j = 0; for (...) j++; }
  movs r3, #0
  sub sp, sp, #8
  str r3, [sp, #4]
1:
  cmp r3, r0
  ble 2f
  add sp, sp, #8
  bx lr
2:
  ldr r2, [sp, #4]
  adds r3, r3, #1
  adds r2, r2, #1
  str r2, [sp, #4]
  b 1b

.thumb_func
.global IRQ16_Handler
IRQ16_Handler:
  push {r4, lr}
  ldr r0, =DEV
  movs r1, #0
  str r1, [r0, #0x10]          @ clear the tick flag first
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  movs r2, #5
  bl mod_is_zero               @ r1 % 5 == 0 ?
  bne 9f
  movs r3, #0                  @ busy-wait: for (volatile int i = 0; i <= 48000; i++) {}
  sub sp, sp, #8
  ldr r2, =48000
  str r3, [sp, #4]
3:
  ldr r3, [sp, #4]
  cmp r3, r2
  ble 4f
  add sp, sp, #8
  b 9f
4:
  ldr r3, [sp, #4]
  adds r3, r3, #1
  str r3, [sp, #4]
  b 3b
9:
  pop {r4, pc}

.thumb_func
mod_is_zero:                   @ Z set if r1 is a multiple of r2 (r1 > 0), by subtraction
  mov r3, r1
5:
  subs r3, r3, r2
  bgt 5b
  bx lr

.bss
ticks: .space 4
)";

TEST(IdleSkipping, FirmwareShapedProgramGivesTheSameRunAndSkipsMostCycles) {
    // At 16 MHz the busy-wait takes about 28 ms, longer than five ticks: ticks pile up.
    expect_same_with_and_without_skipping(kFirmwareShape, 120 * sim::kPicosPerMilli, 0.5);
}

TEST(IdleSkipping, CountedLoopsExitAtExactlyTheSameIteration) {
    // Counters stepping by 1, 3 and 4 across zero and unsigned/signed ends; each loop's exit
    // must land on the same cycle with and without skipping. The last loop spins on a
    // condition that never changes (no solution of k * 2 == odd), until the run ends.
    expect_same_with_and_without_skipping(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =100000
1:
  subs r0, #1                  @ count down to zero
  bne 1b
  ldr r1, =-15000
  ldr r2, =300000
2:
  adds r1, #3                  @ across zero, equality after 105000 steps
  cmp r1, r2
  bne 2b
  ldr r1, =0xFFF00000
  ldr r2, =0xFFFFFFF0
3:
  adds r1, #4                  @ unsigned, stops at the top without wrapping
  cmp r1, r2
  bls 3b
  ldr r1, =-200000
4:
  adds r1, #1                  @ signed, through zero
  cmp r1, #100
  blt 4b
  movs r1, #1
  movs r2, #0
5:
  adds r2, #2                  @ even steps never reach an odd value
  cmp r2, r1
  bne 5b
)",
                                          40 * sim::kPicosPerMilli, 0.5);
}

TEST(IdleSkipping, WorkingLoopsAreRunAsTheyAre) {
    // Loops whose iterations differ (a product, a walk over memory, a device write each
    // pass) must not be skipped at all; only the final `b .` is.
    expect_same_with_and_without_skipping(R"(
.equ DEV, 0x40013800
.thumb_func
.global Reset_Handler
Reset_Handler:
  movs r0, #1
  ldr r1, =20000
1:
  muls r0, r1                  @ not affine
  subs r1, #1
  bne 1b
  ldr r2, =0x20000100
  movs r1, #200
2:
  str r1, [r2]                 @ walks through SRAM
  adds r2, #4
  subs r1, #1
  bne 2b
  ldr r2, =DEV
  movs r1, #0
3:
  str r1, [r2, #0x10]          @ a device write in every pass
  adds r1, #1
  cmp r1, #200
  bne 3b
  b .
)",
                                          20 * sim::kPicosPerMilli, 0.4);
}

TEST(IdleSkipping, LoopsBackInAStateTheyWereSkippedInRunAsWithoutSkipping) {
    // The tick handler moves a word the waiting loop reads through a few values, and the loop
    // takes another path for each (through a call): the loop comes back, tick after tick, to
    // states it was measured in before. In the second program the loop runs from SRAM and the
    // handler rewrites one of its instructions at the fifth tick (a NOP becomes a load, one
    // cycle more): a state seen before must not bring back what was measured for the old code.
    const char* const programs[] = {R"(
.equ DEV, 0x40013800
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  ldr r1, =0x10000
  str r1, [r0]
  ldr r6, =phase
wait:
  ldr r1, [r6]
  bl classify
  b wait
.thumb_func
classify:
  cmp r1, #1
  beq 1f
  cmp r1, #2
  beq 2f
  bx lr
1:
  nop
  bx lr
2:
  adds r3, r1, #1
  nop
  bx lr
.thumb_func
.global IRQ16_Handler
IRQ16_Handler:
  ldr r0, =DEV
  movs r1, #0
  str r1, [r0, #0x10]
  ldr r0, =phase
  ldr r1, [r0]
  adds r1, #1
  cmp r1, #3
  bne 3f
  movs r1, #0
3:
  str r1, [r0]
  bx lr
.bss
phase: .space 4
)",
                                    R"(
.equ DEV, 0x40013800
.equ LOOP, 0x20000100
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  ldr r1, =0x10000
  str r1, [r0]
  ldr r0, =LOOP
  ldr r1, =0xBF006831          @ ldr r1, [r6]; nop
  str r1, [r0]
  ldr r1, =0x0000E7FC          @ b LOOP
  str r1, [r0, #4]
  ldr r6, =phase
  ldr r0, =LOOP + 1
  bx r0
.thumb_func
.global IRQ16_Handler
IRQ16_Handler:
  ldr r0, =DEV
  movs r1, #0
  str r1, [r0, #0x10]
  ldr r0, =phase
  ldr r1, [r0]
  movs r2, #1
  eors r1, r2
  str r1, [r0]
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  cmp r1, #5
  bne 4f
  ldr r0, =LOOP + 2
  ldr r1, =0x6833              @ the NOP becomes ldr r3, [r6]
  strh r1, [r0]
4:
  bx lr
.bss
phase: .space 4
ticks: .space 4
)"};
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        expect_same_with_and_without_skipping(program, 30 * sim::kPicosPerMilli, 0.9);
    }
}

TEST(IdleSkipping, ADataWatchOnThePolledWordStopsAtEveryPass) {
    // Every pass of the waiting loop reads the watched word, so every pass stops the run:
    // a skipped pass would read it unseen.
    const std::string program = R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =flag
wait:
  ldr r1, [r0]
  cmp r1, #0
  beq wait
  b .
.bss
flag: .space 4
)";
    std::vector<std::uint64_t> stops[2];
    for (const bool skipping : {false, true}) {
        Board b(program);
        b.cpu.set_idle_skipping(skipping);
        b.cpu.set_data_watches({{b.symbol("flag"), 4, true, false}});
        std::vector<std::uint64_t>& at = stops[skipping ? 1 : 0];
        while (at.size() < 100 &&
               b.cpu.run_until(sim::kPicosPerMilli) == sim::StopReason::Watchpoint) {
            at.push_back(b.cpu.cycles());
        }
    }
    EXPECT_EQ(stops[0].size(), 100u);
    EXPECT_EQ(stops[1], stops[0]);
}

// Random short loops: bodies of one to six instructions drawn from what waiting and counted
// loops are made of (arithmetic stepping registers, SRAM words and bytes read and written, a
// device status read, a call, an exit branch in the body), closed by a countdown, by a compare
// against a bound or by waiting for the tick count, which a 1 kHz handler bumps in memory the
// body may read. Whatever the skipper makes of each, the run must be the one without it.
std::string random_loop_program(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto reg = [&] { return "r" + std::to_string(pick(1, 5)); };
    std::ostringstream s;
    s << ".equ DEV, 0x40013800\n.thumb_func\n.global Reset_Handler\nReset_Handler:\n"
      << "  ldr r0, =NVIC_ISER\n  ldr r1, =0x10000\n  str r1, [r0]\n"
      << "again:\n  ldr r0, =buf\n";
    for (int r = 1; r <= 5; ++r) s << "  ldr r" << r << ", =" << pick(-40, 40) << "\n";
    const int close = pick(0, 2);
    if (close == 0) s << "  ldr r6, =" << pick(1, 3000) << "\n";
    if (close == 1)
        s << "  ldr r6, =" << pick(-500, 500) << "\n  ldr r7, =" << pick(-500, 2000) << "\n";
    if (close == 2) s << "  ldr r7, [r0]\n  adds r7, #" << pick(1, 3) << "\n";
    s << "loop:\n";
    for (int n = pick(1, 6); n > 0; --n) {
        const std::string x = reg(), y = reg();
        switch (pick(0, 12)) {
            case 0: s << "  adds " << x << ", #" << pick(0, 7) << "\n"; break;
            case 1: s << "  subs " << x << ", #" << pick(0, 7) << "\n"; break;
            case 2: s << "  adds " << x << ", " << x << ", " << y << "\n"; break;
            case 3: s << "  movs " << x << ", #" << pick(0, 255) << "\n"; break;
            case 4: s << "  ldr " << x << ", [r0, #" << 4 * pick(0, 7) << "]\n"; break;
            case 5: s << "  str " << x << ", [r0, #" << 4 * pick(1, 7) << "]\n"; break;
            case 6: s << "  strb " << x << ", [r0, #" << pick(4, 31) << "]\n"; break;
            case 7: s << "  ldrb " << x << ", [r0, #" << pick(0, 31) << "]\n"; break;
            case 8: s << "  " << (pick(0, 1) ? "eors " : "ands ") << x << ", " << y << "\n"; break;
            case 9: s << "  lsls " << x << ", " << y << ", #" << pick(0, 31) << "\n"; break;
            case 10: {
                static const char* const conds[] = {"beq", "bne", "bhi", "blt", "bcs", "bge"};
                s << "  cmp " << x << ", #" << pick(0, 255) << "\n  " << conds[pick(0, 5)]
                  << " 9f\n";
                break;
            }
            case 11: s << "  ldr " << x << ", =DEV\n  ldr " << x << ", [" << x << "]\n"; break;
            default: s << "  bl step_r5\n"; break;
        }
    }
    static const char* const back[] = {"bne", "blt", "bls", "bcc"};
    if (close == 0) s << "  subs r6, #1\n  bne loop\n";
    if (close == 1)
        s << "  adds r6, #" << pick(1, 4) << "\n  cmp r6, r7\n  " << back[pick(0, 3)] << " loop\n";
    if (close == 2) s << "  ldr r6, [r0]\n  cmp r6, r7\n  bne loop\n";
    s << "9:\n  ldr r6, =DEV\n  str r1, [r6, #0x28]\n  b again\n"
      << ".thumb_func\nstep_r5:\n  adds r5, #1\n  bx lr\n"
      << ".thumb_func\n.global IRQ16_Handler\nIRQ16_Handler:\n  ldr r0, =DEV\n  movs r1, #0\n"
      << "  str r1, [r0, #0x10]\n  ldr r0, =buf\n  ldr r1, [r0]\n  adds r1, #1\n  str r1, [r0]\n"
      << "  bx lr\n.bss\n.balign 4\nbuf: .space 32\n";
    return s.str();
}

TEST(IdleSkipping, RandomShortLoopsRunAsWithoutSkipping) {
    std::mt19937 rng(20261221);
    std::uint64_t skipped = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string program = random_loop_program(rng);
        SCOPED_TRACE(program);
        const Outcome plain = run(program, false, 6 * sim::kPicosPerMilli);
        const Outcome fast = run(program, true, 6 * sim::kPicosPerMilli);
        ASSERT_EQ(fast.trace_hash, plain.trace_hash);
        ASSERT_EQ(fast.cycles, plain.cycles);
        ASSERT_EQ(fast.instructions, plain.instructions);
        for (int r = 0; r < 16; ++r) ASSERT_EQ(fast.regs[r], plain.regs[r]) << "r" << r;
        ASSERT_EQ(fast.xpsr, plain.xpsr);
        ASSERT_TRUE(fast.sram == plain.sram);
        skipped += fast.skipped;
    }
    EXPECT_GT(skipped, 0u) << "no loop was skipped: the test would show nothing";
}

}  // namespace
