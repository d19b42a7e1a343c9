// The bus: memories, the boot alias, device windows, clock gating, bus errors, strict-mode
// reports, and the time the core gives the scheduler before a device access.
#include <gtest/gtest.h>

#include <vector>

#include "base/bus.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "core_test_support.h"

namespace {

// Eight word registers; remembers when (scheduler time) each access happened.
class Registers final : public sim::Device {
public:
    explicit Registers(const sim::Scheduler* s = nullptr) : s_(s) {}
    std::string_view name() const override { return "REGS"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        log(offset);
        return sim::read_lanes(regs_[(offset / 4) & 7], offset, size);
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
        log(offset);
        regs_[(offset / 4) & 7] = sim::merge_lanes(regs_[(offset / 4) & 7], offset, value, size);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset != 0x1C; }
    std::vector<sim::Picos> times;

private:
    void log(std::uint32_t) {
        if (s_ != nullptr) times.push_back(s_->now());
    }
    const sim::Scheduler* s_;
    std::uint32_t regs_[8] = {};
};

TEST(Bus, DecodesFlashItsAliasSramAndDeviceWindows) {
    sim::Bus bus;
    sim::Diagnostics diag;
    diag.count_coverage(true);
    bus.set_diagnostics(&diag);
    Registers regs;
    bus.map(0x40000000, 0x20, regs);
    const std::uint32_t word = 0x11223344;
    bus.flash().load(0x100, &word, 4);

    std::uint32_t v = 0;
    ASSERT_TRUE(bus.read(0x08000100, 4, v));
    EXPECT_EQ(v, word);
    ASSERT_TRUE(bus.read(0x00000100, 4, v));  // boot alias
    EXPECT_EQ(v, word);
    ASSERT_TRUE(bus.read(0x08000102, 2, v));
    EXPECT_EQ(v, 0x1122u);
    ASSERT_TRUE(bus.read(0x0800FFFC, 4, v));
    EXPECT_EQ(v, 0xFFFFFFFFu);  // erased flash

    ASSERT_TRUE(bus.write(0x20001FFC, 0xCAFEF00D, 4));
    ASSERT_TRUE(bus.read(0x20001FFF, 1, v));
    EXPECT_EQ(v, 0xCAu);

    ASSERT_TRUE(bus.write(0x40000006, 0xBEEF, 2));  // upper half of register 1
    ASSERT_TRUE(bus.read(0x40000004, 4, v));
    EXPECT_EQ(v, 0xBEEF0000u);

    // Bus errors: past the memories and windows, and misaligned accesses.
    for (std::uint32_t bad : {0x08010000u, 0x00010000u, 0x20002000u, 0x40000020u, 0x60000000u}) {
        EXPECT_FALSE(bus.read(bad, 4, v)) << std::hex << bad;
    }
    EXPECT_FALSE(bus.read(0x20000002, 4, v));
    EXPECT_FALSE(bus.write(0x20000001, 0, 2));
    EXPECT_EQ(diag.warnings().size(), 5u);  // the unmapped ones are reported, with the address
    EXPECT_NE(diag.warnings()[4].text.find("0x60000000"), std::string::npos);
    EXPECT_EQ(diag.coverage().at({"REGS", 4}), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
}

TEST(Bus, FlashIgnoresWritesAndStrictModeReportsThem) {
    sim::Bus bus;
    sim::Diagnostics diag;
    bus.set_diagnostics(&diag);
    std::uint32_t v = 0;
    EXPECT_TRUE(bus.write(0x08000000, 0, 4));
    EXPECT_TRUE(bus.read(0x08000000, 4, v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
    diag.set_strict(true);
    EXPECT_TRUE(bus.write(0x00000010, 0, 1));
    ASSERT_EQ(diag.unimplemented_accesses().size(), 1u);
    EXPECT_TRUE(diag.stop_requested());
}

// The same for a gate asked through a function and for an enable bit read in place (the RCC's).
TEST(Bus, GatedDeviceReadsZeroIgnoresWritesAndStrictModeReportsIt) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "enable bit in place" : "gate function");
        sim::Bus bus;
        sim::Diagnostics diag;
        bus.set_diagnostics(&diag);
        Registers regs;
        std::uint32_t enables = 0;  // bit 3 is the device's
        auto set_clock = [&](bool on) { enables = on ? 0x8u : 0x0u; };
        if (in_place) {
            bus.map(0x40021000, 0x20, regs, sim::Bus::GateBit{&enables, 0x8u});
        } else {
            bus.map(0x40021000, 0x20, regs, [&] { return (enables & 0x8u) != 0; });
        }
        std::uint32_t v = 1;
        EXPECT_TRUE(bus.write(0x40021000, 7, 4));
        set_clock(true);
        EXPECT_TRUE(bus.read(0x40021000, 4, v));
        EXPECT_EQ(v, 0u);  // the write while gated did not land
        EXPECT_TRUE(bus.write(0x40021000, 7, 4));
        set_clock(false);
        EXPECT_TRUE(bus.read(0x40021000, 4, v));
        EXPECT_EQ(v, 0u);
        EXPECT_FALSE(bus.peek_stable(0x40021000, 4, v));
        EXPECT_TRUE(diag.unimplemented_accesses().empty());
        diag.set_strict(true);
        EXPECT_TRUE(bus.read(0x40021000, 4, v));
        EXPECT_EQ(diag.unimplemented_accesses().size(), 1u);
        set_clock(true);
        EXPECT_TRUE(bus.read(0x40021000, 4, v));
        EXPECT_EQ(v, 7u);
    }
}

// A device with a direct way to its registers, counting the reads that took it.
class DirectRegisters final : public sim::Device {
public:
    std::string_view name() const override { return "DIRECT"; }
    std::uint32_t read(std::uint32_t offset, unsigned) override { return 0x100 + offset; }
    void write(std::uint32_t, std::uint32_t, unsigned) override {}
    DirectRead direct_read() const override {
        return [](sim::Device& d, std::uint32_t offset) -> std::uint64_t {
            ++static_cast<DirectRegisters&>(d).direct_reads;
            return 0x100 + offset;
        };
    }
    int direct_reads = 0;
};

// The core's word reads through a window's direct way, which coverage counting, a listener and
// a gate (off, or asked through a function) send the watched way, marked as reads in full.
TEST(Bus, DirectReadsTakeTheWatchedWayWhenAnyoneLooks) {
    struct Case {
        const char* what;
        bool coverage, listener, gate_function;
        std::uint32_t enables;  // bit 3 is the device's
        bool direct;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"nobody looks", false, false, false, 0x8, true, 0x104},
        {"coverage counted", true, false, false, 0x8, false, 0x104},
        {"a listener", false, true, false, 0x8, false, 0x104},
        {"the clock off", false, false, false, 0x0, false, 0},
        {"a gate function", false, false, true, 0x8, false, 0x104},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Bus bus;
        sim::Diagnostics diag;
        diag.count_coverage(c.coverage);
        bus.set_diagnostics(&diag);
        DirectRegisters regs;
        std::uint32_t enables = c.enables;
        if (c.gate_function) {
            bus.map(0x40021000, 0x20, regs, [&] { return (enables & 0x8u) != 0; });
        } else {
            bus.map(0x40021000, 0x20, regs, sim::Bus::GateBit{&enables, 0x8u});
        }
        std::vector<std::uint32_t> heard;
        if (c.listener)
            bus.on_device_read(
                [&](std::uint32_t, unsigned, std::uint32_t v) { heard.push_back(v); });
        const std::uint64_t v = bus.direct_read(*bus.find(0x40021004), 0x40021004);
        EXPECT_EQ(static_cast<std::uint32_t>(v), c.value);
        EXPECT_EQ((v & sim::Device::kFullRead) == 0, c.direct);
        EXPECT_EQ(regs.direct_reads, c.direct ? 1 : 0);
        EXPECT_EQ(heard.size(), c.listener ? 1u : 0u);
        EXPECT_EQ(diag.coverage().count({"DIRECT", 4}), c.coverage ? 1u : 0u);
    }
    // A device without a way of its own reads in full.
    sim::Bus bus;
    Registers regs;
    bus.map(0x40000000, 0x20, regs);
    EXPECT_EQ(bus.direct_read(*bus.find(0x40000000), 0x40000000), sim::Device::kFullRead);
}

