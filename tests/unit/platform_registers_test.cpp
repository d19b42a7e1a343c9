// The register interface against the chip's fact sheet (tests/data/registers-facts.csv): every
// register of every block at its address, every field constant at its bits. The tables come
// from the same lists that generate the structs and constants, so whatever the platform
// defines is checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device.h"

namespace {

// Parses the chip's CSV fact sheet into one flat row list and compares it with tables that the
// platform's list macros expand to. The rows load on first use and are then shared, read only, by
// all the tests through fact_sheet(). On one side, instances() and defined_fields() give the
// platform's blocks and field constants; on the other, the csv_ helpers translate platform names
// into the sheet's spelling so that find_register() and find_field() can match rows by exact text.
// A name that differs and has no translation therefore shows up as a failed lookup. The layout
// tests compare addresses, the reset test reads the host device after a reset, and the field tests
// compare positions, masks and single bits.
struct CsvRow {
    std::string peripheral;
    std::uint32_t base;
    std::string reg;
    std::uint32_t offset;
    std::string reset;
    std::string field;
    std::uint32_t bit_offset;
    std::uint32_t bit_width;
};

std::vector<CsvRow> load_fact_sheet() {
    std::ifstream in(std::string(SOURCE_DIR) + "/tests/data/registers-facts.csv");
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this function returns
    // a vector. With the file missing, the read loop ends at once and the empty result makes the
    // later lookups fail too.
    EXPECT_TRUE(in) << "tests/data/registers-facts.csv not found";
    std::vector<CsvRow> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // peripheral,base_address,register,offset,size_bits,reset_value,access,field,
        // bit_offset,bit_width (no cell holds a comma)
        std::vector<std::string> cells;
        // The stream has to be built anew for each line: the inner getline runs it to its end,
        // which leaves it in a failed state.
        std::istringstream cells_in(line);
        for (std::string cell; std::getline(cells_in, cell, ',');) {
            cells.push_back(cell);
        }
        EXPECT_EQ(cells.size(), 10U) << line;
        // The indexing below needs all ten cells, so a line of another length is reported above
        // and then left out. A line that ends in a comma counts one cell fewer, since getline
        // yields no empty cell after the last separator.
        if (cells.size() != 10) {
            continue;
        }
        // The braces fill CsvRow by position, so this order must follow its members. Base and
        // offset are hexadecimal, bit offset and width decimal. The reset value stays text until
        // the reset test parses it. Cells 4 and 6, size and access, are not kept. stoul throws on
        // a cell that doesn't start with a number.
        rows.push_back({cells[0], static_cast<std::uint32_t>(std::stoul(cells[1], nullptr, 16)),
                        cells[2], static_cast<std::uint32_t>(std::stoul(cells[3], nullptr, 16)),
                        cells[5], cells[7], static_cast<std::uint32_t>(std::stoul(cells[8])),
                        static_cast<std::uint32_t>(std::stoul(cells[9]))});
    }
    return rows;
}

const std::vector<CsvRow>& fact_sheet() {
    // A function-local static is read once, by whichever test asks first, so parse failures are
    // reported under that test. The vector is const and lives until the program ends, which lets
    // find_register() and find_field() hand out plain pointers into it.
    static const std::vector<CsvRow> rows = load_fact_sheet();
    return rows;
}

// ---- Registers ---------------------------------------------------------------------------

struct Instance {
    std::string name;  // our block name
    // The struct's name as text, the key for the aliases in csv_register().
    std::string type;
    std::uint32_t base;
    // Size of the whole struct in bytes, reserved gaps included; the gap test uses it as the end
    // of the block.
    std::uint32_t size;
    // Borrowed from BlockLayout's own table, not owned; register_count gives its length.
    const platform::RegisterInfo* registers;
    std::size_t register_count;
};

std::vector<Instance> instances() {
    std::vector<Instance> result;
// Expanded once for each block in PLATFORM_PERIPHERALS, so a block added to that list is tested
// with no change here, provided the name tables below know it where the sheet spells it
// differently.
#define INSTANCE(name, Type, base)                                                              \
    result.push_back({#name, #Type, base, sizeof(Type), platform::BlockLayout<Type>::registers, \
                      std::size(platform::BlockLayout<Type>::registers)});
    PLATFORM_PERIPHERALS(INSTANCE)
#undef INSTANCE
    return result;
}

