// Instruction fetch through the flash interface in simulated time: straight-line code across
// 64-bit lines with the prefetch buffer and the instruction cache on and off, a branch back to
// a line the interface no longer holds, exception entry and return at 0 and 2 wait states, and
// LDM and PUSH abandoned by an interrupt that arrives while they run.
#include <gtest/gtest.h>

#include <vector>

#include "base/irq.h"
#include "base/scheduler.h"
#include "core/flash_fetch.h"
#include "core_test_support.h"

namespace {

using core_test::Board;
using sim::core::FlashCache;

struct FetchCase {
    const char* name;
    bool prefetch, icache;
    FlashCache cache;
    std::uint64_t stalls;  // cycles waited for fetches, at 2 wait states
};

class StraightLine : public testing::TestWithParam<FetchCase> {};

// Two passes over four lines (14 NOPs, SUBS and BNE), then `done` on a fifth: eight line
// entries after the first, three sequential in each pass, the branch back to the first line
// and the fifth line at the end.
TEST_P(StraightLine, CodeAcrossLinesWaitsForTheLinesNotHeld) {
    const FetchCase& c = GetParam();
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  movs r4, #2
  b pass
.balign 8
pass:
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  subs r4, #1
  bne pass
done:
  b done
)");
    b.cpu.set_flash_wait_states(2);
    b.cpu.set_flash_fetch(c.prefetch, c.icache, false);
    b.cpu.set_flash_cache(c.cache);
    ASSERT_EQ(b.run_to("pass"), sim::StopReason::Breakpoint);
    const std::uint64_t start = b.cpu.cycles();
    ASSERT_EQ(b.run_to("done"), sim::StopReason::Breakpoint);
    const std::uint64_t instructions = 2 * 15 + 2 + 1;  // NOPs and SUBS; BNE taken, not taken
    EXPECT_EQ(b.cpu.cycles() - start, instructions + c.stalls);
}

INSTANTIATE_TEST_SUITE_P(
    FlashInterface, StraightLine,
    testing::Values(
        // Every line entry waits.
        FetchCase{"NoPrefetchNoCache", false, false, FlashCache::Model, 8 * 2},
        // Sequential lines come from the prefetch buffer; the branch back waits.
        FetchCase{"PrefetchOnly", true, false, FlashCache::Model, 1 * 2},
        // The first pass fills the cache with lines 2 to 4 (the first was filled on arrival);
        // the branch back and the second pass hit; the fifth line is new.
        FetchCase{"CacheOnly", false, true, FlashCache::Model, 4 * 2},
        FetchCase{"PrefetchAndCache", true, true, FlashCache::Model, 0},
        // The bounds: no cache whatever ICEN says; a cache that holds every line.
        FetchCase{"BoundNoCache", false, true, FlashCache::None, 8 * 2},
        FetchCase{"BoundIdealCache", false, false, FlashCache::Ideal, 0}),
    [](const testing::TestParamInfo<FetchCase>& info) { return info.param.name; });

TEST(FlashInterface, IcrstEmptiesTheCacheOnlyWhileItIsOff) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  b pass
.balign 8
pass:
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
done:
  b pass
)");
    b.cpu.set_flash_wait_states(2);
    b.cpu.set_flash_fetch(false, true, false);
    auto pass_cycles = [&] {
        EXPECT_EQ(b.run_to("pass"), sim::StopReason::Breakpoint);
        const std::uint64_t start = b.cpu.cycles();
        EXPECT_EQ(b.run_to("done"), sim::StopReason::Breakpoint);
        return b.cpu.cycles() - start;
    };
    EXPECT_EQ(pass_cycles(), 8u + 2 * 2);      // cold: lines 2 and 3 (done's) wait
    EXPECT_EQ(pass_cycles(), 8u);              // held in the cache
    b.cpu.set_flash_fetch(false, true, true);  // ICRST with the cache on: no effect
    EXPECT_EQ(pass_cycles(), 8u);
    b.cpu.set_flash_fetch(false, false, true);  // off and reset
    b.cpu.set_flash_fetch(false, true, false);
    EXPECT_EQ(pass_cycles(), 8u + 2 * 2);
}

