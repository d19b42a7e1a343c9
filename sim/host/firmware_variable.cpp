/*
 * Finds global variables of the firmware image by name in its DWARF debug information and reads
 * their values from the simulated memory as doubles. locate_firmware_variables() opens the image
 * and calls locate() for each name, which finds the global for the first part of a dotted name,
 * then walks the members, adding up offsets. What comes out is an address, a size and a kind of
 * number; read() needs nothing else, so the image is closed again before any reading.
 */
#include "host/firmware_variable.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <optional>

#include "base/bus.h"

namespace sim::host {

namespace {

// "a.b" gives "a" and "b". There is at least one part even for an empty name, so parts[0] exists
// in locate().
std::vector<std::string> split_path(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        parts.push_back(
            name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool type_of(Dwarf_Die* die, Dwarf_Die& type) {
    Dwarf_Attribute attr;
    // The integrating lookup also follows a definition's reference to its declaration, where the
    // type may be the only one given.
    return dwarf_attr_integrate(die, DW_AT_type, &attr) != nullptr &&
           dwarf_formref_die(&attr, &type) != nullptr;
}

// Looks through typedefs and qualifiers to the type that says what the bytes are.
bool strip(Dwarf_Die& type) {
    // The bound ends the walk if damaged debug information makes the types refer to each other in
    // a circle.
    for (int depth = 0; depth < 32; ++depth) {
        const int tag = dwarf_tag(&type);
        if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
            tag != DW_TAG_atomic_type) {
            return true;
        }
        Dwarf_Die next;
        // A qualifier with no type of its own stands for void, which has no value to read.
        if (!type_of(&type, next)) return false;
        type = next;
    }
    return false;
}

// The address of a global variable's definition (a DW_OP_addr location).
std::optional<std::uint32_t> static_address(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    // A mere declaration has no location and is passed over here. The single DW_OP_addr asked for
    // below also rules out variables in registers, on the stack or optimized away.
    if (dwarf_attr(die, DW_AT_location, &attr) == nullptr) return std::nullopt;
    Dwarf_Op* ops = nullptr;
    std::size_t count = 0;
    if (dwarf_getlocation(&attr, &ops, &count) != 0 || count != 1 || ops[0].atom != DW_OP_addr) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(ops[0].number);
}

// The defining DIE of the global `name` (at file scope or in a namespace) in any unit.
bool find_global(Dwarf* dwarf, const std::string& name, Dwarf_Die& out, std::uint32_t& address) {
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        // offset is where the unit's header starts; its first DIE follows header bytes later.
        if (dwarf_offdie(dwarf, offset + header, &cu) != nullptr) {
            // A stack of scopes still to search takes the place of recursion. Only the unit and
            // its namespaces go on it, so a static variable inside a function is not found.
            std::vector<Dwarf_Die> scopes{cu};
            while (!scopes.empty()) {
                Dwarf_Die scope = scopes.back();
                scopes.pop_back();
                Dwarf_Die child;
                if (dwarf_child(&scope, &child) != 0) continue;
                do {
                    const int tag = dwarf_tag(&child);
                    if (tag == DW_TAG_namespace) {
                        scopes.push_back(child);
                        // In a do-while, continue jumps to the condition, so the walk still moves
                        // on to the next sibling.
                        continue;
                    }
                    if (tag != DW_TAG_variable) continue;
                    const char* n = dwarf_diename(&child);  // through DW_AT_specification
                    if (n == nullptr || name != n) continue;
                    // A match without a fixed address does not end the search: an extern
                    // declaration in one unit must not hide the definition in another.
                    if (const auto a = static_address(&child)) {
                        out = child;
                        address = *a;
                        return true;
                    }
                } while (dwarf_siblingof(&child, &child) == 0);
            }
        }
        offset = next;
    }
    return false;
}

bool find_member(Dwarf_Die& record, const std::string& name, Dwarf_Die& member,
                 std::uint32_t& offset) {
    Dwarf_Die child;
    if (dwarf_child(&record, &child) != 0) return false;
    do {
        if (dwarf_tag(&child) != DW_TAG_member) continue;
        const char* n = dwarf_diename(&child);
        // Unnamed members are passed over without a look inside, so names within an anonymous
        // structure are not found.
        if (n == nullptr || name != n) continue;
        Dwarf_Attribute attr;
        Dwarf_Word at = 0;
        if (dwarf_attr(&child, DW_AT_data_member_location, &attr) == nullptr ||
            dwarf_formudata(&attr, &at) != 0) {
            return false;  // a bit field or a location expression: not a plain member
        }
        member = child;
        offset = static_cast<std::uint32_t>(at);
        return true;
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

bool locate(Dwarf* dwarf, const std::string& name, FirmwareVariable& out, std::string& error) {
    const std::vector<std::string> parts = split_path(name);
    Dwarf_Die die;
    std::uint32_t address = 0;
    if (!find_global(dwarf, parts[0], die, address)) {
        error = "no global variable '" + parts[0] + "' in the image's debug information";
        return false;
    }
    Dwarf_Die type;
    // type is stripped before the loop and again after each member, so the tag tests below see the
    // structure or number itself and not a typedef of it.
    if (!type_of(&die, type) || !strip(type)) {
        error = "'" + parts[0] + "' has no type in the debug information";
        return false;
    }
    std::string path = parts[0];
    for (std::size_t k = 1; k < parts.size(); ++k) {
        const int tag = dwarf_tag(&type);
        if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type && tag != DW_TAG_union_type) {
            error = "'" + path + "' is not a structure, so it has no member '" + parts[k] + "'";
            return false;
        }
        Dwarf_Die member;
        std::uint32_t offset = 0;
        if (!find_member(type, parts[k], member, offset)) {
            error = "'" + path + "' has no member '" + parts[k] + "'";
            return false;
        }
        // Offsets are relative to the enclosing record, so they add up: a global at 0x20000100
        // with members at 8 and then 4 gives 0x2000010C.
        address += offset;
        path += "." + parts[k];
        if (!type_of(&member, type) || !strip(type)) {
            error = "'" + path + "' has no type in the debug information";
            return false;
        }
    }
    Dwarf_Attribute attr;
    Dwarf_Word size = 0;
    if (dwarf_attr_integrate(&type, DW_AT_byte_size, &attr) == nullptr ||
        dwarf_formudata(&attr, &size) != 0) {
        error = "'" + name + "' has no size in the debug information";
        return false;
    }
    const int tag = dwarf_tag(&type);
    FirmwareVariable v;
    v.name = name;
    v.address = address;
    v.size = static_cast<unsigned>(size);
    if (tag == DW_TAG_pointer_type) {
        v.kind = FirmwareVariable::Kind::Unsigned;
    } else if (tag == DW_TAG_enumeration_type) {
        // Enumerations are taken as signed, so an enumerator of -1 reads as -1.
        v.kind = FirmwareVariable::Kind::Signed;
    } else if (tag == DW_TAG_base_type) {
        Dwarf_Word encoding = 0;
        if (dwarf_attr(&type, DW_AT_encoding, &attr) == nullptr ||
            dwarf_formudata(&attr, &encoding) != 0) {
            error = "'" + name + "' has no encoding in the debug information";
            return false;
        }
        switch (encoding) {
            case DW_ATE_float: v.kind = FirmwareVariable::Kind::Float; break;
            case DW_ATE_signed:
            case DW_ATE_signed_char: v.kind = FirmwareVariable::Kind::Signed; break;
            // Whatever is neither float nor signed lands here, bool and unsigned characters among
            // them.
            default: v.kind = FirmwareVariable::Kind::Unsigned; break;
        }
    } else {
        error = "'" + name + "' is not a number (give one of its members: name.member)";
        return false;
    }
    // read() relies on these limits: size 8 can only be a double, the size is never 0 when it
    // divides the address, and the sign shift stays between 0 and 24. 64-bit integers are refused
    // for that reason.
    const bool float_size = v.size == 4 || v.size == 8;
    if ((v.kind == FirmwareVariable::Kind::Float && !float_size) ||
        (v.kind != FirmwareVariable::Kind::Float && v.size != 1 && v.size != 2 && v.size != 4)) {
        error = "'" + name + "' is " + std::to_string(v.size) + " bytes, which is not recorded";
        return false;
    }
    out = v;
    return true;
}

}  // namespace

bool FirmwareVariable::read(const Bus& bus, double& out) const {
    std::uint32_t lo = 0;
    if (size == 8) {
        std::uint32_t hi = 0;
        if (!bus.peek_stable(address, 4, lo) || !bus.peek_stable(address + 4, 4, hi)) return false;
        // The word at the lower address holds the low half of the double, as the memory is
        // little-endian.
        out = std::bit_cast<double>((static_cast<std::uint64_t>(hi) << 32) | lo);
        return true;
    }
    // Unaligned members (packed records) are read byte by byte.
    if (address % size != 0) {
        for (unsigned k = 0; k < size; ++k) {
            std::uint32_t b = 0;
            if (!bus.peek_stable(address + k, 1, b)) return false;
            // The byte at the lowest address is the least significant: 0x34 followed by 0x12 gives
            // 0x1234.
            lo |= (b & 0xFFU) << (8 * k);
        }
    } else if (!bus.peek_stable(address, size, lo)) {
        return false;
    }
    switch (kind) {
        case Kind::Float: out = std::bit_cast<float>(lo); break;
        case Kind::Signed: {
            // Moves the value's sign bit up to bit 31 and back down, copying it on the way: the
            // single byte 0xFE shifts by 24 to 0xFE000000 and returns as -2.
            const unsigned shift = 32 - 8 * size;
            out = static_cast<std::int32_t>(lo << shift) >> shift;
            break;
        }
        case Kind::Unsigned: out = lo; break;
    }
    return true;
}

bool locate_firmware_variables(const std::string& path, const std::vector<std::string>& names,
                               std::vector<FirmwareVariable>& out, std::string& error) {
    // With nothing to look up the image is not opened, so it needs no debug information.
    if (names.empty()) return true;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = "cannot read " + path;
        return false;
    }
    Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (dwarf == nullptr) {
        ::close(fd);
        error = path + " has no debug information (build it with -g)";
        return false;
    }
    bool ok = true;
    for (const std::string& name : names) {
        FirmwareVariable v;
        if (!locate(dwarf, name, v, error)) {
            // The name as given goes in front, since the message may speak of only a part of it.
            // Variables found before the failing one stay in out.
            error = name + ": " + error;
            ok = false;
            break;
        }
        out.push_back(v);
    }
    // dwarf_begin() leaves the descriptor with its caller, so it is closed separately, after
    // dwarf_end() has finished with the file.
    dwarf_end(dwarf);
    ::close(fd);
    return ok;
}

}  // namespace sim::host