// The fact sheet's peripheral for each of our blocks.
std::string csv_peripheral(const std::string& instance) {
    // The sheet files several of our blocks under one peripheral: ADC1 and the common ADC block
    // are both "ADC" there. A block that isn't listed is looked up under its own name.
    static const std::map<std::string, std::string> names = {
        {"ADC1", "ADC"}, {"ADC", "ADC"}, {"DMA1_Channel1", "DMA1"}, {"DMAMUX1_Channel0", "DMAMUX"}};
    const auto found = names.find(instance);
    return found == names.end() ? instance : found->second;
}

// Register names that differ between our blocks and the fact sheet; an array element
// NAME[i] is NAMEi there unless listed.
std::string csv_register(const std::string& type, const std::string& instance,
                         const std::string& reg) {
    static const std::map<std::pair<std::string, std::string>, std::string> aliases = {
        {{"RCC_TypeDef", "PLLCFGR"}, "PLLSYSCFGR"}, {{"ADC_TypeDef", "CFGR1"}, "ADC_CFGR1"},
        {{"ADC_TypeDef", "CFGR2"}, "ADC_CFGR2"},    {{"DMA_TypeDef", "ISR"}, "DMA_ISR"},
        {{"DMA_TypeDef", "IFCR"}, "DMA_IFCR"},      {{"DMAMUX_Channel_TypeDef", "CCR"}, "C0CR"},
        {{"GPIO_TypeDef", "AFR[0]"}, "AFRL"},       {{"GPIO_TypeDef", "AFR[1]"}, "AFRH"},
        {{"TIM_TypeDef", "CCMR1"}, "CCMR1_Output"}, {{"TIM_TypeDef", "CCMR2"}, "CCMR2_Output"},
        {{"TIM_TypeDef", "CCMR3"}, "CCMR3_Output"}, {{"SCB_Type", "SHPR[0]"}, "SHPR2"},
        {{"SCB_Type", "SHPR[1]"}, "SHPR3"},
    };
    // Chosen by instance, not type, because the channel number is part of the sheet's name. This
    // comes before the alias lookup, so no alias entry is needed for the channel's registers.
    if (instance == "DMA1_Channel1") {
        return "DMA_" + reg + "1";  // DMA_CCR1, DMA_CNDTR1, ...
    }
    // Aliases must be tried before the general bracket rule: AFR[1] has to become AFRH, where the
    // rule would give AFR1. The struct type is in the key because one register name can occur in
    // several blocks, as CCR does.
    if (const auto found = aliases.find({type, reg}); found != aliases.end()) {
        return found->second;
    }
    // Drops the two brackets and keeps the index: for IPR[7], size 6 and bracket 3, the second
    // substr takes 6 - 3 - 2 = 1 character and the result is IPR7.
    if (const auto bracket = reg.find('['); bracket != std::string::npos) {
        return reg.substr(0, bracket) + reg.substr(bracket + 1, reg.size() - bracket - 2);
    }
    return reg;
}

// Words of the shared timer layout that TIM2 and TIM3 do not have.
bool absent_on(const std::string& instance, const std::string& reg) {
    static const std::set<std::string> general_purpose_lacks = {"RCR",  "BDTR", "CCMR3",
                                                                "CCR5", "CCR6", "AF2"};
    return (instance == "TIM2" || instance == "TIM3") && general_purpose_lacks.count(reg) != 0;
}

// A register takes one row per field in the sheet, and the first match is enough for callers that
// need only its address or reset value. Returns nullptr when no row matches.
const CsvRow* find_register(const std::string& peripheral, const std::string& reg) {
    for (const CsvRow& row : fact_sheet()) {
        if (row.peripheral == peripheral && row.reg == reg) {
            return &row;
        }
    }
    return nullptr;
}