// The cache model on its own, with its marks in two ranges: emptied in the middle of a round, it
// goes on counting its fills, gives up no line for a place it left empty (the first and the last
// line of flash among the lines that take those places) and then replaces the oldest line.
TEST(FlashInterface, AnEmptiedCacheRefillsAndReplacesItsOldestLine) {
    using sim::core::FlashFetch;
    constexpr std::uint32_t kLines = sim::kFlashSize / 8;
    std::vector<std::uint8_t> flash_marks(kLines + 1, 0), alias_marks(kLines + 1, 0);
    FlashFetch f;
    f.set_mirror(0, flash_marks.data(), 1);
    f.set_mirror(1, alias_marks.data(), 1);
    f.set_wait_states(2);
    f.configure(false, true, false);
    auto held = [&](std::uint32_t line) {
        EXPECT_EQ(flash_marks[line], alias_marks[line]) << line;
        return flash_marks[line] != 0;
    };
    for (std::uint32_t line : {0u, 1u, 2u}) EXPECT_EQ(f.enter(line, FlashFetch::kNoLine), 2u);
    f.configure(false, false, true);  // ICRST while off: emptied three places into the round
    f.configure(false, true, false);
    EXPECT_FALSE(held(0) || held(1) || held(2));

    std::vector<std::uint32_t> order = {kLines - 1, 0, 7};
    for (std::uint32_t line = 100; line < 113; ++line) order.push_back(line);
    for (std::uint32_t line : order) EXPECT_EQ(f.enter(line, FlashFetch::kNoLine), 2u) << line;
    for (std::uint32_t line : order) EXPECT_TRUE(held(line)) << line;
    EXPECT_EQ(f.fills(), 3u + 16u);

    EXPECT_EQ(f.enter(kLines - 1, FlashFetch::kNoLine), 0u);  // held: no fill
    EXPECT_EQ(f.enter(200, FlashFetch::kNoLine), 2u);
    EXPECT_FALSE(held(kLines - 1));  // the oldest went
    EXPECT_TRUE(held(0) && held(200));
    EXPECT_EQ(f.fills(), 3u + 17u);
    EXPECT_FALSE(held(kLines));  // the mark past the last line is never set
}

// A line the cache holds costs nothing through either address range, but only while the cache
// is on: code first run through the boot alias with the cache off waits for every line, however
// full the cache was left.
TEST(FlashInterface, BootAliasCodeWithTheCacheOffWaitsForEveryLine) {
    const char* program = R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  bl pass
warmed:
  ldr r0, =pass - 0x08000000
  blx r0
after:
  b after
.balign 8
.thumb_func
pass:
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  bx lr
)";
    auto alias_run = [&](bool cache_emptied) {
        Board b(program);
        b.cpu.set_flash_wait_states(2);
        b.cpu.set_flash_fetch(false, true, false);
        EXPECT_EQ(b.run_to("warmed"), sim::StopReason::Breakpoint);
        b.cpu.set_flash_fetch(false, false, cache_emptied);  // off; ICRST or not
        const std::uint64_t start = b.cpu.cycles();
        EXPECT_EQ(b.run_to("after"), sim::StopReason::Breakpoint);
        return b.cpu.cycles() - start;
    };
    EXPECT_EQ(alias_run(false), alias_run(true));
}

struct EntryCase {
    const char* name;
    unsigned wait_states;
    FlashCache cache;
    std::uint64_t entry, back;  // SVC to the handler's first instruction; BX LR to the next
};

class ExceptionFetch : public testing::TestWithParam<EntryCase> {};

// Entry: SVC 1, the 15 cycles, the vector read's wait states, and the wait for the handler's
// line. Return: BX 2, the 10 cycles, and the wait for the line returned to if it is not held.
TEST_P(ExceptionFetch, EntryAndReturnPayTheVectorReadAndTheFirstFetches) {
    const EntryCase& c = GetParam();
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  nop
call:
  svc #0
back:
  b back
.balign 64
.thumb_func
.global SVC_Handler
SVC_Handler:
  bx lr
)");
    b.cpu.set_flash_wait_states(c.wait_states);
    b.cpu.set_flash_cache(c.cache);
    ASSERT_EQ(b.run_to("call"), sim::StopReason::Breakpoint);
    const std::uint64_t at_svc = b.cpu.cycles();
    ASSERT_EQ(b.run_to("SVC_Handler"), sim::StopReason::Breakpoint);
    EXPECT_EQ(b.cpu.cycles() - at_svc, c.entry);
    const std::uint64_t at_bx = b.cpu.cycles();
    ASSERT_EQ(b.run_to("back"), sim::StopReason::Breakpoint);
    EXPECT_EQ(b.cpu.cycles() - at_bx, c.back);
}

