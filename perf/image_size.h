#pragma once
// Flash and RAM of a firmware image, from the bounds its linker script exports (the figures the
// build's size report prints): flash counts the vector table, code, constants and the initial
// image of the data; RAM counts the reserved stack and heap besides data and bss.
#include <cstdint>
#include <string>

#include "base/symbol_table.h"

namespace perf {

struct ImageSize {
    std::uint32_t flash = 0;
    std::uint32_t ram = 0;
    std::uint32_t data_bss = 0;  // data and bss alone
    std::uint32_t stack = 0;     // reserved: __stack_top - __stack_bottom
    std::uint32_t stack_top = 0;
    std::uint32_t stack_bottom = 0;
};

// false with `error` naming the missing symbol.
bool image_size(const sim::SymbolTable& symbols, ImageSize& out, std::string& error);

}  // namespace perf
