#pragma once
// The symbols of a firmware image: functions and objects with their addresses and sizes, so
// tests and users can name a global (`myMotor`) and a fault report can name the function.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Symbol {
    std::string name;
    std::uint32_t address = 0;  // for functions without the Thumb bit
    std::uint32_t size = 0;
    bool function = false;
};

class SymbolTable {
public:
    void add(Symbol symbol);
    std::optional<Symbol> find(std::string_view name) const;
    // The function or object containing `addr` (or the closest one below it without a size).
    const Symbol* containing(std::uint32_t addr) const;
    // "name+0x12", "name", or "" when nothing is known about `addr`.
    std::string describe(std::uint32_t addr) const;
    std::size_t size() const { return symbols_.size(); }
    const std::vector<Symbol>& all() const { return symbols_; }

private:
    std::vector<Symbol> symbols_;  // sorted by address
};

}  // namespace sim