INSTANTIATE_TEST_SUITE_P(
    FlashInterface, ExceptionFetch,
    testing::Values(EntryCase{"ZeroWaitStates", 0, FlashCache::Model, 1 + 15, 2 + 10},
                    // The line of `back` was fetched before the SVC: in the cache.
                    EntryCase{"TwoWaitStates", 2, FlashCache::Model, 1 + 15 + 2 + 2, 2 + 10},
                    EntryCase{"TwoWaitStatesNoCache", 2, FlashCache::None, 1 + 15 + 2 + 2,
                              2 + 10 + 2},
                    EntryCase{"TwoWaitStatesIdealCache", 2, FlashCache::Ideal, 1 + 15 + 2, 2 + 10}),
    [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

// An interrupt line raised a few cycles into a long PUSH or LDM: the instruction is abandoned
// at once (the handler starts 15 cycles after the line rose, not after the instruction's end),
// the handler sees the registers and SP as before it and the instruction's own address as the
// return address, and after the return it runs again from the start.
class AbandonedTransfer : public testing::TestWithParam<const char*> {};

TEST_P(AbandonedTransfer, RestartsAfterTheHandlerWithTheStateBeforeIt) {
    const std::string transfer = GetParam();
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r0, =table
  movs r1, #11
  movs r2, #12
  movs r3, #13
  movs r4, #14
  movs r5, #15
  movs r6, #16
  movs r7, #17
transfer:
  )" + transfer +
            R"(
done:
  b done
.thumb_func
.global IRQ0_Handler
IRQ0_Handler:
  mov r0, sp
  ldr r1, =seen
  str r0, [r1]           @ SP in the handler: the frame below the SP before the transfer
  ldr r2, [r0, #24]
  str r2, [r1, #4]       @ the stacked return address
  ldr r2, [r0, #0]
  str r2, [r1, #8]       @ the stacked r0 (LDM's base)
  bx lr
.align 2
table: .word 101, 102, 103, 104, 105, 106, 107
.bss
seen: .space 12
)");
    b.cpu.set_flash_cache(FlashCache::Ideal);
    ASSERT_EQ(b.run_to("transfer"), sim::StopReason::Breakpoint);
    const std::uint64_t start = b.cpu.cycles();
    const std::uint32_t sp = b.cpu.reg(13);
    sim::IrqLine line(&b.cpu.irq_controller(), 0);
    sim::Event rise("rise", [&] {
        line.set(true);
        line.set(false);
    });
    b.scheduler.schedule(rise, b.cpu.time_at(start + 3));
    ASSERT_EQ(b.run_to("IRQ0_Handler"), sim::StopReason::Breakpoint);
    EXPECT_EQ(b.cpu.cycles(), start + 3 + 15);
    ASSERT_EQ(b.run_to("done"), sim::StopReason::Breakpoint);
    EXPECT_EQ(b.global("seen"), sp - 32);
    EXPECT_EQ(b.word(b.symbol("seen") + 4), b.symbol("transfer"));
    EXPECT_EQ(b.word(b.symbol("seen") + 8), b.symbol("table"));
    // Done once, completely, after the return.
    if (transfer.rfind("push", 0) == 0) {
        EXPECT_EQ(b.cpu.reg(13), sp - 32);
        for (std::uint32_t i = 1; i < 8; ++i) EXPECT_EQ(b.word(sp - 32 + 4 * i), 10 + i);
    } else {
        EXPECT_EQ(b.cpu.reg(13), sp);
        EXPECT_EQ(b.cpu.reg(0), b.symbol("table") + 28);
        for (int i = 1; i < 8; ++i) EXPECT_EQ(b.cpu.reg(i), 100u + static_cast<unsigned>(i));
    }
}

INSTANTIATE_TEST_SUITE_P(FlashInterface, AbandonedTransfer,
                         testing::Values("push {r0-r7}", "ldm r0!, {r1-r7}"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 4) == "push" ? "Push" : "Ldm";
                         });

}  // namespace
