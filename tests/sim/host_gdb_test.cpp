// The GDB remote protocol: packet framing, and the stub's answers on a fake target that records
// what it was asked to do.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/gdb_packet.h"
#include "host/gdb_stub.h"

namespace {

using sim::StopReason;
using sim::host::DebugTarget;
using sim::host::gdb_frame;
using sim::host::GdbPacketReader;
using sim::host::GdbStub;

TEST(GdbPacket, FramesWithChecksumAndEscapes) {
    EXPECT_EQ(gdb_frame(""), "$#00");
    EXPECT_EQ(gdb_frame("OK"), "$OK#9a");
    // '#' (0x23) goes as '}' 0x03; the checksum covers the escaped bytes.
    EXPECT_EQ(gdb_frame("a#"), std::string("$a}\x03#e1"));
}

TEST(GdbPacket, ReaderSplitsTheStreamInAnyPieces) {
    const std::string stream =
        std::string("+$m0,4#fd-$X20000000,2:}\x03}]#") + "00" + "\x03" + "$g#67";
    // The X packet's checksum is deliberately wrong (00): it must come out as BadChecksum.
    for (std::size_t piece : {1u, 3u, 1000u}) {
        GdbPacketReader r;
        for (std::size_t i = 0; i < stream.size(); i += piece) r.feed(stream.substr(i, piece));
        std::vector<GdbPacketReader::Item> items;
        while (r.has_item()) items.push_back(r.take());
        ASSERT_EQ(items.size(), 4u) << "piece " << piece;
        EXPECT_EQ(items[0].kind, GdbPacketReader::Item::Kind::Packet);
        EXPECT_EQ(items[0].payload, "m0,4");
        EXPECT_EQ(items[1].kind, GdbPacketReader::Item::Kind::BadChecksum);
        EXPECT_EQ(items[2].kind, GdbPacketReader::Item::Kind::Interrupt);
        EXPECT_EQ(items[3].payload, "g");
    }
    // The same bytes as gdb sends them, with a correct checksum over the escaped form.
    const std::string x = "X20000000,2:}\x03}]";
    unsigned sum = 0;
    for (char c : x) sum += static_cast<unsigned char>(c);
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    GdbPacketReader r;
    r.feed("$" + x + "#" + cs);
    ASSERT_TRUE(r.has_item());
    const auto item = r.take();
    ASSERT_EQ(item.kind, GdbPacketReader::Item::Kind::Packet);
    EXPECT_EQ(item.payload, "X20000000,2:#}");  // escapes undone
}

class FakeTarget final : public DebugTarget {
public:
    std::uint32_t regs[kRegisterCount] = {};
    std::map<std::uint32_t, std::uint8_t> memory;  // only these bytes exist
    std::set<std::uint32_t> breakpoints;
    int steps = 0;
    StopReason step_result = StopReason::Step;

    std::uint32_t read_register(int n) override { return regs[n]; }
    void write_register(int n, std::uint32_t v) override { regs[n] = v; }
    bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t count) override {
        for (std::size_t k = 0; k < count; ++k) {
            const auto it = memory.find(addr + static_cast<std::uint32_t>(k));
            if (it == memory.end()) return false;
            out[k] = it->second;
        }
        return true;
    }
    bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t count) override {
        for (std::size_t k = 0; k < count; ++k) {
            if (!memory.count(addr + static_cast<std::uint32_t>(k))) return false;
        }
        for (std::size_t k = 0; k < count; ++k)
            memory[addr + static_cast<std::uint32_t>(k)] = data[k];
        return true;
    }
    void insert_breakpoint(std::uint32_t addr) override { breakpoints.insert(addr); }
    void remove_breakpoint(std::uint32_t addr) override { breakpoints.erase(addr); }
    StopReason step() override {
        ++steps;
        return step_result;
    }
    std::vector<Watch> watches;
    std::uint32_t hit = 0;
    int resets = 0;
    void set_watchpoints(const std::vector<Watch>& w) override { watches = w; }
    std::uint32_t watch_hit() const override { return hit; }
    bool system_reset() override {
        ++resets;
        return true;
    }
};

// Sends one packet and returns the payload of the single reply ("<none>" if there is none).
struct Session {
    FakeTarget target;
    GdbStub stub{target};

    std::string ask(const std::string& payload) {
        std::string out = stub.receive(gdb_frame(payload));
        if (!out.empty() && out[0] == '+') out.erase(0, 1);
        if (out.empty()) return "<none>";
        GdbPacketReader r;
        r.feed(out);
        EXPECT_TRUE(r.has_item()) << out;
        const auto item = r.take();
        EXPECT_FALSE(r.has_item()) << "more than one reply: " << out;
        return item.payload;
    }
};

