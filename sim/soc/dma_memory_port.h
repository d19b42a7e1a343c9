#pragma once
// What a bus master other than the core (the DMA controller) sees of the system: reads and
// writes with the bus's own address decoding, so a transfer from ADC1->DR reaches the ADC model
// and has the side effects of any read (it clears EOC), and a write to SRAM lands in SRAM.
// false means a bus error (an unmapped or misaligned address); the DMA turns it into TEIF.
#include <cstdint>

namespace sim {

class MemoryPort {
public:
    virtual ~MemoryPort() = default;
    virtual bool read(std::uint32_t addr, unsigned size, std::uint32_t& value) = 0;
    virtual bool write(std::uint32_t addr, std::uint32_t value, unsigned size) = 0;
};

// Adapts anything with the bus's master interface (read(addr, size, value&), write(addr,
// value, size)) to a MemoryPort, so the chip can hand its Bus to the DMA without the DMA
// depending on the bus's header.
template <class Bus>
class BusMemoryPort final : public MemoryPort {
public:
    explicit BusMemoryPort(Bus& bus) : bus_(bus) {}
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value) override {
        return bus_.read(addr, size, value);
    }
    bool write(std::uint32_t addr, std::uint32_t value, unsigned size) override {
        return bus_.write(addr, value, size);
    }

private:
    Bus& bus_;
};

}  // namespace sim
