#pragma once
// The sanity checks an image's loadable segments pass before anything is allocated or copied:
// each lies inside the file, holds no more file bytes than memory bytes, and what it writes
// lies inside one memory of the chip (flash, its alias at 0, or SRAM) without overlapping what
// another writes. A header is
// only numbers from the file, so a hostile or truncated image is refused with one line instead
// of sizing a buffer by its p_memsz.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct LoadSegmentHeader {
    std::uint64_t offset = 0;        // p_offset
    std::uint64_t file_size = 0;     // p_filesz
    std::uint64_t memory_size = 0;   // p_memsz
    std::uint64_t load_address = 0;  // p_paddr
};

// false with `error` (one line, without the file's name) if the segments cannot be loaded as
// they stand; an empty list is refused too (the image would run erased flash).
bool check_load_segments(const std::vector<LoadSegmentHeader>& segments, std::uint64_t file_size,
                         std::string& error);

}  // namespace sim