TEST(GdbStub, RegistersInTargetDescriptionOrder) {
    Session s;
    for (int n = 0; n < DebugTarget::kRegisterCount; ++n) s.target.regs[n] = 0x01020300u + n;
    const std::string g = s.ask("g");
    ASSERT_EQ(g.size(), 8u * DebugTarget::kRegisterCount);
    EXPECT_EQ(g.substr(0, 8), "00030201");       // r0, little-endian
    EXPECT_EQ(g.substr(15 * 8, 8), "0f030201");  // pc
    EXPECT_EQ(s.ask("p10"), "10030201");         // xpsr is register 16
    EXPECT_EQ(s.ask("p14"), "14030201");         // control is the last, 20
    EXPECT_EQ(s.ask("p15"), "E01");
    EXPECT_EQ(s.ask("Pf=41000008"), "OK");
    EXPECT_EQ(s.target.regs[15], 0x08000041u);
    std::string all;
    for (int n = 0; n < DebugTarget::kRegisterCount; ++n) all += "efbeadde";
    EXPECT_EQ(s.ask("G" + all), "OK");
    EXPECT_EQ(s.target.regs[20], 0xDEADBEEFu);
    EXPECT_EQ(s.ask("G1234"), "E01");
}

TEST(GdbStub, MemoryReadWriteAndErrors) {
    Session s;
    for (std::uint32_t a = 0x20000000; a < 0x20000008; ++a)
        s.target.memory[a] = static_cast<std::uint8_t>(a);
    EXPECT_EQ(s.ask("m20000002,3"), "020304");
    EXPECT_EQ(s.ask("m20000006,4"), "E01");  // runs off the end
    EXPECT_EQ(s.ask("m2000000"), "E01");
    EXPECT_EQ(s.ask("M20000000,2:abcd"), "OK");
    EXPECT_EQ(s.target.memory[0x20000001], 0xCD);
    EXPECT_EQ(s.ask("M20000000,2:ab"), "E01");                  // length and data disagree
    EXPECT_EQ(s.ask("X20000000,0:"), "OK");                     // gdb's probe for binary writes
    EXPECT_EQ(s.ask(std::string("X20000004,3:#$\x7d")), "OK");  // framed with escapes
    EXPECT_EQ(s.target.memory[0x20000004], '#');
    EXPECT_EQ(s.target.memory[0x20000005], '$');
    EXPECT_EQ(s.target.memory[0x20000006], 0x7D);
}

TEST(GdbStub, BreakpointsAreCountedPerAddress) {
    Session s;
    EXPECT_EQ(s.ask("Z0,8000101,2"), "OK");  // Thumb bit dropped
    EXPECT_EQ(s.ask("Z1,8000100,2"), "OK");
    EXPECT_EQ(s.target.breakpoints, std::set<std::uint32_t>{0x08000100});
    EXPECT_EQ(s.ask("z0,8000100,2"), "OK");
    EXPECT_EQ(s.target.breakpoints.size(), 1u);  // the hardware one still holds it
    EXPECT_EQ(s.ask("z1,8000100,2"), "OK");
    EXPECT_TRUE(s.target.breakpoints.empty());
    s.ask("Z0,8000200,2");
    s.stub.clear_breakpoints();
    EXPECT_TRUE(s.target.breakpoints.empty());
}

