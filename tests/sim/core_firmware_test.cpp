// The real images on the chip: each boots through its vector table and start-up to its main
// loop (the stack pointer, VTOR and the first handler entries check out), and runs the same
// with and without idle skipping.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "soc/chip.h"

namespace {

struct Program {
    const char* name;
    int first_exception;  // the handler that must run within the first 50 ms (0: none)
};

class Firmware : public testing::TestWithParam<Program> {
protected:
    std::string path() const { return std::string(FIRMWARE_DIR) + "/" + GetParam().name + ".elf"; }
    void SetUp() override {
        if (!std::filesystem::exists(path())) GTEST_SKIP() << path() << " not built";
    }
};

std::uint32_t symbol(sim::Chip& chip, const char* name) {
    const auto s = chip.symbol(name);
    EXPECT_TRUE(s.has_value()) << name;
    return s ? s->address : 0;
}

TEST_P(Firmware, BootsThroughStartUpToItsMainLoop) {
    sim::Chip chip;
    std::string error;
    ASSERT_TRUE(chip.load_elf(path(), &error)) << error;
    sim::Cpu& cpu = chip.cpu();
    chip.trace().keep_lines(true);

    // Reset: MSP from the first vector (the top of the 1 KB stack), PC at Reset_Handler.
    EXPECT_EQ(cpu.msp(), symbol(chip, "__stack_top"));
    EXPECT_EQ(cpu.pc(), symbol(chip, "Reset_Handler"));
    EXPECT_EQ(cpu.vtor(), 0u);
    cpu.set_stack_limit(symbol(chip, "__stack_bottom"));

    // Start-up: SystemInit points VTOR at flash, then main runs in Thread mode on MSP.
    cpu.add_breakpoint(symbol(chip, "main"));
    ASSERT_EQ(chip.run_until(10 * sim::kPicosPerMilli), sim::StopReason::Breakpoint);
    cpu.remove_breakpoint(symbol(chip, "main"));
    EXPECT_EQ(cpu.vtor(), sim::kFlashBase);
    EXPECT_EQ(cpu.ipsr(), 0);
    EXPECT_EQ(cpu.control(), 0u);
    EXPECT_GT(cpu.reg(13), symbol(chip, "__stack_top") - 64);

    // The main loop: the clock on the PLL, two wait states, no fault, the stack within bounds.
    ASSERT_EQ(chip.run_until(50 * sim::kPicosPerMilli), sim::StopReason::TimeReached)
        << cpu.fault_report().format();
    EXPECT_EQ(cpu.core_clock_hz(), 64'000'000u);
    EXPECT_EQ(cpu.flash_wait_states(), 2u);
    EXPECT_GE(cpu.stack_low_water(), symbol(chip, "__stack_bottom"));

    if (GetParam().first_exception != 0) {
        bool entered = false;
        for (const std::string& line : chip.trace().lines()) {
            const std::string entry =
                " exception entry " + std::to_string(GetParam().first_exception) + " ";
            entered = entered || line.find(entry) != std::string::npos;
        }
        EXPECT_TRUE(entered) << "exception " << GetParam().first_exception << " never entered";
        EXPECT_GT(cpu.exceptions_taken(), 0u);
    }
}

TEST_P(Firmware, RunsTheSameWithAndWithoutIdleSkipping) {
    struct Outcome {
        std::uint64_t hash, instructions, cycles, skipped;
        std::vector<std::uint8_t> sram;
    };
    auto run = [&](bool skipping) {
        sim::Chip chip;
        EXPECT_TRUE(chip.load_elf(path()));
        chip.cpu().set_idle_skipping(skipping);
        EXPECT_EQ(chip.run_until(120 * sim::kPicosPerMilli), sim::StopReason::TimeReached);
        const auto& sram = chip.bus().sram();
        return Outcome{chip.trace().hash(), chip.cpu().instructions(), chip.cpu().cycles(),
                       chip.cpu().cycles_skipped(),
                       std::vector<std::uint8_t>(sram.data(), sram.data() + sram.size())};
    };
    const Outcome plain = run(false);
    const Outcome fast = run(true);
    EXPECT_EQ(fast.hash, plain.hash);
    EXPECT_EQ(fast.instructions, plain.instructions);
    EXPECT_EQ(fast.cycles, plain.cycles);
    EXPECT_TRUE(fast.sram == plain.sram);
    EXPECT_GT(fast.skipped, fast.cycles / 4) << "idle skipping found little to skip";
}

INSTANTIATE_TEST_SUITE_P(Images, Firmware,
                         testing::Values(Program{"quadrive", 16 + 16}, Program{"wavelab", 0},
                                         Program{"ohmtrack", 16 + 12}, Program{"sampletap", 0}),
                         [](const testing::TestParamInfo<Program>& info) {
                             return info.param.name;
                         });

}  // namespace