TEST(RegisterLayout, EveryRegisterSitsAtItsAddressOnTheChip) {
    int checked = 0;
    for (const Instance& block : instances()) {
        for (std::size_t r = 0; r < block.register_count; ++r) {
            const platform::RegisterInfo& info = block.registers[r];
            for (std::uint32_t i = 0; i < info.count; ++i) {
                // Single registers carry no index; array elements are spelled NAME[i], the form
                // that csv_register() and absent_on() expect.
                const std::string ours =
                    info.count > 1 ? std::string(info.name) + "[" + std::to_string(i) + "]"
                                   : std::string(info.name);
                const std::string theirs = csv_register(block.type, block.name, ours);
                const CsvRow* row = find_register(csv_peripheral(block.name), theirs);
                // A word listed as absent must really be missing from the sheet, so a wrong entry
                // in absent_on() fails here instead of hiding a register from the check.
                if (absent_on(block.name, ours)) {
                    EXPECT_EQ(row, nullptr) << block.name << "->" << ours << " exists after all";
                    continue;
                }
                // Fatal, because the next check dereferences row.
                ASSERT_NE(row, nullptr)
                    << block.name << "->" << ours << " (" << theirs << ") is not in the fact sheet";
                // Array elements are consecutive 32-bit words. AFR starts at 0x20, so AFR[1] is
                // expected at the port's base + 0x24, the address of AFRH.
                EXPECT_EQ(block.base + info.offset + 4 * i, row->base + row->offset)
                    << block.name << "->" << ours;
                ++checked;
            }
        }
    }
    // Guards against passing with nothing compared, as would happen if the block list came out
    // empty.
    EXPECT_GT(checked, 100);
}

// The other direction: a register of the fact sheet that falls inside one of our blocks must
// be a named member there, not hidden in a reserved gap.
// The fact sheet also lists registers of the family that this chip does not have: DMA1
// channels 6 and 7 (it has five), DMAMUX channels 5 and 6, and FLASH's second-bank ECCR2.
bool chip_lacks(const std::string& peripheral, const std::string& reg) {
    // These pairs use the sheet's own spelling, since they are matched against its rows and not
    // against our names.
    static const std::set<std::pair<std::string, std::string>> lacking = {
        {"FLASH", "ECCR2"},    {"DMA1", "DMA_CCR6"}, {"DMA1", "DMA_CNDTR6"}, {"DMA1", "DMA_CPAR6"},
        {"DMA1", "DMA_CMAR6"}, {"DMA1", "DMA_CCR7"}, {"DMA1", "DMA_CNDTR7"}, {"DMA1", "DMA_CPAR7"},
        {"DMA1", "DMA_CMAR7"}, {"DMAMUX", "C5CR"},   {"DMAMUX", "C6CR"},
    };
    return lacking.count({peripheral, reg}) != 0;
}

TEST(RegisterLayout, NoRegisterOfTheChipIsHiddenInAReservedGap) {
    // The set reduces the sheet's one row per field to one entry per register.
    std::set<std::pair<std::string, std::string>> registers;
    for (const CsvRow& row : fact_sheet()) {
        registers.insert({row.peripheral, row.reg});
    }
    for (const auto& key : registers) {
        if (chip_lacks(key.first, key.second)) {
            continue;
        }
        // Cannot be null: each key was taken from a row of the same sheet.
        const CsvRow* row = find_register(key.first, key.second);
        const std::uint32_t address = row->base + row->offset;
        for (const Instance& block : instances()) {
            // The address range is half open, so a register just past the end belongs to the next
            // block. A register that falls in none of our blocks is not checked here.
            if (csv_peripheral(block.name) != row->peripheral || address < block.base ||
                address >= block.base + block.size) {
                continue;
            }
            bool named = false;
            for (std::size_t r = 0; r < block.register_count; ++r) {
                const platform::RegisterInfo& info = block.registers[r];
                const std::uint32_t start = block.base + info.offset;
                // An array covers all its words: AFR, two words from 0x20, takes in 0x20 up to but
                // not including 0x28.
                named = named || (address >= start && address < start + 4 * info.count);
            }
            EXPECT_TRUE(named) << key.first << " " << key.second << " lies in a gap of "
                               << block.name;
        }
    }
}

// The host's Register must be exactly one word, or offsetof on the host would no longer match the
// chip. The asserts fix this at compile time; the checks below cover register_address(), which
// must give the chip's address and not that of the host object. DR, for example, is 0x40012400 +
// 0x40.
TEST(RegisterLayout, RegistersAreWordsOnHostAndTarget) {
    static_assert(sizeof(platform::Register) == 4);
    static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
    static_assert(offsetof(NVIC_Type, IPR) == 0x300);
    static_assert(offsetof(ADC_TypeDef, DR) == 0x40);
    EXPECT_EQ(platform::register_address(ADC1->DR), 0x40012440U);
    EXPECT_EQ(platform::register_address(TIM1->CCR3), 0x40012C3CU);
    EXPECT_EQ(platform::register_address(DMA1_Channel1->CMAR), 0x40020014U);
}