// As many hardware breakpoints and watchpoints as the Cortex-M0+ has (4 and 2); more are
// refused, so gdb says it could not insert them. Software breakpoints are not counted.
TEST(GdbStub, HardwareBreakpointsAndWatchpointsToTheChipsLimits) {
    Session s;
    for (const char* a : {"8000100", "8000200", "8000300", "8000400"}) {
        EXPECT_EQ(s.ask(std::string("Z1,") + a + ",2"), "OK") << a;
    }
    EXPECT_EQ(s.ask("Z1,8000500,2"), "E0e");
    EXPECT_EQ(s.ask("Z1,8000400,2"), "OK");  // the same address takes no other comparator
    EXPECT_EQ(s.ask("Z0,8000500,2"), "OK");
    EXPECT_EQ(s.ask("z1,8000100,2"), "OK");
    EXPECT_EQ(s.ask("Z1,8000500,2"), "OK");

    EXPECT_EQ(s.ask("Z2,20000010,4"), "OK");
    EXPECT_EQ(s.ask("Z4,20000020,1"), "OK");
    EXPECT_EQ(s.ask("Z3,20000030,2"), "E0e");
    EXPECT_EQ(s.ask("Z2,20000040,0"), "E01");
    ASSERT_EQ(s.target.watches.size(), 2u);
    EXPECT_TRUE(s.target.watches[0].on_write);
    EXPECT_FALSE(s.target.watches[0].on_read);
    EXPECT_TRUE(s.target.watches[1].on_read && s.target.watches[1].on_write);
    EXPECT_EQ(s.target.watches[1].addr, 0x20000020u);

    // A watchpoint stop names its kind and address, also when asked again with '?'.
    s.target.hit = 0x20000020;
    s.target.step_result = StopReason::Watchpoint;
    EXPECT_EQ(s.ask("s"), "T05awatch:20000020;thread:1;");
    EXPECT_EQ(s.ask("?"), "T05awatch:20000020;thread:1;");
    s.target.hit = 0x20000010;
    EXPECT_EQ(s.ask("s"), "T05watch:20000010;thread:1;");

    EXPECT_EQ(s.ask("z2,20000010,4"), "OK");
    ASSERT_EQ(s.target.watches.size(), 1u);
    s.stub.clear_breakpoints();
    EXPECT_TRUE(s.target.watches.empty());
    EXPECT_EQ(s.ask("Z3,20000030,2"), "OK");  // every comparator free again
}

std::string hex(const std::string& text) {
    std::string out;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// monitor commands through qRcmd: their output comes first as an O packet, then OK.
TEST(GdbStub, MonitorResetAndHelp) {
    Session s;
    std::string out = s.stub.receive(gdb_frame("qRcmd," + hex("reset halt")));
    EXPECT_EQ(s.target.resets, 1);
    EXPECT_NE(out.find("$O" + hex("system reset; halted at the reset vector\n")), std::string::npos)
        << out;
    EXPECT_NE(out.find("$OK#9a"), std::string::npos) << out;
    s.stub.receive(gdb_frame("qRcmd," + hex("reset")));
    EXPECT_EQ(s.target.resets, 2);
    out = s.stub.receive(gdb_frame("qRcmd," + hex("help")));
    EXPECT_NE(out.find(hex("hardware-watchpoint-limit 2")), std::string::npos);
    out = s.stub.receive(gdb_frame("qRcmd," + hex("frobnicate")));
    EXPECT_NE(out.find(hex("unknown monitor command 'frobnicate'")), std::string::npos);
    EXPECT_EQ(s.target.resets, 2);
}

// gdb's load into the flash the memory map declares: erase, write, done.
TEST(GdbStub, MemoryMapAndFlashProgramming) {
    Session s;
    EXPECT_NE(s.ask("qSupported").find("qXfer:memory-map:read+"), std::string::npos);
    const std::string map = s.ask("qXfer:memory-map:read::0,fff");
    ASSERT_FALSE(map.empty());
    EXPECT_EQ(map[0], 'l');
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"),
              std::string::npos);
    for (std::uint32_t a = 0x08000000; a < 0x08000008; ++a) s.target.memory[a] = 0;
    EXPECT_EQ(s.ask("vFlashErase:8000000,8"), "OK");
    EXPECT_EQ(s.target.memory[0x08000007], 0xFF);
    EXPECT_EQ(s.ask(std::string("vFlashWrite:8000002:\x01#")), "OK");  // framed with the escape
    EXPECT_EQ(s.target.memory[0x08000002], 0x01);
    EXPECT_EQ(s.target.memory[0x08000003], '#');
    EXPECT_EQ(s.ask("vFlashDone"), "OK");
    EXPECT_EQ(s.ask("vFlashErase:9000000,8"), "E01");
    EXPECT_EQ(s.ask("vFlashErase:8000000,ffffffff"), "E01");  // past the flash: nothing erased
    EXPECT_EQ(s.ask("vFlashErase:800fff8,10"), "E01");
}

