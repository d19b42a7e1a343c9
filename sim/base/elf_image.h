#pragma once
// A firmware image as the linker wrote it: the loadable segments (by load address, so the
// initial values of .data land in flash where the start-up code copies them from) and the
// symbol table. Read with libelf.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/symbol_table.h"

namespace sim {

class Bus;

class ElfImage {
public:
    struct Segment {
        std::uint32_t load_address = 0;  // p_paddr
        std::uint32_t run_address = 0;   // p_vaddr
        std::uint32_t memory_size = 0;   // p_memsz (>= data.size(); the rest is zero)
        std::vector<std::uint8_t> data;
    };

    // nullopt with `error` set if the file is not a 32-bit little-endian ARM executable.
    static std::optional<ElfImage> read(const std::string& path, std::string* error = nullptr);

    const std::vector<Segment>& segments() const { return segments_; }
    const SymbolTable& symbols() const { return symbols_; }
    std::uint32_t entry() const { return entry_; }

    // Copies every segment into flash or SRAM by its load address. false (with `error`) if a
    // segment falls outside both memories.
    bool load_into(Bus& bus, std::string* error = nullptr) const;

private:
    std::vector<Segment> segments_;
    SymbolTable symbols_;
    std::uint32_t entry_ = 0;
};

}  // namespace sim
