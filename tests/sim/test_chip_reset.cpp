// The system reset: the firmware's SYSRESETREQ is carried out instead of ending the run, and a
// reset puts the core, the NVIC, SysTick and every peripheral back to their reset state while
// SRAM and the bench stay, so each image boots again exactly as from power-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "core_test_support.h"
#include "soc/chip.h"

namespace {

using sim::Chip;
using sim::kPicosPerMilli;
using sim::Picos;

std::uint32_t peek(Chip& chip, std::uint32_t addr) {
    std::uint32_t v = 0;
    EXPECT_TRUE(chip.bus().read(addr, 4, v));
    return v;
}

// First boot: count it in SRAM, enable GPIOA, drive PA5 high, start SysTick with its interrupt
// enabled and pend TIM3's interrupt line, then ask for a reset. Second boot: count it and wait.
constexpr const char* kResettingProgram = R"(
.global Reset_Handler, wait
.thumb_func
Reset_Handler:
  ldr r0, =0x20000100
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  cmp r1, #1
  bne wait
  ldr r0, =0x40021034   @ RCC_IOPENR: GPIOA on
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x50000014   @ GPIOA_ODR5
  movs r1, #32
  str r1, [r0]
  ldr r0, =0x50000000   @ GPIOA_MODER: PA5 output
  ldr r1, =0xEBFFF7FF
  str r1, [r0]
  ldr r0, =0xE000E014   @ SysTick RVR, CSR = enable | tickint | HCLK
  ldr r1, =1000
  str r1, [r0]
  ldr r0, =0xE000E010
  movs r1, #7
  str r1, [r0]
  ldr r0, =0xE000E100   @ NVIC ISER: TIM3
  ldr r1, =0x10000
  str r1, [r0]
  cpsid i
  ldr r0, =0xE000ED0C   @ AIRCR: VECTKEY | SYSRESETREQ
  ldr r1, =0x05FA0004
  dsb
  str r1, [r0]
wait:
  b wait
)";

TEST(ChipReset, FirmwareResetRequestBootsAgainFromTheResetState) {
    Chip chip;
    ASSERT_TRUE(chip.load(core_test::assemble(kResettingProgram)));
    int resets_seen = 0;
    chip.on_system_reset([&](std::string_view cause) {
        EXPECT_EQ(cause, "SYSRESETREQ");
        ++resets_seen;
    });
    EXPECT_EQ(chip.run_until(kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_EQ(chip.now(), kPicosPerMilli);  // the run went on through the reset
    EXPECT_EQ(chip.system_resets(), 1u);
    EXPECT_EQ(resets_seen, 1);
    EXPECT_EQ(peek(chip, 0x20000100), 2u);  // SRAM kept: two boots counted
    // The second boot configured nothing: every register is back at its reset value.
    EXPECT_EQ(peek(chip, 0x40021034), 0u);  // RCC_IOPENR
    EXPECT_EQ(chip.gpioa().pin(5).mode(), sim::PinMode::Analog);
    EXPECT_TRUE(chip.pad("PA5").floating());
    EXPECT_EQ(peek(chip, 0xE000E010), 0u);  // SysTick CSR
    EXPECT_EQ(peek(chip, 0xE000E100), 0u);  // NVIC ISER
    EXPECT_FALSE(chip.cpu().primask());     // CPSID undone
    EXPECT_EQ(chip.cpu().ipsr(), 0);
    EXPECT_EQ(chip.cpu().core_clock_hz(), 16'000'000u);
    EXPECT_EQ(chip.cpu().pc() & ~1u, chip.symbol("wait")->address & ~1u);
    EXPECT_EQ(chip.trace().restarts(), 1u);
}

std::string image_path(const char* program) {
    return std::string(FIRMWARE_DIR) + "/" + program + ".elf";
}

// Boots `program` on its bench; with `reset_at`, resets there first and boots again. Returns
// the boot's trace hash after `span` of it.
std::uint64_t boot_hash(const char* program, Picos span, std::optional<Picos> reset_at) {
    Chip chip;
    std::string error;
    EXPECT_TRUE(chip.load_elf(image_path(program), &error)) << error;
    const auto bench = sim::bench::make_bench(program, chip);
    EXPECT_NE(bench, nullptr);
    if (std::string_view(program) == "wavelab") {
        EXPECT_TRUE(bench->set("source", "off", error)) << error;
    }
    // The boot starts once the bench is wired (its drivers' first levels are not the boot's).
    chip.trace().restart(chip.now());
    Picos start = 0;
    if (reset_at) {
        EXPECT_EQ(chip.run_until(*reset_at), sim::StopReason::TimeReached);
        chip.system_reset("debugger");
        start = chip.now();
    }
    EXPECT_EQ(chip.run_until(start + span), sim::StopReason::TimeReached)
        << chip.cpu().fault_report().format();
    return chip.trace().boot_hash();
}

// Reset at odd moments (during the bring-up, in the middle of a reply or a conversion), each
// image's next boot has the trace of a boot from power-up, times counted from the reset. The
// bench is kept as it is, so wavelab's signal source is off here: a running source would be at
// another phase of its wave after the reset than at power-up.
TEST(ChipReset, EveryImageBootsAgainWithTheTraceOfAFreshBoot) {
    for (const char* program : {"quadrive", "wavelab", "ohmtrack", "sampletap"}) {
        SCOPED_TRACE(program);
        if (!std::filesystem::exists(image_path(program))) {
            ADD_FAILURE() << "no image " << image_path(program);
            continue;
        }
        const Picos span = 120 * kPicosPerMilli;
        const std::uint64_t fresh = boot_hash(program, span, std::nullopt);
        for (Picos at :
             {Picos{1'234'567'891}, 37 * kPicosPerMilli + 123'457, 200 * kPicosPerMilli + 7}) {
            EXPECT_EQ(boot_hash(program, span, at), fresh) << "reset at " << at << " ps";
        }
    }
}

}  // namespace