// The host device's reset values are the fact sheet's, except where the platform assumes
// another value: RCC->CR with HSI16 on and ready and no bits outside its fields, FLASH->ACR
// with the instruction cache and debugger access on, and each ARR at its counter's full range
// (the sheet lists 0), so that counters run over their whole range after reset.
TEST(RegisterLayout, HostResetValuesFollowTheFactSheet) {
    static const std::map<std::string, std::uint32_t> assumed_reset = {
        {"RCC->CR", 0x00000500U},   {"FLASH->ACR", 0x00040600U}, {"TIM1->ARR", 0x0000FFFFU},
        {"TIM2->ARR", 0xFFFFFFFFU}, {"TIM3->ARR", 0x0000FFFFU},
    };
    auto& device = platform::host_device();
    // The host device is shared by all tests in the program, so values left by an earlier one have
    // to go first.
    device.reset();
    // Counts the nonzero words seen, so that a host device holding only zeros cannot pass.
    int nonzero = 0;
// Walks a block's registers through its offsets inside the host object, using peek() so that the
// reads run no hooks and add nothing to the log. Words holding zero are passed over. For the
// others, name_of() gives text such as "TIM1->ARR", which is looked up whole among the assumed
// values; failing that, the part after "->" is translated for the sheet. The macro relies on the
// local names device, nonzero and assumed_reset.
#define CHECK_RESET(name, Type, base)                                                      \
    for (const platform::RegisterInfo& info : platform::BlockLayout<Type>::registers) {    \
        const auto* words = reinterpret_cast<const platform::Register*>(                   \
            reinterpret_cast<const unsigned char*>(&device.name##_) + info.offset);        \
        for (std::uint32_t i = 0; i < info.count; ++i) {                                   \
            const std::uint32_t value = words[i].peek();                                   \
            if (value == 0) continue;                                                      \
            ++nonzero;                                                                     \
            const std::string ours = device.name_of(words[i]);                             \
            if (const auto real = assumed_reset.find(ours); real != assumed_reset.end()) { \
                EXPECT_EQ(value, real->second) << ours;                                    \
                continue;                                                                  \
            }                                                                              \
            const std::string reg = ours.substr(ours.find("->") + 2);                      \
            const CsvRow* row =                                                            \
                find_register(csv_peripheral(#name), csv_register(#Type, #name, reg));     \
            ASSERT_NE(row, nullptr) << ours;                                               \
            EXPECT_EQ(value, std::stoul(row->reset, nullptr, 16)) << ours;                 \
        }                                                                                  \
    }
    PLATFORM_PERIPHERALS(CHECK_RESET)
#undef CHECK_RESET
    EXPECT_GT(nonzero, 10);
}

// ---- Fields ------------------------------------------------------------------------------

struct FieldEntry {
    // FIELD_ENTRY and SPLIT_ENTRY fill these members by position, so the order here and in both
    // macros must stay the same.
    std::string periph, reg, field;
    // True when bit 3 lies apart from bits 0 to 2, which the sheet records as two separate fields.
    bool split;
    // The _Pos and _Msk constants and the plain field constant, which must equal the mask.
    std::uint32_t pos, msk, value;
    std::vector<std::uint32_t> bits;  // NAME_0, NAME_1, ...

    // Rebuilds the constant's own name, such as GPIO_MODER_MODE9, for failure messages and the
    // duplicate check.
    std::string name() const { return periph + "_" + reg + "_" + field; }
};

// Yields one numbered constant and a comma. The position is accepted only because the bit lists
// pass it.
#define BIT_VALUE(name, pos, k) name##_##k,
// Pastes the names of the real constants instead of computing values from pos and width, so the
// test sees what firmware code would see. The width picks the PLATFORM_BITS_ list; for width 1
// that list must add nothing, because the test expects no numbered bits there.
#define FIELD_ENTRY(P, R, F, pos, width) \
    FieldEntry{#P,                       \
               #R,                       \
               #F,                       \
               false,                    \
               P##_##R##_##F##_Pos,      \
               P##_##R##_##F##_Msk,      \
               P##_##R##_##F,            \
               {PLATFORM_BITS_##width(BIT_VALUE, P##_##R##_##F, pos)}},
// The same for a split field, with its four bits named outright. Both position arguments go
// unused, as the constants already hold them.
#define SPLIT_ENTRY(P, R, F, pos, pos3) \
    FieldEntry{#P,                      \
               #R,                      \
               #F,                      \
               true,                    \
               P##_##R##_##F##_Pos,     \
               P##_##R##_##F##_Msk,     \
               P##_##R##_##F,           \
               {P##_##R##_##F##_0, P##_##R##_##F##_1, P##_##R##_##F##_2, P##_##R##_##F##_3}},

const std::vector<FieldEntry>& defined_fields() {
    static const std::vector<FieldEntry> fields = {PLATFORM_ALL_FIELDS(FIELD_ENTRY, SPLIT_ENTRY)};
    return fields;
}

// A field constant is shared by every instance of its peripheral, so one prefix can stand for
// several peripherals in the sheet. An instance without the register simply adds no rows in
// find_field().
std::vector<std::string> csv_peripherals(const std::string& periph) {
    if (periph == "GPIO") return {"GPIOA", "GPIOB"};
    if (periph == "TIM") return {"TIM1", "TIM2", "TIM3"};
    if (periph == "USART") return {"USART1"};
    if (periph == "DMA") return {"DMA1"};
    return {periph};
}

std::vector<std::string> csv_registers(const std::string& periph, const std::string& reg) {
    // Keyed by the constant's prefix, not by struct type as in csv_register(). The timer's CCMR1
    // and CCMR2 give two names each, since the sheet describes their output and input views
    // separately and a field may be in either or both. Channel 1 stands for all DMA channels.
    static const std::map<std::pair<std::string, std::string>, std::vector<std::string>> aliases = {
        {{"RCC", "PLLCFGR"}, {"PLLSYSCFGR"}},
        {{"ADC", "CFGR1"}, {"ADC_CFGR1"}},
        {{"ADC", "CFGR2"}, {"ADC_CFGR2"}},
        {{"DMA", "ISR"}, {"DMA_ISR"}},
        {{"DMA", "IFCR"}, {"DMA_IFCR"}},
        {{"DMA", "CCR"}, {"DMA_CCR1"}},
        {{"DMA", "CNDTR"}, {"DMA_CNDTR1"}},
        {{"DMAMUX", "CxCR"}, {"C0CR"}},
        {{"TIM", "CCMR1"}, {"CCMR1_Output", "CCMR1_Input"}},
        {{"TIM", "CCMR2"}, {"CCMR2_Output", "CCMR2_Input"}},
    };
    const auto found = aliases.find({periph, reg});
    return found == aliases.end() ? std::vector<std::string>{reg} : found->second;
}

// Field names that differ: ours (the device-header style) -> the fact sheet's.
std::string csv_field(const std::string& field) {
    // Keyed by field name alone, so an entry applies in every register. Before adding one, check
    // that no other register has a field of that name which the sheet spells our way.
    static const std::map<std::string, std::string> aliases = {
        {"GPIOAEN", "IOPAEN"},
        {"GPIOBEN", "IOPBEN"},
        {"GPIOCEN", "IOPCEN"},
        {"GPIODEN", "IOPDEN"},
        {"GPIOFEN", "IOPFEN"},
        {"DMA1EN", "DMAEN"},
        {"RXNEIE_RXFNEIE", "RXNEIE"},
        {"TXEIE_TXFNFIE", "TXEIE"},
        {"RXNE_RXFNE", "RXNE"},
        {"TXE_TXFNF", "TXE"},
        {"NE", "NF"},
        {"NECF", "NCF"},
        {"DATA", "regularDATA"},
    };
    const auto found = aliases.find(field);
    return found == aliases.end() ? field : found->second;
}

// GPIO per-pin fields: our MODEy, OSPEEDy, PUPDy, IDy, ODy are the fact sheet's MODERy, ...
std::string csv_pin_field(const std::string& reg, const std::string& field) {
    static const std::map<std::string, std::string> prefixes = {
        {"MODER", "MODE"}, {"OSPEEDR", "OSPEED"}, {"PUPDR", "PUPD"}, {"IDR", "ID"}, {"ODR", "OD"}};
    const auto found = prefixes.find(reg);
    // rfind with position 0 is a prefix test. In MODER, MODE9 loses "MODE" and becomes MODER9; a
    // field without the prefix passes through unchanged.
    if (found != prefixes.end() && field.rfind(found->second, 0) == 0) {
        return reg + field.substr(found->second.size());
    }
    return field;
}

// One-bit-per-channel fields: our CHSELk / SMPSELk are bit k of the fact sheet's wide field.
std::optional<std::pair<std::string, std::uint32_t>> channel_bit(const FieldEntry& entry) {
    static const std::map<std::string, std::string> wide_fields = {{"CHSELR", "CHSEL"},
                                                                   {"SMPR", "SMPSEL"}};
    const auto wide = wide_fields.find(entry.reg);
    if (entry.periph != "ADC" || wide == wide_fields.end()) {
        return std::nullopt;
    }
    const std::string& prefix = wide->second;
    // substr throws if its start lies past the end, so the start is capped at the field's length.
    // SMP1 is shorter than SMPSEL: it leaves no digits, is turned down below and is handled as an
    // ordinary field.
    const std::string digits = entry.field.substr(std::min(prefix.size(), entry.field.size()));
    if (entry.field.rfind(prefix, 0) != 0 || digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // The wide field's name and the bit within it: CHSEL12 gives CHSEL and 12.
    return std::pair{prefix, static_cast<std::uint32_t>(std::stoul(digits))};
}

// Collects every row describing the field, across all instances and register views. An empty
// result means that the name was not found; callers must check for that before using the first
// row.
std::vector<const CsvRow*> find_field(const FieldEntry& entry, const std::string& csv_name) {
    std::vector<const CsvRow*> rows;
    for (const std::string& peripheral : csv_peripherals(entry.periph)) {
        for (const std::string& reg : csv_registers(entry.periph, entry.reg)) {
            for (const CsvRow& row : fact_sheet()) {
                if (row.peripheral == peripheral && row.reg == reg && row.field == csv_name) {
                    rows.push_back(&row);
                }
            }
        }
    }
    return rows;
}

std::uint32_t mask(std::uint32_t pos, std::uint32_t width) {
    // Computed in 64 bits because a field may be 32 wide, and shifting a 32-bit one by 32 is
    // undefined. Width 32 at position 0 gives 0xFFFFFFFF; width 3 at position 4 gives 0x70.
    return static_cast<std::uint32_t>(((std::uint64_t{1} << width) - 1) << pos);
}

// Position, mask and every numbered bit of each field, against each row of the fact sheet
// that describes it (a timer field in TIM1, TIM2 and TIM3; a GPIO field in both ports).
TEST(FieldConstants, EveryFieldHasTheChipsPositionAndWidth) {
    const auto& fields = defined_fields();
    // A floor on the number of fields, so that a list that shrinks or expands to nothing is
    // noticed.
    ASSERT_GT(fields.size(), 300U);
    std::set<std::string> names;
    for (const FieldEntry& entry : fields) {
        SCOPED_TRACE(entry.name());
        EXPECT_TRUE(names.insert(entry.name()).second) << "defined twice";
        EXPECT_EQ(entry.value, entry.msk);

        std::uint32_t pos = 0;
        std::uint32_t expected_mask = 0;
        std::vector<std::uint32_t> expected_bits;
        // The expected values come from the sheet alone, by one of three routes: a bit of a wide
        // channel field, a split field, or an ordinary one. Failed ASSERTs in here end the whole
        // test, so later fields go unchecked until the lookup succeeds.
        if (const auto bit = channel_bit(entry)) {
            const auto rows = find_field(entry, bit->first);
            ASSERT_FALSE(rows.empty()) << "no " << bit->first << " in the fact sheet";
            for (const CsvRow* row : rows) {
                ASSERT_LT(bit->second, row->bit_width);
            }
            // SMPSEL1 is bit 1 of a field that starts at bit 8, so its position is 9 and its mask
            // 0x200. Such fields have no numbered bits and expected_bits stays empty.
            pos = rows[0]->bit_offset + bit->second;
            expected_mask = 1U << pos;
        } else if (entry.split) {
            // Bits 0..2 in the field itself, bit 3 in the fact sheet's FIELD_3.
            const auto low = find_field(entry, entry.field);
            const auto high = find_field(entry, entry.field + "_3");
            ASSERT_FALSE(low.empty());
            ASSERT_FALSE(high.empty());
            // Only the first row is used below, so the other instances must agree with it.
            for (const CsvRow* row : low) {
                EXPECT_EQ(row->bit_width, 3U) << row->peripheral << " " << row->reg;
                EXPECT_EQ(row->bit_offset, low[0]->bit_offset) << row->peripheral;
            }
            for (const CsvRow* row : high) {
                EXPECT_EQ(row->bit_offset, high[0]->bit_offset) << row->peripheral;
            }
            pos = low[0]->bit_offset;
            // With the low part at bit 12 and the high bit at 24, the mask is 0x7000 | 0x01000000
            // = 0x01007000. The numbered bits follow in the order _0 to _3, as SPLIT_ENTRY lists
            // them.
            expected_mask = mask(pos, 3) | mask(high[0]->bit_offset, 1);
            expected_bits = {1U << pos, 1U << (pos + 1), 1U << (pos + 2),
                             1U << high[0]->bit_offset};
        } else {
            const std::string theirs = csv_pin_field(entry.reg, csv_field(entry.field));
            const auto rows = find_field(entry, theirs);
            ASSERT_FALSE(rows.empty()) << "no " << theirs << " in the fact sheet";
            // One constant serves all the instances, so each row must show the same position and
            // width.
            for (const CsvRow* row : rows) {
                EXPECT_EQ(row->bit_offset, rows[0]->bit_offset) << row->peripheral;
                EXPECT_EQ(row->bit_width, rows[0]->bit_width) << row->peripheral;
            }
            pos = rows[0]->bit_offset;
            expected_mask = mask(pos, rows[0]->bit_width);
            // Numbered bits exist only for fields wider than one bit. MODE9, two bits from bit 18,
            // has mask 0xC0000 and the bits 0x40000 and 0x80000.
            if (rows[0]->bit_width > 1) {
                for (std::uint32_t k = 0; k < rows[0]->bit_width; ++k) {
                    expected_bits.push_back(1U << (pos + k));
                }
            }
        }
        EXPECT_EQ(entry.pos, pos);
        EXPECT_EQ(entry.msk, expected_mask);
        EXPECT_EQ(entry.bits, expected_bits);
    }
}

// The names the firmware's Parts use, spelled out: a few must exist with these exact values,
// whatever the lists say.
TEST(FieldConstants, NamedValuesOfTheBringUp) {
    // These numbers are written by hand and use neither the sheet nor the alias tables, so a
    // mistake in a translation cannot hide a wrong constant here.
    EXPECT_EQ(GPIO_MODER_MODE9_0, 1U << 18);
    EXPECT_EQ(GPIO_AFRH_AFSEL9_0, 1U << 4);
    EXPECT_EQ(GPIO_AFRH_AFSEL10_0, 1U << 8);
    // Bits 1 and 2 of a field that starts at bit 12: 0x2000 | 0x4000.
    EXPECT_EQ(TIM_CCMR1_OC2M_1 | TIM_CCMR1_OC2M_2, 0x6000U);
    EXPECT_EQ(TIM_SMCR_SMS_0 | TIM_SMCR_SMS_1, 3U);
    EXPECT_EQ(ADC_CFGR1_EXTSEL_0 | ADC_CFGR1_EXTSEL_1, 0xC0U);
    EXPECT_EQ(ADC_CFGR1_EXTEN_0, 0x400U);
    EXPECT_EQ(ADC_SMPR_SMP1_2, 4U);
    // 0x20 + 0x80 + 0x100 + 0x400, in the order written.
    EXPECT_EQ(DMA_CCR_CIRC | DMA_CCR_MINC | DMA_CCR_PSIZE_0 | DMA_CCR_MSIZE_0, 0x5A0U);
    EXPECT_EQ(TIM_CR2_MMS_1, 0x20U);
    // SW_PLL and SWS_PLL are named values, not single bits, so the field test above does not cover
    // them. Their parts are 0x02 and 0x10, and the next check makes sure that the second lies
    // within its field's mask.
    EXPECT_EQ(RCC_CFGR_SW_PLL | RCC_CFGR_SWS_PLL, 0x12U);
    EXPECT_EQ(RCC_CFGR_SWS_PLL & ~RCC_CFGR_SWS_Msk, 0U);
    // 0x70 for the three bits of SMP2 and 0x200 for SMPSEL1: an ordinary field and a channel bit
    // of the same register.
    EXPECT_EQ(ADC_SMPR_SMP2 | ADC_SMPR_SMPSEL1, 0x270U);
    EXPECT_EQ(FLASH_BASE, 0x08000000U);
}

}  // namespace
