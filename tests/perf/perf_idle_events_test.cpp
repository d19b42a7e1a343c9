// Idle skipping across events: a waiting loop, or a counted delay, keeps being skipped while
// events come and go, and the run is the same as without skipping (trace, counters, registers,
// SRAM, the lines the instruction cache took in), whether an event changes nothing the loop sees,
// changes a device register or an SRAM word it reads (or writes), raises an interrupt, or falls on
// the cycle of the loop's own device read or inside its PUSH or POP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bus.h"
#include "base/device.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "core_test_support.h"

namespace {

using core_test::Board;

constexpr std::uint32_t kDeviceBase = 0x40000000;

// Ticks every `period`: most ticks only count, every 5th changes STATUS (offset 0, a stable
// read), every 7th writes the SRAM word at `word`, every 11th raises interrupt line 0 (a write
// to offset 4 drops it; one to offset 8 is recorded in the trace with its time); each tick
// records the SRAM word as it finds it, as a DMA transfer would read it. The times are
// odd picosecond counts, so they fall anywhere within the core's cycles and instructions.
// `stamped`: the ticker keeps a stable-state stamp, so the skipper reads STATUS again only
// after a change. `gated`: every 13th tick turns the ticker's clock gate off for two ticks
// (its stamp stays: the gate is not its state), in which it reads 0 and raises no interrupt.
class Ticker final : public sim::Device {
public:
    Ticker(Board& b, sim::Picos period, std::uint32_t word, bool stamped, bool gated)
        : board_(b),
          period_(period),
          word_(word),
          stamped_(stamped),
          gated_(gated),
          line_(&b.cpu.irq_controller(), 0),
          tick_("ticker", [this] { tick(); }) {
        board_.scheduler.schedule(tick_, period_);
    }
    std::string_view name() const override { return "ticker"; }
    std::uint32_t read(std::uint32_t offset, unsigned) override {
        return offset == 0 ? status_ : 0;
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
        if (offset == 4) line_.set(false);
        if (offset == 8) board_.trace.record(board_.scheduler.now(), "seen", value);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset == 0; }
    std::uint64_t stable_state_stamp() const override { return stamped_ ? stamp_ : 0; }
    const std::uint32_t* gate() const { return &gate_; }

private:
    void tick() {
        ++n_;
        if (n_ % 5 == 0) {
            status_ ^= 1;
            stamp_ = sim::fresh_state_stamp();
        }
        if (n_ % 7 == 0) board_.bus.write(word_, n_ & 3, 4);
        if (gated_ && n_ % 13 == 0) gate_ = 0;
        if (gated_ && n_ % 13 == 2) gate_ = 1;
        if (n_ % 11 == 0 && gate_ != 0) line_.set(true);
        board_.trace.record(board_.scheduler.now(), "tick", n_);
        board_.trace.record(board_.scheduler.now(), "word", board_.word(word_));
        board_.scheduler.schedule_in(tick_, period_);
    }

