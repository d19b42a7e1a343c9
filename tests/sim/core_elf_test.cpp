// The ELF loader: segments by load address (initial data sits in flash), symbols by name and
// by address, and a firmware global read back from simulated RAM by its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core_test_support.h"

namespace {

TEST(ElfImage, InitialDataLoadsAtItsFlashAddressAndSymbolsNameAddresses) {
    core_test::Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  b .
.data
.global myCounter
.type myCounter, %object
.size myCounter, 4
myCounter: .word 41
)");
    // The .data word's initial value is in flash, after the code; the symbol is in SRAM.
    const auto counter = b.image.symbols().find("myCounter");
    ASSERT_TRUE(counter.has_value());
    EXPECT_EQ(counter->address & 0xFFFF0000u, sim::kSramBase);
    EXPECT_FALSE(counter->function);
    EXPECT_EQ(counter->size, 4u);
    bool data_in_flash = false;
    for (const auto& seg : b.image.segments()) {
        if (seg.run_address == counter->address) {
            data_in_flash = (seg.load_address & 0xFFFF0000u) == sim::kFlashBase;
            std::uint32_t initial = 0;
            ASSERT_TRUE(b.bus.read(seg.load_address, 4, initial));
            EXPECT_EQ(initial, 41u);
        }
    }
    EXPECT_TRUE(data_in_flash);

    const auto reset = b.image.symbols().find("Reset_Handler");
    ASSERT_TRUE(reset.has_value());
    EXPECT_TRUE(reset->function);
    EXPECT_EQ(reset->address & 1u, 0u);  // no Thumb bit
    EXPECT_EQ(b.image.symbols().describe(reset->address + 4), "Reset_Handler+0x4");
}

TEST(ElfImage, AGlobalWrittenByTheProgramIsReadBackByName) {
    core_test::Board b(R"(
.thumb_func
.global Reset_Handler
Reset_Handler:
  ldr r0, =myFreq
  ldr r1, =9901
  str r1, [r0, #4]
  b .
.bss
.global myFreq
.type myFreq, %object
.size myFreq, 8
myFreq: .space 8
)");
    b.cpu.run_until(sim::kPicosPerMicro);
    std::uint32_t value = 0;
    ASSERT_TRUE(b.bus.read(b.symbol("myFreq") + 4, 4, value));
    EXPECT_EQ(value, 9901u);
}

TEST(ElfImage, RefusesWhatIsNotAnArmExecutable) {
    std::string error;
    EXPECT_FALSE(sim::ElfImage::read("/nonexistent/image.elf", &error));
    EXPECT_NE(error.find("/nonexistent/image.elf"), std::string::npos);
    const std::string text = std::string(P_tmpdir) + "/core-elf-test.txt";
    std::ofstream(text) << "not an image";
    EXPECT_FALSE(sim::ElfImage::read(text, &error));
    EXPECT_NE(error.find("not an ELF"), std::string::npos);
    std::remove(text.c_str());
}

}  // namespace
