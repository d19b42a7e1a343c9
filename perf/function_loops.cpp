/*
 * Finds the address ranges of a named function through libdw, and the loops in such ranges by
 * decoding their Thumb code. function_ranges walks the debug information and returns ranges sorted
 * by start; loops_in follows control flow from each start into a map of instructions and
 * successors, then groups instructions that can reach one another. The two share no state, so a
 * caller passes the ranges from one to the other. Finding no ranges sets an error, while finding
 * no loops just gives an empty list.
 */
#include "function_loops.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/memory.h"
#include "core/decoder.h"

namespace perf {

namespace {

// Every DIE below `die` (itself included).
void each_die(Dwarf_Die* die, const std::function<void(Dwarf_Die*)>& fn) {
    fn(die);
    Dwarf_Die child;
    // A nonzero result means no child or an error, and either ends this branch. The recursion is
    // needed because inlined instances nest inside their callers' DIEs.
    if (dwarf_child(die, &child) != 0) return;
    do {
        each_die(&child, fn);
    } while (dwarf_siblingof(&child, &child) == 0);
}

void add_ranges(Dwarf_Die* die, std::vector<CodeRange>& out) {
    Dwarf_Addr base = 0, begin = 0, end = 0;
    // Each call yields one range and the offset to resume from; base must keep its value between
    // calls. A result of 0 (no more ranges, or a DIE without code) or below 0 (an error) ends the
    // walk.
    for (ptrdiff_t offset = 0; (offset = dwarf_ranges(die, offset, &base, &begin, &end)) > 0;) {
        if (end > begin) {
            out.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)});
        }
    }
}

// Where an instruction can go next: fall-through and branch target (calls and returns are
// not followed; they leave the function's control flow and come back).
struct Instruction {
    std::uint32_t size = 2;
    std::vector<std::uint32_t> next;
};

// addr must lie in flash, since the first halfword is read without a check here; loops_in ensures
// it with in_ranges.
Instruction successors(const std::uint8_t* flash, std::uint32_t flash_base,
                       std::uint32_t flash_size, std::uint32_t addr) {
    using sim::core::OpKind;
    Instruction ins;
    const std::uint32_t offset = addr - flash_base;
    const auto hw1 = static_cast<std::uint16_t>(sim::load_le(flash + offset, 2));
    const bool has_hw2 = offset + 2 < flash_size;
    const auto hw2 = has_hw2 ? static_cast<std::uint16_t>(sim::load_le(flash + offset + 2, 2)) : 0;
    sim::core::DecodeContext ctx;
    ctx.addr = addr;
    ctx.region_base = flash_base;
    ctx.region_size = flash_size;
    const sim::core::Op op = sim::core::decode(hw1, hw2, has_hw2, ctx);
    ins.size = sim::core::is_32bit(hw1) ? 4 : 2;
    const std::uint32_t fall = addr + ins.size;
    // op.imm is taken as signed halfwords from the instruction's own address: -2 at 0x08000104
    // gives 0x08000100.
    const auto relative = addr + static_cast<std::uint32_t>(static_cast<std::int32_t>(op.imm) * 2);
    switch (sim::core::is_conditional_branch(op.kind) ? OpKind::Beq : op.kind) {
        case OpKind::B: ins.next = {relative}; break;
        case OpKind::BAbs: ins.next = {op.imm}; break;
        case OpKind::Beq:  // every conditional branch (see the switch's operand)
            ins.next = {fall, relative};
            break;
        case OpKind::BcondAbs: ins.next = {fall, op.imm}; break;
        case OpKind::Bx:
        case OpKind::MovPc:
        case OpKind::AddPcR: break;  // returns, jumps
        case OpKind::Pop:
            // Bit 15 of the register list is PC: such a pop returns, so it gets no successor.
            if (op.imm & 0x8000u) break;
            ins.next = {fall};
            break;
        default: ins.next = {fall}; break;  // BL returns to the next instruction
    }
    return ins;
}

}  // namespace

