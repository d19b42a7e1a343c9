// Every peripheral's register map against the chip's register facts
// (tests/data/registers-facts.csv): where each block sits, and for each register its name,
// offset, reset value, the bits that exist and which of them software writes; and the other
// way, that every register the chip has in a block is in its map. Where the model assumes
// something other than the facts, the assumption is listed below with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "soc/chip.h"
#include "soc/register_map.h"

namespace {

struct FactRegister {
    std::string peripheral;
    std::string name;
    std::uint32_t base = 0;
    std::uint32_t offset = 0;
    std::string reset;         // hex, or UNKNOWN
    std::uint32_t fields = 0;  // the union of the register's fields
    bool read_only = true;     // every field read-only
};

std::uint32_t hex(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

// One entry per (peripheral, register), in the order of the facts.
std::vector<FactRegister> load_facts() {
    std::ifstream in(std::string(SOURCE_DIR) + "/tests/data/registers-facts.csv");
    EXPECT_TRUE(in) << "tests/data/registers-facts.csv not found";
    std::vector<FactRegister> regs;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    std::string line;
    std::getline(in, line);  // peripheral,base_address,register,offset,size_bits,reset_value,
                             // access,field,bit_offset,bit_width
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream cells_in(line);
        for (std::string cell; std::getline(cells_in, cell, ',');) cells.push_back(cell);
        if (cells.size() != 10) {
            ADD_FAILURE() << "bad line: " << line;
            continue;
        }
        auto [at, added] = index.try_emplace({cells[0], cells[2]}, regs.size());
        if (added) {
            regs.push_back({cells[0], cells[2], hex(cells[1]), hex(cells[3]), cells[5]});
        }
        FactRegister& r = regs[at->second];
        const unsigned pos = static_cast<unsigned>(std::stoul(cells[8]));
        const unsigned width = static_cast<unsigned>(std::stoul(cells[9]));
        r.fields |= static_cast<std::uint32_t>(((1ULL << width) - 1ULL) << pos);
        r.read_only = r.read_only && cells[6] == "read-only";
    }
    return regs;
}

const std::vector<FactRegister>& facts() {
    static const std::vector<FactRegister> regs = load_facts();
    return regs;
}

// The facts' name of each of our blocks.
std::string fact_peripheral(std::string_view device) {
    if (device == "ADC1") return "ADC";
    if (device == "DMAMUX1") return "DMAMUX";
    return std::string(device);
}

// The registers of the facts at `offset` of `peripheral` (alternate views share an offset).
std::vector<const FactRegister*> at_offset(const std::string& peripheral, std::uint32_t offset) {
    std::vector<const FactRegister*> found;
    for (const FactRegister& r : facts()) {
        if (r.peripheral == peripheral && r.offset == offset) found.push_back(&r);
    }
    return found;
}

// Our name and the facts' name of the same register: the facts prefix some registers with
// their block (ADC_CFGR1, DMA_CCR1) and name the views of a shared offset (CCMR1_Output).
bool same_name(std::string_view ours, const std::string& theirs) {
    const std::string o(ours);
    return theirs == o || theirs == "ADC_" + o || theirs == "DMA_" + o || theirs == o + "_Output" ||
           theirs == o + "_Input" || (o == "PLLCFGR" && theirs == "PLLSYSCFGR");
}

// Registers of the family that the facts list and this chip does not have: DMA1 channels 6
// and 7 (it has five), DMAMUX channels 5 and 6, and FLASH's second-bank ECCR2.
const std::set<std::string> kChipLacks = {
    "DMA1->DMA_CCR6", "DMA1->DMA_CNDTR6", "DMA1->DMA_CPAR6", "DMA1->DMA_CMAR6",
    "DMA1->DMA_CCR7", "DMA1->DMA_CNDTR7", "DMA1->DMA_CPAR7", "DMA1->DMA_CMAR7",
    "DMAMUX1->C5CR",  "DMAMUX1->C6CR",    "FLASH->ECCR2",
};

// Where the model's map departs from the facts, and why ('*' stands for any part of a name).
const std::map<std::string, std::string> kAssumptions = {
    {"ADC1->CCR fields", "LFMEN (bit 25), needed below 3.5 MHz, which the facts do not list"},
    {"ADC1->CCR writable", "LFMEN (bit 25), needed below 3.5 MHz, which the facts do not list"},
    {"ADC1->CHSELR reset", "0, no channel: the listed value sets bits outside the bitmap view"},
    {"DMA1->ISR fields", "the flags of channels 6 and 7, which this chip lacks, are reserved"},
    {"DMA1->IFCR fields", "the flags of channels 6 and 7, which this chip lacks, are reserved"},
    {"DMAMUX1->CSR fields", "one overrun flag per channel, of five channels"},
    {"DMAMUX1->CFR fields", "one overrun flag per channel, of five channels"},
    {"FLASH->ACR fields", "reserved bit 10 reads 1 and writing it is not reported"},
    {"FLASH->ACR reset", "DBG_SWEN set: debugger access on, as the chip starts"},
    {"FLASH->CR fields", "no second-bank bits (BKER, MER2, SEC_PROT2): one bank"},
    {"FLASH->OPTR reset", "the option bytes of a chip as it leaves the factory"},
    {"RCC->AHBENR reset", "FLASHEN set: firmware writes FLASH_ACR without enabling it"},
    {"RCC->CCIPR fields", "no RNGSEL/RNGDIV: this chip has no RNG"},
    {"RCC->CR reset", "HSI16 on and ready, no bits outside the fields"},
    {"RCC->CSR reset", "PWRRSTF and PINRSTF set, as after a power-on reset"},
    {"RCC->ICSCR reset", "HSITRIM at its mid value 64, no bits outside the fields"},
    {"SYSCFG->CFGR1 fields", "no UCPD strobes and no I2C3: this chip has neither"},
    {"SYSCFG->ITLINE* fields", "the interrupt line status is not modelled: every use reported"},
    {"TIM1->ARR reset", "the counter's full range, so a timer that never writes ARR counts"},
    {"TIM2->ARR reset", "the counter's full range, so a timer that never writes ARR counts"},
    {"TIM3->ARR reset", "the counter's full range, so a timer that never writes ARR counts"},
    {"TIM3->* fields", "a 16-bit counter: the facts give TIM3 the 32-bit TIM2's registers"},
};

// Whether `difference` is the one `key` names, '*' standing for any part of a name.
bool matches(const std::string& key, const std::string& difference) {
    const std::size_t star = key.find('*');
    if (star == std::string::npos) return difference == key;
    const std::string head = key.substr(0, star);
    const std::string tail = key.substr(star + 1);
    return difference.size() >= head.size() + tail.size() &&
           difference.compare(0, head.size(), head) == 0 &&
           difference.compare(difference.size() - tail.size(), tail.size(), tail) == 0;
}

struct Block {
    const sim::Device* device;
    const sim::RegisterMap* map;
};

std::vector<Block> blocks(sim::Chip& chip) {
    std::vector<Block> found;
    for (const sim::Bus::Region& r : chip.bus().regions()) {
        if (const sim::RegisterMap* map = r.device->register_map()) {
            found.push_back({r.device, map});
            EXPECT_EQ(r.base, map->base()) << map->device();
            EXPECT_EQ(r.size, map->window()) << map->device();
        }
    }
    return found;
}

TEST(RegisterMaps, EveryPeripheralHasOne) {
    sim::Chip chip;
    std::set<std::string> names;
    for (const Block& b : blocks(chip)) names.insert(std::string(b.map->device()));
    EXPECT_EQ(names, (std::set<std::string>{"ADC1", "DMA1", "DMAMUX1", "FLASH", "GPIOA", "GPIOB",
                                            "RCC", "SYSCFG", "TIM1", "TIM2", "TIM3", "USART1"}));
}

TEST(RegisterMaps, BlocksSitAtTheirBaseAddresses) {
    sim::Chip chip;
    for (const Block& b : blocks(chip)) {
        const std::string peripheral = fact_peripheral(b.map->device());
        int rows = 0;
        for (const FactRegister& r : facts()) {
            if (r.peripheral != peripheral) continue;
            EXPECT_EQ(b.map->base(), r.base) << peripheral << " " << r.name;
            ++rows;
        }
        EXPECT_GT(rows, 0) << peripheral << " is not in the facts";
    }
}

// An access to an offset without a register is reported by the block's map, once per offset
// and direction however often the firmware repeats it, on every block alike.
TEST(RegisterMaps, AHoleIsReportedOncePerOffsetAndDirection) {
    sim::Chip chip;
    // Every clock on, so that each access reaches its device.
    for (const auto& [offset, bits] :
         {std::pair{0x34u, 0x3u}, {0x38u, 0x1u}, {0x3Cu, 0x3u}, {0x40u, 0x00104801u}}) {
        ASSERT_TRUE(chip.bus().write(0x40021000 + offset, bits, 4));
    }
    for (const sim::Bus::Region& r : chip.bus().regions()) {
        const sim::RegisterMap* map = r.device->register_map();
        if (map == nullptr) continue;
        std::uint32_t hole = 0;
        while (map->index_of(hole) != sim::RegisterMap::kNone) hole += 4;
        ASSERT_LT(hole, map->window()) << map->device();
        const auto& reports = chip.diagnostics().unimplemented_accesses();
        const std::size_t before = reports.size();
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(r.device->read(hole, 4), 0u) << map->device();
            r.device->write(hole, 0xFFFFFFFF, 4);
        }
        ASSERT_EQ(reports.size(), before + 2) << map->device();
        EXPECT_EQ(reports[before].device, map->device());
        EXPECT_NE(reports[before].text.find("read of an offset with no register"),
                  std::string::npos)
            << reports[before].text;
        EXPECT_NE(reports[before + 1].text.find("write to an offset with no register"),
                  std::string::npos)
            << reports[before + 1].text;
    }
}

