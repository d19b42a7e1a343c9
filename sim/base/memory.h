#pragma once
// The chip's memories: 64 KB of flash at 0x0800_0000 (also seen at 0 in the normal boot mode)
// and 8 KB of SRAM at 0x2000_0000. Plain little-endian byte arrays; the bus decodes addresses
// and the core reads and writes them directly on its fast paths.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

inline constexpr std::uint32_t kFlashBase = 0x0800'0000u;
inline constexpr std::uint32_t kFlashSize = 64u * 1024u;
inline constexpr std::uint32_t kBootAliasBase = 0x0000'0000u;  // main flash, seen at 0
inline constexpr std::uint32_t kSramBase = 0x2000'0000u;
inline constexpr std::uint32_t kSramSize = 8u * 1024u;
inline constexpr std::uint8_t kErasedFlashByte = 0xFF;

// Little-endian loads and stores of 1, 2 or 4 bytes (the host is little-endian too, so these
// compile to single moves).
inline std::uint32_t load_le(const std::uint8_t* p, unsigned size) {
    switch (size) {
        case 1: return p[0];
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        default: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}
inline void store_le(std::uint8_t* p, std::uint32_t value, unsigned size) {
    switch (size) {
        case 1: p[0] = static_cast<std::uint8_t>(value); break;
        case 2: {
            const auto v = static_cast<std::uint16_t>(value);
            std::memcpy(p, &v, 2);
            break;
        }
        default: std::memcpy(p, &value, 4); break;
    }
}

class Memory {
public:
    Memory(std::uint32_t size, std::uint8_t fill) : bytes_(size, fill), fill_(fill) {}

    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }

    // Bounds-checked copy in (the ELF loader, tests). Returns false if it does not fit.
    bool load(std::uint32_t offset, const void* src, std::uint32_t count) {
        if (offset > size() || count > size() - offset) return false;
        if (count == 0) return true;  // src may be null for an empty segment
        std::memcpy(bytes_.data() + offset, src, count);
        return true;
    }
    void clear() { std::fill(bytes_.begin(), bytes_.end(), fill_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint8_t fill_;
};

}  // namespace sim