std::vector<CodeRange> function_ranges(const std::string& elf, std::string_view function,
                                       std::string& error) {
    std::vector<CodeRange> out;
    const int fd = open(elf.c_str(), O_RDONLY);
    if (fd < 0) {
        error = "cannot open " + elf;
        return out;
    }
    Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (dwarf == nullptr) {
        close(fd);
        error = elf + " has no debug information";
        return out;
    }
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dwarf, offset + header, &cu) != nullptr) {
            each_die(&cu, [&](Dwarf_Die* die) {
                const int tag = dwarf_tag(die);
                if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) return;
                // The name through DW_AT_abstract_origin or DW_AT_specification, as for inlined
                // code.
                const char* name = dwarf_diename(die);
                // Every match appends, so functions of the same name in different scopes or units
                // all contribute ranges.
                if (name != nullptr && function == name) add_ranges(die, out);
            });
        }
        offset = next;
    }
    dwarf_end(dwarf);
    close(fd);
    std::sort(out.begin(), out.end(),
              [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
    if (out.empty()) error = elf + ": no code of " + std::string(function);
    return out;
}

std::vector<Loop> loops_in(const std::vector<CodeRange>& ranges, const std::uint8_t* flash,
                           std::uint32_t flash_base, std::uint32_t flash_size) {
    // The instructions of the ranges and their successors, as far as control flows from the
    // start of each range: literal pools between the code are never reached, so never decoded.
    auto in_ranges = [&](std::uint32_t a) {
        for (const CodeRange& r : ranges) {
            // The subtraction is unsigned: an address below flash_base wraps to a huge value and
            // fails the same test as one past the end.
            if (a >= r.begin && a < r.end && a - flash_base < flash_size) return true;
        }
        return false;
    };
    std::map<std::uint32_t, Instruction> code;
    std::vector<std::uint32_t> pending;
    for (const CodeRange& r : ranges) pending.push_back(r.begin);
    while (!pending.empty()) {
        const std::uint32_t a = pending.back();
        pending.pop_back();
        // An address can be queued more than once, by a branch and by a fall-through. Skipping
        // known ones decodes each once and lets the walk end when the code loops.
        if (!in_ranges(a) || code.count(a) != 0) continue;
        Instruction ins = successors(flash, flash_base, flash_size, a);
        for (std::uint32_t n : ins.next) pending.push_back(n);
        code.emplace(a, std::move(ins));
    }
    auto inside = [&](std::uint32_t a) { return code.count(a) != 0; };
    auto reach = [&](std::uint32_t from, bool backwards) {
        std::map<std::uint32_t, std::vector<std::uint32_t>> preds;
        if (backwards) {
            for (const auto& [a, ins] : code) {
                for (std::uint32_t n : ins.next) preds[n].push_back(a);
            }
        }
        // The start counts as reached even when no path returns to it, so the loop test below has
        // to look at a's successors instead.
        std::set<std::uint32_t> seen{from};
        std::vector<std::uint32_t> todo{from};
        while (!todo.empty()) {
            const std::uint32_t a = todo.back();
            todo.pop_back();
            const std::vector<std::uint32_t>& step = backwards ? preds[a] : code[a].next;
            for (std::uint32_t n : step) {
                if (inside(n) && seen.insert(n).second) todo.push_back(n);
            }
        }
        return seen;
    };

    std::vector<Loop> loops;
    std::set<std::uint32_t> placed;
    for (const auto& [a, ins] : code) {
        // Members of a loop already found are skipped, so it is reported once. Nested loops can
        // reach one another and come out as a single Loop.
        if (placed.count(a) != 0) continue;
        // a lies on a loop if one of its successors leads back to it.
        const std::set<std::uint32_t> forward = reach(a, false);
        const std::set<std::uint32_t> backward = reach(a, true);
        bool cyclic = false;
        for (std::uint32_t n : ins.next) cyclic = cyclic || (inside(n) && backward.count(n) != 0);
        if (!cyclic) continue;
        Loop loop;
        // What a reaches and what reaches a together form the loop. forward is an ordered set, so
        // the list is ascending, as binary_search below requires.
        for (std::uint32_t x : forward) {
            if (backward.count(x) != 0) loop.instructions.push_back(x);
        }
        std::set<std::uint32_t> exits;
        for (std::uint32_t x : loop.instructions) {
            placed.insert(x);
            // With code at 0x100, 0x102 and a conditional branch at 0x104 back to 0x100, the loop
            // holds those three and its exit is 0x106. An exit may lie outside the ranges.
            for (std::uint32_t n : code[x].next) {
                if (!std::binary_search(loop.instructions.begin(), loop.instructions.end(), n)) {
                    exits.insert(n);
                }
            }
        }
        loop.exits.assign(exits.begin(), exits.end());
        loops.push_back(std::move(loop));
    }
    return loops;
}

}  // namespace perf