// Each way a register of the model differs from the facts, as "TIM2->ARR reset".
std::set<std::string> differences(sim::Chip& chip, int& checked) {
    std::set<std::string> found;
    for (const Block& b : blocks(chip)) {
        const std::string peripheral = fact_peripheral(b.map->device());
        for (const sim::RegisterLayout& l : b.map->layouts()) {
            const std::string where = std::string(b.map->device()) + "->" + std::string(l.name);
            EXPECT_EQ(l.offset % 4, 0u) << where;
            EXPECT_LT(l.offset, b.map->window()) << where;
            const FactRegister* named = nullptr;
            std::uint32_t all_views = 0;
            for (const FactRegister* v : at_offset(peripheral, l.offset)) {
                if (same_name(l.name, v->name)) named = v;
                all_views |= v->fields;
            }
            if (named == nullptr) {
                found.insert(where + " name");
                continue;
            }
            if (l.fields != named->fields) found.insert(where + " fields");
            if ((l.writable & ~all_views) != 0) found.insert(where + " writable");
            if (named->read_only && l.writable != 0) found.insert(where + " writable");
            if (named->reset != "UNKNOWN" && l.reset != hex(named->reset)) {
                found.insert(where + " reset");
            }
            ++checked;
        }
        for (const FactRegister& r : facts()) {
            const std::string where = std::string(b.map->device()) + "->" + r.name;
            if (r.peripheral == peripheral && kChipLacks.count(where) == 0 &&
                b.map->index_of(r.offset) == sim::RegisterMap::kNone) {
                found.insert(where + " missing");
            }
        }
    }
    return found;
}

TEST(RegisterMaps, RegistersMatchTheFactsOrAStatedAssumption) {
    sim::Chip chip;
    int checked = 0;
    const std::set<std::string> found = differences(chip, checked);
    EXPECT_GT(checked, 150);
    for (const std::string& d : found) {
        bool stated = false;
        for (const auto& entry : kAssumptions) stated = stated || matches(entry.first, d);
        EXPECT_TRUE(stated) << d << " differs from the chip's facts";
    }
    // An assumption that no longer applies is dropped from the list.
    for (const auto& [key, why] : kAssumptions) {
        bool applies = false;
        for (const std::string& d : found) applies = applies || matches(key, d);
        EXPECT_TRUE(applies) << key << " no longer differs (" << why << ")";
    }
}

}  // namespace
