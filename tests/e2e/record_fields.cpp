/*
 * Turns a global's name and a dotted member path into a byte offset and size by walking the DWARF
 * tree of an ELF image. The search goes through the compilation units in order until one yields a
 * place. In each, the variable's entry leads to its type, and each path component then moves from
 * that type to the member's own type while the offsets add up. The helpers overwrite the entry
 * passed to them only on success, so callers hand in copies where they still need the original.
 */
#include "record_fields.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

namespace e2e {

namespace {

// The first child of `die` (or, with `into_namespaces`, of the namespaces in it) with `tag`
// and `name`; replaces `die`.
bool find_child(Dwarf_Die* die, int tag, std::string_view name, bool into_namespaces) {
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0) return false;
    do {
        const char* n = dwarf_diename(&child);
        if (dwarf_tag(&child) == tag && n != nullptr && name == n) {
            *die = child;
            return true;
        }
        // Descends into namespaces only, so a function's local of the same name is not matched;
        // the copy keeps `child` as the cursor for the sibling walk.
        if (into_namespaces && dwarf_tag(&child) == DW_TAG_namespace) {
            Dwarf_Die inner = child;
            if (find_child(&inner, tag, name, true)) {
                *die = inner;
                return true;
            }
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

// The DIE of `die`'s type, through DW_AT_specification for a definition.
bool type_of(Dwarf_Die* die, Dwarf_Die* type) {
    Dwarf_Attribute attr;
    return dwarf_attr_integrate(die, DW_AT_type, &attr) != nullptr &&
           dwarf_formref_die(&attr, type) != nullptr;
}

// `type` without typedefs and const/volatile qualifiers.
bool peel(Dwarf_Die* type) {
    for (;;) {
        const int tag = dwarf_tag(type);
        if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type) {
            return true;
        }
        Dwarf_Die next;
        // A qualified void has no type attribute, so the peeling fails here.
        if (!type_of(type, &next)) return false;
        *type = next;
    }
}

std::optional<std::uint32_t> size_of(Dwarf_Die* type) {
    Dwarf_Word size = 0;
    if (dwarf_aggregate_size(type, &size) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(size);
}

}  // namespace

std::optional<FieldPlace> field_place(const std::string& elf, std::string_view variable,
                                      std::string_view path, std::string& error) {
    const int fd = open(elf.c_str(), O_RDONLY);
    if (fd < 0) {
        error = "cannot open " + elf;
        return std::nullopt;
    }
    Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (dwarf == nullptr) {
        close(fd);
        error = elf + " has no debug information";
        return std::nullopt;
    }
    std::optional<FieldPlace> place;
    // Set before the search and not cleared on success: the returned optional, not this text,
    // tells whether a place was found.
    error = elf + ": no global " + std::string(variable) + " in the debug information";
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (!place && dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die die;
        const bool found = dwarf_offdie(dwarf, offset + header, &die) != nullptr &&
                           find_child(&die, DW_TAG_variable, variable, true);
        // Advanced before the `continue` below, which would otherwise visit the same unit forever.
        offset = next;
        Dwarf_Die type;
        if (!found || !type_of(&die, &type) || !peel(&type)) continue;
        FieldPlace at;
        std::string_view rest = path;
        bool ok = true;
        while (ok && !rest.empty()) {
            const std::size_t dot = rest.find('.');
            const std::string_view member = rest.substr(0, dot);
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
            // Searched through a copy, since `type` must stay the enclosing record until the
            // member's type replaces it.
            Dwarf_Die field = type;
            ok = find_child(&field, DW_TAG_member, member, false);
            Dwarf_Attribute location;
            Dwarf_Word bytes = 0;
            ok = ok && dwarf_attr(&field, DW_AT_data_member_location, &location) != nullptr &&
                 dwarf_formudata(&location, &bytes) == 0 && type_of(&field, &type) && peel(&type);
            if (!ok) {
                error = elf + ": " + std::string(variable) + " has no field " + std::string(path);
            }
            // Member locations are relative to their own record: members at 8 and then 4 give 12.
            at.offset += static_cast<std::uint32_t>(bytes);
        }
        // A type without a known size leaves `place` empty, and the next unit is tried.
        const auto size = ok ? size_of(&type) : std::nullopt;
        if (ok && size) {
            at.size = *size;
            place = at;
        }
        if (!ok) break;
    }
    dwarf_end(dwarf);
    close(fd);
    return place;
}

}  // namespace e2e