// The window kept for the core holds no address until kept, and none again once a window is
// mapped (which moves the regions the kept one pointed into).
TEST(Bus, AKeptWindowIsForgottenWhenAWindowIsMapped) {
    sim::Bus bus;
    Registers regs, other;
    EXPECT_FALSE(bus.kept_window().contains(0));
    bus.map(0x40000000, 0x20, regs);
    bus.keep_window(*bus.find(0x40000004));
    EXPECT_TRUE(bus.kept_window().contains(0x40000004));
    bus.map(0x40001000, 0x20, other);
    EXPECT_FALSE(bus.kept_window().contains(0x40000004));
}

TEST(Bus, PeekSeesOnlyStableRegistersAndOverlapsAreRefused) {
    sim::Bus bus;
    Registers regs, other;
    bus.map(0x40000000, 0x20, regs);
    EXPECT_THROW(bus.map(0x40000010, 0x20, other), std::invalid_argument);
    EXPECT_THROW(bus.map(0x20001000, 0x20, other), std::invalid_argument);
    std::uint32_t v = 0;
    EXPECT_TRUE(bus.peek_stable(0x40000000, 4, v));
    EXPECT_FALSE(bus.peek_stable(0x4000001C, 4, v));
}

TEST(Bus, CoreDeviceAccessHappensAtTheCycleItsInstructionEnds) {
    core_test::Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =0x40000000          @ 2 cycles
  str r1, [r0]                 @ ends at cycle 4
  nop
  nop                          @ 6
  ldr r2, [r0, #4]             @ ends at cycle 8
  ldr r3, =0x50000000          @ 10
  ldr r3, [r3]                 @ the I/O port: 1 cycle, ends at 11
  b .
)");
    Registers regs(&b.scheduler), port(&b.scheduler);
    b.bus.map(0x40000000, 0x20, regs);
    b.bus.map(0x50000000, 0x20, port);
    b.cpu.run_until(sim::kPicosPerMicro);
    const sim::Picos cycle = sim::period_ps(16'000'000);
    ASSERT_EQ(regs.times.size(), 2u);
    EXPECT_EQ(regs.times[0], 4 * cycle);
    EXPECT_EQ(regs.times[1], 8 * cycle);
    ASSERT_EQ(port.times.size(), 1u);
    EXPECT_EQ(port.times[0], 11 * cycle);
}

}  // namespace