TEST(GdbStub, StepContinueInterruptAndStops) {
    Session s;
    EXPECT_EQ(s.ask("?"), "T05thread:1;");
    EXPECT_EQ(s.ask("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(s.ask("s"), "T05thread:1;");
    EXPECT_EQ(s.ask("vCont;s:1;c"), "T05thread:1;");
    EXPECT_EQ(s.target.steps, 2);
    // An action the stub does not understand is an error, and nothing resumes.
    for (const char* bad : {"vCont;zz", "vCont;c;q", "vCont;C", "vCont;Sxy"}) {
        EXPECT_EQ(s.ask(bad), "E01") << bad;
        EXPECT_EQ(s.stub.run_state(), sim::host::GdbStub::RunState::Halted) << bad;
    }
    EXPECT_EQ(s.ask("vCont;C05:1"), "<none>");  // a continue with a signal still runs
    s.stub.stopped(StopReason::Breakpoint);
    EXPECT_EQ(s.target.steps, 2);
    s.target.step_result = StopReason::HardFault;
    EXPECT_EQ(s.ask("s"), "T0bthread:1;");
    EXPECT_EQ(s.ask("?"), "T0bthread:1;");

    EXPECT_EQ(s.ask("c8000101"), "<none>");  // no reply until the target stops
    EXPECT_EQ(s.target.regs[15], 0x08000101u);
    EXPECT_EQ(s.stub.run_state(), GdbStub::RunState::Running);
    const std::string stop = s.stub.receive("\x03");
    EXPECT_EQ(stop, gdb_frame("T02thread:1;"));
    EXPECT_EQ(s.stub.run_state(), GdbStub::RunState::Halted);
    EXPECT_EQ(s.stub.receive("\x03"), "");  // already halted: nothing to say

    // Continuing from a breakpoint's address steps its instruction first; a fault there is
    // the stop reply.
    s.ask("Z0,8000100,2");
    s.target.regs[15] = 0x08000101;
    s.target.step_result = StopReason::Step;
    const int steps = s.target.steps;
    EXPECT_EQ(s.ask("c"), "<none>");
    EXPECT_EQ(s.target.steps, steps + 1);
    s.stub.stopped(StopReason::Breakpoint);
    s.target.step_result = StopReason::HardFault;
    EXPECT_EQ(s.ask("c"), "T0bthread:1;");
    EXPECT_EQ(s.stub.run_state(), GdbStub::RunState::Halted);
    s.target.regs[15] = 0x08000201;

    EXPECT_EQ(s.ask("vCont;c"), "<none>");
    EXPECT_EQ(s.stub.stopped(StopReason::Breakpoint), gdb_frame("T05thread:1;"));
    EXPECT_EQ(s.ask("C0b"), "<none>");
    // A stop with a message: console output first, then the stop reply.
    EXPECT_EQ(s.stub.stopped(StopReason::StrictStop, "hi\n"),
              gdb_frame("O" + sim::host::to_hex("hi\n")) + gdb_frame("T04thread:1;"));
}

TEST(GdbStub, QueriesDescriptionAndSessionEnd) {
    Session s;
    const std::string supported = s.ask("qSupported:multiprocess+;swbreak+;xmlRegisters=arm");
    EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos);
    EXPECT_NE(supported.find("PacketSize="), std::string::npos);

    // The description comes in pieces of the asked size; the last starts with 'l'.
    std::string xml;
    for (unsigned offset = 0;;) {
        char q[64];
        std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%x,100", offset);
        const std::string part = s.ask(q);
        ASSERT_FALSE(part.empty());
        ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
        xml += part.substr(1);
        offset += static_cast<unsigned>(part.size() - 1);
        if (part[0] == 'l') break;
    }
    EXPECT_EQ(xml, GdbStub::target_description());
    for (const char* reg : {"\"r12\"", "\"sp\"", "\"pc\"", "\"xpsr\"", "\"msp\"", "\"psp\"",
                            "\"primask\"", "\"control\""}) {
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;
    }
    EXPECT_EQ(s.ask("qXfer:features:read:other.xml:0,100"), "E00");
    EXPECT_EQ(s.ask("qAttached"), "1");
    EXPECT_EQ(s.ask("vMustReplyEmpty"), "");
    EXPECT_EQ(s.ask("qfThreadInfo"), "m1");

    EXPECT_EQ(s.ask("D"), "OK");
    EXPECT_EQ(s.stub.run_state(), GdbStub::RunState::Detached);
    Session k;
    EXPECT_EQ(k.ask("k"), "<none>");
    EXPECT_EQ(k.stub.run_state(), GdbStub::RunState::Killed);
}

TEST(GdbStub, AcknowledgesUntilNoAckModeAndAsksForResends) {
    Session s;
    EXPECT_EQ(s.stub.receive("$g#00"), "-");  // bad checksum: please resend
    EXPECT_EQ(s.stub.receive(gdb_frame("QStartNoAckMode")), "+" + gdb_frame("OK"));
    EXPECT_EQ(s.stub.receive(gdb_frame("qAttached")), gdb_frame("1"));  // no '+' any more
}

}  // namespace
