// Each built image's vector table, read from its ELF: initial SP at the top of the 1024-byte
// stack, every entry a Thumb address in flash, each handler the program defines in its own
// slot and every other slot on the default handler.
//
// libelf reads the section and symbol tables: the ELF layout is not ours to re-implement, and
// the simulator's loader uses the same library.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t flash_start = 0x08000000;
// Both end addresses are exclusive: 0x08010000 here and 0x20002000 for SRAM.
constexpr std::uint32_t flash_end = flash_start + 64 * 1024;
constexpr std::uint32_t sram_start = 0x20000000;
constexpr std::uint32_t sram_end = sram_start + 8 * 1024;

// The slot (exception number) of every handler name.
const std::map<std::string, int>& handler_slots() {
    static const std::map<std::string, int> slots = {
        {"Reset_Handler", 1},
        {"NMI_Handler", 2},
        {"HardFault_Handler", 3},
        {"SVC_Handler", 11},
        {"PendSV_Handler", 14},
        {"SysTick_Handler", 15},
        {"WWDG_IRQHandler", 16 + 0},
        {"PVD_IRQHandler", 16 + 1},
        {"RTC_TAMP_IRQHandler", 16 + 2},
        {"FLASH_IRQHandler", 16 + 3},
        {"RCC_IRQHandler", 16 + 4},
        {"EXTI0_1_IRQHandler", 16 + 5},
        {"EXTI2_3_IRQHandler", 16 + 6},
        {"EXTI4_15_IRQHandler", 16 + 7},
        {"DMA1_Channel1_IRQHandler", 16 + 9},
        {"DMA1_Channel2_3_IRQHandler", 16 + 10},
        {"DMA1_Ch4_5_DMAMUX1_OVR_IRQHandler", 16 + 11},
        {"ADC1_IRQHandler", 16 + 12},
        {"TIM1_BRK_UP_TRG_COM_IRQHandler", 16 + 13},
        {"TIM1_CC_IRQHandler", 16 + 14},
        {"TIM2_IRQHandler", 16 + 15},
        {"TIM3_IRQHandler", 16 + 16},
        {"LPTIM1_IRQHandler", 16 + 17},
        {"LPTIM2_IRQHandler", 16 + 18},
        {"TIM14_IRQHandler", 16 + 19},
        {"TIM16_IRQHandler", 16 + 21},
        {"TIM17_IRQHandler", 16 + 22},
        {"I2C1_IRQHandler", 16 + 23},
        {"I2C2_IRQHandler", 16 + 24},
        {"SPI1_IRQHandler", 16 + 25},
        {"SPI2_IRQHandler", 16 + 26},
        {"USART1_IRQHandler", 16 + 27},
        {"USART2_IRQHandler", 16 + 28},
        {"LPUART1_IRQHandler", 16 + 29},
    };
    return slots;
}

// `weak` tells the startup code's replaceable default from a handler the program defines itself: a
// strong definition wins over a weak one at link time.
struct Symbol {
    std::uint32_t value;
    bool weak;
};

struct Image {
    // 16 core entries and 32 interrupt lines, 192 bytes in all.
    std::array<std::uint32_t, 48> vectors{};
    std::map<std::string, Symbol> symbols;
};

// Reads the 48 words of .isr_vector and the symbol table, or fails the test.
std::optional<Image> load(const std::string& path) {
    // libelf requires this call before elf_begin.
    elf_version(EV_CURRENT);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << path << " not found: build the firmware target first";
        return std::nullopt;
    }
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    Image image;
    bool have_vectors = false;
    std::size_t strings_index = 0;
    // Section headers store names as offsets into one string table; this finds the index of that
    // table.
    elf_getshdrstrndx(elf, &strings_index);
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        gelf_getshdr(section, &header);
        const char* name = elf_strptr(elf, strings_index, header.sh_name);
        Elf_Data* data = elf_getdata(section, nullptr);
        if (name != nullptr && std::strcmp(name, ".isr_vector") == 0 && data != nullptr) {
            // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions that
            // return void.
            EXPECT_EQ(header.sh_addr, flash_start) << "the vector table must start flash";
            EXPECT_EQ(data->d_size, sizeof image.vectors);
            // The copy is bounded by the smaller size, so a section of the wrong length fails the
            // check above without overrunning the array; words it does not supply stay zero.
            std::memcpy(image.vectors.data(), data->d_buf,
                        std::min<std::size_t>(data->d_size, sizeof image.vectors));
            have_vectors = true;
        }
        if (header.sh_type == SHT_SYMTAB && data != nullptr) {
            const std::size_t count = header.sh_size / header.sh_entsize;
            for (std::size_t i = 0; i < count; ++i) {
                GElf_Sym symbol;
                gelf_getsym(data, static_cast<int>(i), &symbol);
                // Symbol names are in the string table the section links to, not in the one that
                // holds the section names.
                const char* symbol_name = elf_strptr(elf, header.sh_link, symbol.st_name);
                // Local symbols are left out because several source files may each have one of the
                // same name, and the map keeps a single entry per name.
                if (symbol_name != nullptr && *symbol_name != '\0' &&
                    GELF_ST_BIND(symbol.st_info) != STB_LOCAL) {
                    image.symbols[symbol_name] = {static_cast<std::uint32_t>(symbol.st_value),
                                                  GELF_ST_BIND(symbol.st_info) == STB_WEAK};
                }
            }
        }
    }
    // The names and vector words have been copied into `image` by now; pointers obtained from
    // libelf are invalid after elf_end.
    elf_end(elf);
    close(fd);
    if (!have_vectors) {
        ADD_FAILURE() << path << " has no .isr_vector section";
        return std::nullopt;
    }
    return image;
}

