/*
 * Keeps symbols in a vector ordered by address, so containing() can start from a binary search,
 * while find() scans for an exact name and returns a copy.
 */
#include "base/symbol_table.h"

#include <algorithm>
#include <cstdio>

namespace sim {

void SymbolTable::add(Symbol symbol) {
    // Inserting after equal addresses keeps them in the order added, so the downward walk in
    // containing() meets the newest first.
    auto at = std::upper_bound(symbols_.begin(), symbols_.end(), symbol.address,
                               [](std::uint32_t a, const Symbol& s) { return a < s.address; });
    symbols_.insert(at, std::move(symbol));
}

std::optional<Symbol> SymbolTable::find(std::string_view name) const {
    for (const Symbol& s : symbols_) {
        if (s.name == name) return s;
    }
    return std::nullopt;
}

// The pointer refers into the vector, so a later add() may leave it dangling.
const Symbol* SymbolTable::containing(std::uint32_t addr) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), addr,
                               [](std::uint32_t a, const Symbol& s) { return a < s.address; });
    // Walk down: prefer a sized symbol that covers addr; accept an unsized label right below.
    const Symbol* unsized = nullptr;
    while (it != symbols_.begin()) {
        --it;
        if (it->size != 0) {
            // The subtraction cannot wrap, since entries from here down start at or below addr.
            // Address 0x100 with size 8 covers up to 0x107.
            if (addr - it->address < it->size) return &*it;
        } else if (unsized == nullptr) {
            unsized = &*it;
        }
        if (addr - it->address > 0x10000u) break;
    }
    return unsized;
}

std::string SymbolTable::describe(std::uint32_t addr) const {
    const Symbol* s = containing(addr);
    if (s == nullptr) return "";
    if (addr == s->address) return s->name;
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%x", static_cast<unsigned>(addr - s->address));
    return s->name + offset;
}

}  // namespace sim
