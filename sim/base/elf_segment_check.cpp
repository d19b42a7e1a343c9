#include "base/elf_segment_check.h"

#include <cstdio>

#include "base/memory.h"

namespace sim {

namespace {

// A memory of the chip as a range of load addresses; the alias at 0 is the flash seen twice,
// so it maps to the same offsets (`memory` 0) for the overlap check.
struct Window {
    const char* name;
    std::uint64_t base;
    std::uint64_t size;
    int memory;
};

constexpr Window kWindows[] = {
    {"flash", kFlashBase, kFlashSize, 0},
    {"flash (its alias at 0)", kBootAliasBase, kFlashSize, 0},
    {"SRAM", kSramBase, kSramSize, 1},
};

std::string describe(std::size_t index, const LoadSegmentHeader& s) {
    char text[96];
    std::snprintf(text, sizeof text, "segment %zu (load address 0x%08llX, %llu bytes)", index,
                  static_cast<unsigned long long>(s.load_address),
                  static_cast<unsigned long long>(s.memory_size));
    return text;
}

}  // namespace

bool check_load_segments(const std::vector<LoadSegmentHeader>& segments, std::uint64_t file_size,
                         std::string& error) {
    struct Placed {
        int memory;
        std::uint64_t begin, end;
        std::size_t index;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const LoadSegmentHeader& s = segments[i];
        if (s.file_size > s.memory_size) {
            error = describe(i, s) + " has more bytes in the file (" + std::to_string(s.file_size) +
                    ") than in memory";
            return false;
        }
        if (s.load_address + s.memory_size > (std::uint64_t{1} << 32)) {
            error = describe(i, s) + " runs past the end of the 32-bit address space";
            return false;
        }
        if (s.offset > file_size || s.file_size > file_size - s.offset) {
            error = describe(i, s) + " reaches beyond the end of the file";
            return false;
        }
        // The bytes the loader writes: in SRAM the whole segment (its tail zeroed), in flash
        // only the file's bytes (the rest stays erased). A linker gives .bss and the stack a
        // load address in flash with no file bytes; they write nothing there.
        const Window* window = nullptr;
        for (const Window& w : kWindows) {
            if (s.load_address >= w.base && s.load_address - w.base < w.size) window = &w;
        }
        const bool in_sram = window != nullptr && window->memory == 1;
        const std::uint64_t written = in_sram ? s.memory_size : s.file_size;
        if (written == 0) continue;
        if (window == nullptr) {
            error = describe(i, s) + " is outside flash and SRAM";
            return false;
        }
        const std::uint64_t begin = s.load_address - window->base;
        if (written > window->size - begin) {
            error = describe(i, s) + " does not fit in " + window->name + " (" +
                    std::to_string(window->size) + " bytes)";
            return false;
        }
        const std::uint64_t end = begin + written;
        for (const Placed& p : placed) {
            if (p.memory == window->memory && begin < p.end && p.begin < end) {
                error = describe(i, s) + " overlaps " + describe(p.index, segments[p.index]);
                return false;
            }
        }
        placed.push_back({window->memory, begin, end, i});
    }
    if (placed.empty()) {
        error = "no loadable segments (it would run erased flash)";
        return false;
    }
    return true;
}

}  // namespace sim
