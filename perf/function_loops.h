#pragma once
// Where the code of a named function lies in an image, and the loops in it: the debug
// information says which address ranges belong to the function (its own body, and every place
// the compiler inlined it), and the instructions there give the loops.
//
// A loop is a set of instructions that can each reach one another without leaving the
// function's code (one strongly connected piece of its control flow), for instance a busy-wait
// counting a volatile variable. Its exits are the instructions outside the set that one of its
// instructions can go to next.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace perf {

struct CodeRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  // one past the last byte
};

struct Loop {
    std::vector<std::uint32_t> instructions;  // ascending
    std::vector<std::uint32_t> exits;
};

// The ranges of `function` in the ELF file `elf` (by DW_AT_name, out-of-line and inlined
// instances). Empty with `error` set when the file has no such function or no debug info.
std::vector<CodeRange> function_ranges(const std::string& elf, std::string_view function,
                                       std::string& error);

// The loops inside `ranges`, from the Thumb code in `flash` (the image as loaded at
// `flash_base`), following the control flow from the start of each range.
std::vector<Loop> loops_in(const std::vector<CodeRange>& ranges, const std::uint8_t* flash,
                           std::uint32_t flash_base, std::uint32_t flash_size);

}  // namespace perf
