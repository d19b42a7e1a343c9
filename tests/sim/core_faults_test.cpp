// What raises HardFault, and what the stop report says: the reason, the faulting PC and the
// function it falls in, the bus address, the registers.
#include <gtest/gtest.h>

#include "core_test_support.h"

namespace {

using core_test::Board;

struct Case {
    const char* name;
    const char* code;  // the instruction at `fault_here` faults
    const char* reason;
    bool has_address;
    std::uint32_t address;
    const char* fault_label;  // where the PC must be (default fault_here)
};

class Faults : public testing::TestWithParam<Case> {};

TEST_P(Faults, StopWithAReportNamingReasonPcAndFunction) {
    const Case& c = GetParam();
    Board b(std::string(
                ".thumb_func\n.global Reset_Handler\nReset_Handler:\n  bl faulty\n  b .\n"
                ".thumb_func\n.global faulty\n.type faulty, %function\nfaulty:\n  movs r7, #77\n") +
            c.code + "\n  b .\n.size faulty, .-faulty\n.align 2\neven_target:\n  nop\n");
    ASSERT_EQ(b.cpu.run_until(sim::kPicosPerMilli), sim::StopReason::HardFault);
    const sim::FaultReport& r = b.cpu.fault_report();
    const std::uint32_t where = b.symbol(c.fault_label ? c.fault_label : "fault_here");
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_EQ(r.pc, where);
    EXPECT_EQ(r.has_address, c.has_address);
    if (c.has_address) {
        EXPECT_EQ(r.address, c.address);
    }
    EXPECT_EQ(r.regs[7], 77u);
    if (c.fault_label == nullptr) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "faulty+0x%x", where - b.symbol("faulty"));
        EXPECT_EQ(r.symbol, expected);
        EXPECT_NE(r.format().find(std::string("(") + expected + ")"), std::string::npos)
            << r.format();
    }
    EXPECT_NE(r.format().find("r7  0000004D"), std::string::npos) << r.format();
}

INSTANTIATE_TEST_SUITE_P(
    ArmV6m, Faults,
    testing::Values(Case{"Udf", "fault_here: udf #3", "undefined instruction", false, 0, nullptr},
                    Case{"CbzIsArmV7Only", "fault_here: .hword 0xB100", "undefined instruction",
                         false, 0, nullptr},
                    Case{"ItIsArmV7Only", "fault_here: .hword 0xBF08", "undefined instruction",
                         false, 0, nullptr},
                    Case{"Thumb2Movw", "fault_here: .hword 0xF240, 0x0000", "undefined instruction",
                         false, 0, nullptr},
                    Case{"UnalignedWordLoad", "ldr r0, =0x20000002\nfault_here: ldr r1, [r0]",
                         "unaligned", true, 0x20000002, nullptr},
                    Case{"UnalignedHalfwordStore", "ldr r0, =0x20000001\nfault_here: strh r1, [r0]",
                         "unaligned", true, 0x20000001, nullptr},
                    Case{"UnalignedStoreMultiple",
                         "ldr r0, =0x20001002\nfault_here: stm r0!, {r1, r2}", "unaligned", true,
                         0x20001002, nullptr},
                    Case{"UnmappedRead", "ldr r0, =0x60000000\nfault_here: ldr r1, [r0]",
                         "bus fault", true, 0x60000000, nullptr},
                    Case{"UnmappedWrite", "ldr r0, =0x40008000\nfault_here: str r1, [r0]",
                         "bus fault", true, 0x40008000, nullptr},
                    Case{"Bkpt", "fault_here: bkpt #1", "BKPT", false, 0, nullptr},
                    Case{"BranchToEvenAddress", "ldr r0, =even_target\nbx r0", "EPSR.T", false, 0,
                         "even_target"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Faults, FetchFromUnmappedMemoryReportsTheAddress) {
    Board b(".thumb_func\n.global Reset_Handler\nReset_Handler:\n  ldr r0, =0x60000001\n  bx r0\n");
    ASSERT_EQ(b.cpu.run_until(sim::kPicosPerMilli), sim::StopReason::HardFault);
    EXPECT_EQ(b.cpu.fault_report().pc, 0x60000000u);
    EXPECT_EQ(b.cpu.fault_report().address, 0x60000000u);
}

TEST(Faults, InvalidExcReturnInAHandler) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  svc #0
  b .
.thumb_func
.global SVC_Handler
SVC_Handler:
  ldr r0, =0xFFFFFFF5
fault_here:
  bx r0
)");
    ASSERT_EQ(b.cpu.run_until(sim::kPicosPerMilli), sim::StopReason::HardFault);
    EXPECT_NE(b.cpu.fault_report().reason.find("exception return"), std::string::npos);
    EXPECT_EQ(b.cpu.fault_report().pc, b.symbol("fault_here"));
    EXPECT_EQ(b.cpu.fault_report().address, 0xFFFFFFF5u);
}

TEST(StackCheck, StopsWhenSpGoesBelowTheLimitAndTracksTheLowWater) {
    Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  push {r0-r3}
  add sp, #16
  movs r4, #0
1:
  push {r0-r7}
  adds r4, #1
  b 1b
)");
    b.cpu.set_stack_limit(0x20002000u - 1024);
    ASSERT_EQ(b.cpu.run_until(sim::kPicosPerMilli), sim::StopReason::StackOverflow);
    EXPECT_LT(b.cpu.reg(13), 0x20002000u - 1024);
    EXPECT_EQ(b.cpu.stack_low_water(), b.cpu.reg(13));
    EXPECT_EQ(b.cpu.reg(4), 1024u / 32);  // the push that crossed the limit completed
    EXPECT_NE(b.cpu.fault_report().format().find("stack"), std::string::npos);
}

}  // namespace
