#pragma once
// Where a field of a firmware global lies, read from the image's debug information (DWARF,
// through elfutils' libdw): the acceptance tests name a field by its path ("speedControl.
// filteredRpm" in myMotor) instead of counting offsets by declaration order, so a record that
// gains, loses or reorders a field keeps its tests right.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

struct FieldPlace {
    std::uint32_t offset = 0;  // bytes from the start of the global
    std::uint32_t size = 0;    // bytes of the field (an array's whole extent)
};

// The field at `path` (member names joined by '.') of the global `variable` in the ELF image
// at `elf`; an empty path is the whole global. nullopt with `error` set when the image has no
// debug information for it or the path names no member.
std::optional<FieldPlace> field_place(const std::string& elf, std::string_view variable,
                                      std::string_view path, std::string& error);

}  // namespace e2e