struct Program {
    std::string name;
    std::set<std::string> handlers;  // the interrupt handlers it defines
};

// Runs the test below once per Program, so each image passes or fails under its own name.
class ElfVectors : public ::testing::TestWithParam<Program> {};

TEST_P(ElfVectors, VectorTableMatchesTheProgram) {
    const Program& program = GetParam();
    const auto image = load(std::string(FIRMWARE_DIR) + "/" + program.name + ".elf");
    // Must be an ASSERT: everything below dereferences the image.
    ASSERT_TRUE(image);
    // A missing name is recorded as a failure and yields address 0, so the remaining checks still
    // run and report.
    const auto symbol = [&](const std::string& name) -> Symbol {
        const auto found = image->symbols.find(name);
        EXPECT_NE(found, image->symbols.end()) << "no symbol " << name;
        return found == image->symbols.end() ? Symbol{0, false} : found->second;
    };

    // Initial SP: the top of the 1024-byte stack, in SRAM.
    const std::uint32_t stack_top = symbol("__stack_top").value;
    EXPECT_EQ(image->vectors[0], stack_top);
    // Linker script symbols carry their meaning in their address, so the difference of two values
    // is a size in bytes.
    EXPECT_EQ(stack_top - symbol("__stack_bottom").value, 1024U);
    EXPECT_GT(stack_top, sram_start);
    // The top may equal sram_end: a push lowers SP before it stores, so the word at the top itself
    // is never written.
    EXPECT_LE(stack_top, sram_end);
    EXPECT_EQ(symbol("Heap_Mem").value + 512, symbol("__heap_end").value);

    // Every other entry: a Thumb address inside flash.
    for (int slot = 1; slot < 48; ++slot) {
        const std::uint32_t entry = image->vectors[slot];
        // Cortex-M executes only Thumb code and takes bit 0 of an entry as the mark for it. The
        // bit is not part of the address, so it is masked off for the range checks: 0x08000101
        // stands for code at 0x08000100.
        EXPECT_EQ(entry & 1U, 1U) << "slot " << slot << " is not a Thumb address";
        EXPECT_GE(entry & ~1U, flash_start) << "slot " << slot;
        EXPECT_LT(entry & ~1U, flash_end) << "slot " << slot;
    }

    // Setting bit 0 makes the comparison with table entries work whether or not the symbol's value
    // already has it.
    const std::uint32_t default_handler = symbol("Default_Handler").value | 1U;
    EXPECT_EQ(image->vectors[1], symbol("Reset_Handler").value | 1U);
    EXPECT_NE(image->vectors[1], default_handler);

    std::set<int> defined_slots = {1};
    for (const std::string& handler : program.handlers) {
        // at() throws for a name the table does not know, so a misspelt handler in the program
        // list fails the test.
        const int slot = handler_slots().at(handler);
        const Symbol defined = symbol(handler);
        EXPECT_FALSE(defined.weak) << handler << " is still the weak default";
        EXPECT_EQ(image->vectors[slot], defined.value | 1U) << handler;
        // A strong symbol could still be an alias of the default handler; this rules that out.
        EXPECT_NE(image->vectors[slot], default_handler) << handler;
        defined_slots.insert(slot);
    }
    // Catches a handler the program defines without its being listed. For quadrive, slots 32 and
    // 43 are skipped and all others from 2 on must hold the default.
    for (int slot = 2; slot < 48; ++slot) {
        if (defined_slots.count(slot) == 0) {
            EXPECT_EQ(image->vectors[slot], default_handler) << "slot " << slot;
        }
    }
    // Every handler name of the table resolves to the entry of its own slot.
    for (const auto& [name, slot] : handler_slots()) {
        // Covers names the program leaves undefined too: together with the loop above, their weak
        // symbols must resolve to the default handler.
        EXPECT_EQ(image->vectors[slot], symbol(name).value | 1U) << name;
    }
}

// The final lambda makes the program name the test's suffix; gtest accepts only letters, digits
// and underscores there. The empty set for sampletap means that every slot from 2 on must be the
// default.
INSTANTIATE_TEST_SUITE_P(
    Programs, ElfVectors,
    ::testing::Values(Program{"quadrive", {"TIM3_IRQHandler", "USART1_IRQHandler"}},
                      Program{"wavelab",
                              {"TIM2_IRQHandler", "TIM3_IRQHandler", "USART1_IRQHandler"}},
                      Program{"ohmtrack", {"ADC1_IRQHandler"}}, Program{"sampletap", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