    Board& board_;
    sim::Picos period_;
    std::uint32_t word_;
    bool stamped_;
    bool gated_;
    std::uint32_t gate_ = 1;
    std::uint64_t stamp_ = sim::fresh_state_stamp();
    sim::IrqLine line_;
    sim::Event tick_;
    std::uint32_t n_ = 0;
    std::uint32_t status_ = 0;
};

// Every program below: `count` and `word` in SRAM, the ticker's interrupt enabled, r5, r6 and
// r7 pointing at count, word and the ticker; after the main loop, the functions it calls and
// the handler, which counts, drops the line and tells the ticker the r3 and xPSR it finds
// stacked (what the core was interrupted with); while STATUS is 1 it runs through more code
// than the instruction cache holds, and so takes the loop's lines out of it.
std::string with_ticker(const char* main_loop, const char* functions = "") {
    return std::string(R"(
.equ TICKER, 0x40000000
.bss
.global count, word
count: .space 4
word: .space 4
.text
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r5, =count
  ldr r6, =word
  ldr r7, =TICKER)") +
           main_loop + functions + R"(.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  ldr r0, =count
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  ldr r0, =TICKER
  str r1, [r0, #4]
  ldr r1, [sp, #12]
  str r1, [r0, #8]
  ldr r1, [sp, #28]
  str r1, [r0, #8]
  ldr r1, [r0, #0]
  lsrs r1, r1, #1
  bcs 2f
  b 1f
2:
  .rept 160
  nop
  .endr
1:
  bx lr
)";
}

// A function the loops call: a stack frame, and r1 plus 1 in r3.
const char* const kMix = R"(.thumb_func
mix:
  push {r4, lr}
  adds r3, r1, #1
  pop {r4, pc}
)";

// The main loop polls the ticker's STATUS for the level it waits for, reading an SRAM word and
// calling a function on each pass (a stack frame, and the word plus 1 in r3); when STATUS shows
// it, it tells the ticker r3 (which records it with the time) and waits for the other level,
// until 40 interrupts have come. The handler counts and drops the line.
const std::string kProgram = with_ticker(R"(
  movs r4, #1
wait:
  ldr r1, [r6]
  bl mix
  ldr r2, [r7]
  cmp r2, r4
  bne wait
  str r3, [r7, #8]
  movs r0, #1
  eors r4, r0
  ldr r0, [r5]
  cmp r0, #40
  bcc wait
done:
  b done
)",
                                         kMix);

// A counted delay on a volatile counter (`word`, loaded and stored each pass, calling a function
// on each pass), restarted until 40 interrupts have come, the counter's final value told to
// the ticker each time: a loop whose state moves on every iteration, skipped across the ticks.
// The ticker's SRAM writes land on the counter itself, so plain execution sees them change the
// count in mid-delay.
const std::string kCountedProgram = with_ticker(R"(
again:
  movs r0, #0
  str r0, [r6]
  ldr r4, =3000
  movs r2, #0
delay:
  ldr r0, [r6]
  adds r0, #1
  str r0, [r6]
  bl mix
  adds r2, #1
  cmp r2, r4
  ble delay
  ldr r0, [r6]
  str r0, [r7, #8]
  ldr r0, [r5]
  cmp r0, #40
  bcc again
done:
  b done
)",
                                                kMix);

// A waiting loop that stores back the word it polls (`word`, which the ticker overwrites now
// and then): a write by an event must survive the end of the skip it ends.
const std::string kStoreBackProgram = with_ticker(R"(
again:
  movs r0, #0
  str r0, [r6]
wait:
  ldr r1, [r6]
  str r1, [r6]
  cmp r1, #0
  beq wait
  str r1, [r7, #8]
  ldr r0, [r5]
  cmp r0, #40
  bcc again
done:
  b done
)");

// A waiting loop that parks a value in a word and takes it back on every pass (`word` is 5
// between the two stores, 0 elsewhere): while the skip runs events at other boundaries, the
// word must hold what it holds there, not what it held at the last event.
const std::string kParkedWordProgram = with_ticker(R"(
  movs r4, #1
  movs r1, #0
  movs r3, #5
wait:
  str r3, [r6]
  str r1, [r6]
  ldr r2, [r7]
  cmp r2, r4
  bne wait
  str r2, [r7, #8]
  movs r0, #1
  eors r4, r0
  ldr r0, [r5]
  cmp r0, #40
  bcc wait
done:
  b done
)");

struct Outcome {
    std::uint64_t hash, cycles, instructions, skipped, cache_fills;
    std::vector<std::uint32_t> regs;
    std::vector<std::uint8_t> sram;
};

Outcome run(const std::string& program, bool skipping, sim::Picos period, bool stamped,
            bool gated) {
    Board b(program);
    Ticker ticker(b, period, b.symbol("word"), stamped, gated);
    b.bus.map(kDeviceBase, 0x10, ticker, sim::Bus::GateBit{ticker.gate(), 1});
    b.cpu.set_idle_skipping(skipping);
    b.cpu.set_flash_wait_states(1);  // a line the cache has to take in again costs a cycle
    // To a fixed time (a breakpoint would turn skipping off), well after the 40 interrupts.
    EXPECT_EQ(b.cpu.run_until(20 * sim::kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_GE(b.global("count"), 40u);
    Outcome o{b.trace.hash(),
              b.cpu.cycles(),
              b.cpu.instructions(),
              b.cpu.cycles_skipped(),
              b.cpu.flash_line_fills(),
              {},
              {}};
    for (int r = 0; r < 16; ++r) o.regs.push_back(b.cpu.reg(r));
    o.sram.assign(b.bus.sram().data(), b.bus.sram().data() + b.bus.sram().size());
    return o;
}

TEST(IdleSkippingAcrossEvents, RunsAsWithoutSkippingWhateverTheEventsDo) {
    // A waiting loop and a counted delay; ticks a few loop iterations apart, and ticks many
    // iterations apart; a device read again at every check, and one whose stamp spares the
    // reads while it stays the same, also while its clock gate goes off and on.
    struct Case {
        const char* name;
        const std::string& program;
        sim::Picos period;
        bool stamped;
        bool gated = false;
    };
    const Case cases[] = {
        {"waiting", kProgram, 3'456'789, false},
        {"waiting", kProgram, 33'333'331, false},
        {"waiting", kProgram, 3'456'789, true},
        {"waiting", kProgram, 33'333'331, true},
        {"waiting", kProgram, 3'456'789, true, true},
        // Ticks that often fall in the pass that brings the loop's lines back into the cache
        // after the handler took them out.
        {"waiting", kProgram, 3'203'131, true},
        {"waiting", kProgram, 33'333'331, true, true},
        {"stores back", kStoreBackProgram, 3'456'789, false},
        {"stores back", kStoreBackProgram, 33'333'331, false},
        {"parks a word", kParkedWordProgram, 3'456'789, false},
        {"parks a word", kParkedWordProgram, 33'333'331, false},
        {"counted", kCountedProgram, 3'456'789, false},
        {"counted", kCountedProgram, 33'333'331, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " " << c.period << (c.stamped ? " stamped" : "")
                     << (c.gated ? " gated" : ""));
        const Outcome plain = run(c.program, false, c.period, c.stamped, c.gated);
        const Outcome fast = run(c.program, true, c.period, c.stamped, c.gated);
        EXPECT_EQ(fast.hash, plain.hash);
        EXPECT_EQ(fast.cycles, plain.cycles);
        EXPECT_EQ(fast.instructions, plain.instructions);
        EXPECT_EQ(fast.cache_fills, plain.cache_fills);  // the passes that refill it included
        EXPECT_EQ(fast.regs, plain.regs);
        EXPECT_TRUE(fast.sram == plain.sram);
        EXPECT_GT(fast.skipped, fast.cycles / 2) << "the loops were hardly skipped";
    }
}

// A ticker whose ticks are quiet events: each only records itself (with its time) in the trace,
// which nobody reads back; every third one, `quiet` after it, sets off a loud event that raises
// interrupt line 0, as a filtered input's end follows a pad change. A waiting loop need not
// stop at the ticks, only where the loud events come; the run must be the one without skipping,
// the ticks' records in the same places among the handler's, and each interrupt taken on its
// cycle. (Taken at its own word, a skipper that trusted the ticks' quiet time too far would
// take the interrupts late.)
class QuietTicker final : public sim::Device {
public:
    QuietTicker(Board& b, sim::Picos period, sim::Picos quiet)
        : board_(b),
          period_(period),
          quiet_(quiet),
          line_(&b.cpu.irq_controller(), 0),
          tick_("quiet tick", [this] { tick(); }),
          raise_("raise", [this] { line_.set(true); }) {
        tick_.set_quiet([](const void* q) { return *static_cast<const sim::Picos*>(q); }, &quiet_);
        board_.scheduler.schedule(tick_, period_);
    }
    std::string_view name() const override { return "quiet ticker"; }
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
        if (offset == 4) line_.set(false);
        if (offset == 8) board_.trace.record(board_.scheduler.now(), "seen", value);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset == 0; }

private:
    void tick() {
        ++n_;
        board_.trace.record(board_.scheduler.now(), "tick", n_);
        if (n_ % 3 == 0) board_.scheduler.schedule_in(raise_, quiet_);
        board_.scheduler.schedule_in(tick_, period_);
    }

    Board& board_;
    sim::Picos period_;
    sim::Picos quiet_;
    sim::IrqLine line_;
    sim::Event tick_;
    sim::Event raise_;
    std::uint32_t n_ = 0;
};

TEST(IdleSkippingAcrossEvents, QuietEventsRunLateAsIfMetAtTheirOwnBoundary) {
    struct Case {
        sim::Picos period;
        sim::Picos quiet;
    };
    // Ticks a few iterations apart with a quiet time of about two cycles at 16 MHz, and one
    // longer than the ticks' spacing (each raise comes after the next few ticks); ticks far
    // apart with a quiet time of several iterations.
    const Case cases[] = {{3'456'789, 125'001}, {3'456'789, 10'000'003}, {33'333'331, 2'345'679}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.period << " quiet " << c.quiet);
        Outcome o[2];
        for (const bool skipping : {false, true}) {
            Board b(kProgram);
            QuietTicker ticker(b, c.period, c.quiet);
            b.bus.map(kDeviceBase, 0x10, ticker);
            b.cpu.set_idle_skipping(skipping);
            b.cpu.set_flash_wait_states(1);
            EXPECT_EQ(b.cpu.run_until(20 * sim::kPicosPerMilli), sim::StopReason::TimeReached);
            EXPECT_GE(b.global("count"), 40u);
            o[skipping] = {b.trace.hash(),
                           b.cpu.cycles(),
                           b.cpu.instructions(),
                           b.cpu.cycles_skipped(),
                           b.cpu.flash_line_fills(),
                           {},
                           {}};
            for (int r = 0; r < 16; ++r) o[skipping].regs.push_back(b.cpu.reg(r));
        }
        EXPECT_EQ(o[1].hash, o[0].hash);
        EXPECT_EQ(o[1].cycles, o[0].cycles);
        EXPECT_EQ(o[1].instructions, o[0].instructions);
        EXPECT_EQ(o[1].regs, o[0].regs);
        EXPECT_EQ(o[1].cache_fills, o[0].cache_fills);
        EXPECT_GT(o[1].skipped, o[1].cycles / 4) << "the loop was hardly skipped";
    }
}

}  // namespace
