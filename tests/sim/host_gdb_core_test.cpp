// The GDB stub on the real core: breakpoints, steps, register and memory writes through the
// protocol act on a running program as they would on a board.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core_test_support.h"
#include "host/cpu_debug_target.h"
#include "host/gdb_packet.h"
#include "host/gdb_stub.h"

namespace {

using sim::StopReason;
using sim::host::gdb_frame;
using sim::host::GdbPacketReader;
using sim::host::GdbStub;

const char* const kProgram = R"(
.bss
.global counter
.align 2
counter: .space 4
.text
.thumb_func
.global Reset_Handler
Reset_Handler:
  movs r4, #0
.global again
again:
  adds r4, r4, #1
  ldr r1, =counter
  str r4, [r1]
.global after_store
after_store:
  b again
)";

struct Debugged {
    core_test::Board board{kProgram};
    sim::host::CpuDebugTarget target{board.cpu, board.bus};
    GdbStub stub{target};

    std::string ask(const std::string& payload) {
        std::string out = stub.receive(gdb_frame(payload));
        GdbPacketReader r;
        r.feed(out);
        if (!r.has_item()) return "<none>";
        return r.take().payload;
    }
    static std::string hex32(std::uint32_t v) {
        char s[16];
        std::snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                      v >> 24);
        return s;
    }
    static std::string addr(std::uint32_t v) {
        char s[16];
        std::snprintf(s, sizeof s, "%x", v);
        return s;
    }
    // What the run loop does for a continue: run until something stops the core.
    StopReason cont() {
        EXPECT_EQ(ask("c"), "<none>");
        EXPECT_EQ(stub.run_state(), GdbStub::RunState::Running);
        const StopReason r = board.cpu.run_until(board.cpu.now() + sim::kPicosPerMilli);
        stub.stopped(r);
        return r;
    }
};

TEST(GdbStubOnCore, BreakStepAndWriteRegistersAndMemory) {
    Debugged d;
    const std::uint32_t again = d.board.symbol("again");
    const std::uint32_t after_store = d.board.symbol("after_store");
    const std::uint32_t counter = d.board.symbol("counter");

    const std::string g = d.ask("g");
    ASSERT_EQ(g.size(), 21u * 8);
    EXPECT_EQ(g.substr(13 * 8, 8), Debugged::hex32(0x20002000));  // sp from the vector table
    EXPECT_EQ(g.substr(17 * 8, 8), Debugged::hex32(0x20002000));  // msp is the sp in use
    EXPECT_EQ(d.ask("p10").substr(6, 2), "01");                   // xpsr: the Thumb bit

    EXPECT_EQ(d.ask("Z0," + Debugged::addr(again) + ",2"), "OK");
    EXPECT_EQ(d.cont(), StopReason::Breakpoint);
    EXPECT_EQ(d.ask("pf"), Debugged::hex32(again));

    // Stepping off the breakpoint runs the instruction under it, then one at a time.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d.ask("s"), "T05thread:1;");
    EXPECT_EQ(d.ask("pf"), Debugged::hex32(after_store));
    EXPECT_EQ(d.ask("m" + Debugged::addr(counter) + ",4"), Debugged::hex32(1));

    // A register written by the debugger is what the program computes with.
    EXPECT_EQ(d.ask("P4=" + Debugged::hex32(100)), "OK");
    EXPECT_EQ(d.cont(), StopReason::Breakpoint);
    EXPECT_EQ(d.ask("pf"), Debugged::hex32(again));
    EXPECT_EQ(d.ask("z0," + Debugged::addr(again) + ",2"), "OK");
    EXPECT_EQ(d.ask("Z1," + Debugged::addr(after_store) + ",2"), "OK");
    EXPECT_EQ(d.cont(), StopReason::Breakpoint);
    EXPECT_EQ(d.board.global("counter"), 101u);

    // Memory written by the debugger, in SRAM and in flash (the program itself changes:
    // adds r4, r4, #1 becomes adds r4, r4, #2).
    EXPECT_EQ(d.ask("M" + Debugged::addr(counter) + ",4:" + Debugged::hex32(7)), "OK");
    EXPECT_EQ(d.board.global("counter"), 7u);
    EXPECT_EQ(d.ask("M" + Debugged::addr(again) + ",2:a41c"), "OK");
    EXPECT_EQ(d.ask("m" + Debugged::addr(again) + ",2"), "a41c");
    EXPECT_EQ(d.cont(), StopReason::Breakpoint);
    EXPECT_EQ(d.board.global("counter"), 103u);

    // Unmapped memory is an error reply, not a bus fault of the program.
    EXPECT_EQ(d.ask("m30000000,4"), "E01");
    EXPECT_EQ(d.ask("M30000000,1:00"), "E01");
}

}  // namespace

namespace {

// A hardware watchpoint on the core: the store that writes the watched word stops the run
// after its instruction, with the idle skipper off meanwhile; removing it restores both.
TEST(GdbStubOnCore, WriteWatchpointStopsAfterTheStore) {
    Debugged d;
    const std::uint32_t counter = d.board.symbol("counter");
    const bool skipping = d.board.cpu.idle_skipping();
    EXPECT_EQ(d.ask("Z2," + Debugged::addr(counter) + ",4"), "OK");
    EXPECT_FALSE(d.board.cpu.idle_skipping());
    for (std::uint32_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(d.cont(), StopReason::Watchpoint);
        EXPECT_EQ(d.board.cpu.pc() & ~1u, d.board.symbol("after_store") & ~1u);
        EXPECT_EQ(d.board.global("counter"), n);
        EXPECT_EQ(d.ask("?"), "T05watch:" + Debugged::addr(counter) + ";thread:1;");
    }
    // A read watchpoint on the same word never fires: the program only stores it.
    EXPECT_EQ(d.ask("z2," + Debugged::addr(counter) + ",4"), "OK");
    EXPECT_EQ(d.ask("Z3," + Debugged::addr(counter) + ",4"), "OK");
    EXPECT_EQ(d.cont(), StopReason::TimeReached);
    EXPECT_EQ(d.ask("z3," + Debugged::addr(counter) + ",4"), "OK");
    EXPECT_EQ(d.board.cpu.idle_skipping(), skipping);
}

}  // namespace
