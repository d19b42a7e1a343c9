#pragma once
// Stand-ins for the chip around the ADC and DMA models: a clock tree whose rates and enables a
// test sets, an interrupt controller that records line levels, and a bus with SRAM and mapped
// devices for the DMA to move data through.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock_tree.h"
#include "base/device.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "soc/dma_memory_port.h"

namespace sim_test {

// Runs `s` in steps of `step` until `done()` holds, for at most `limit` of simulated time. A
// wait that does not end fails the test naming what it waited for, and returns false.
template <class Done>
bool wait_for(sim::Scheduler& s, Done done, sim::Picos step, sim::Picos limit,
              std::string_view what) {
    const sim::Picos deadline = s.now() + limit;
    while (!done()) {
        if (s.now() >= deadline) {
            ADD_FAILURE() << "no " << what << " within " << limit / sim::kPicosPerMicro
                          << " us of simulated time";
            return false;
        }
        s.run_until(s.now() + step);
    }
    return true;
}

// After the PLL switch: SYSCLK = HCLK = PCLK = 64 MHz, the ADC kernel clock on SYSCLK, every
// peripheral clock enabled.
class TestClocks : public sim::ClockTree {
public:
    TestClocks() {
        hz_.fill(64'000'000);
        enabled_.fill(true);
    }
    std::uint64_t hz(sim::ClockId id) const override { return hz_[static_cast<std::size_t>(id)]; }
    bool enabled(sim::ClockGate gate) const override {
        return enabled_[static_cast<std::size_t>(gate)];
    }

    void set_hz(sim::ClockId id, std::uint64_t hz) {
        hz_[static_cast<std::size_t>(id)] = hz;
        notify_change();
    }
    void set_enabled(sim::ClockGate gate, bool on) {
        enabled_[static_cast<std::size_t>(gate)] = on;
        notify_change();
    }

private:
    std::array<std::uint64_t, 6> hz_{};
    std::array<bool, 9> enabled_{};
};

// Records every level change of every line, with its time.
class TestNvic : public sim::IrqController {
public:
    struct Change {
        sim::Picos time;
        int irq;
        bool level;
        bool operator==(const Change&) const = default;
    };
    explicit TestNvic(const sim::Scheduler& s) : scheduler_(s) {}
    void set_irq_level(int irq, bool asserted) override {
        changes.push_back({scheduler_.now(), irq, asserted});
    }
    std::vector<Change> changes;

private:
    const sim::Scheduler& scheduler_;
};

// 8 KB of SRAM at 0x20000000 plus devices mapped by the test; anything else is a bus error.
class TestBus : public sim::MemoryPort {
public:
    static constexpr std::uint32_t kSram = 0x20000000;
    static constexpr std::uint32_t kSramSize = 8 * 1024;

    void map(std::uint32_t base, std::uint32_t size, sim::Device& device) {
        devices_.push_back({base, size, &device});
    }

    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value) override {
        if (addr % size != 0) return false;
        if (in_sram(addr, size)) {
            value = 0;
            std::memcpy(&value, &sram[addr - kSram], size);
            return true;
        }
        for (auto& d : devices_) {
            if (addr >= d.base && addr - d.base < d.size) {
                value = d.device->read(addr - d.base, size);
                return true;
            }
        }
        return false;
    }

    bool write(std::uint32_t addr, std::uint32_t value, unsigned size) override {
        if (addr % size != 0) return false;
        if (in_sram(addr, size)) {
            std::memcpy(&sram[addr - kSram], &value, size);
            return true;
        }
        for (auto& d : devices_) {
            if (addr >= d.base && addr - d.base < d.size) {
                d.device->write(addr - d.base, value, size);
                return true;
            }
        }
        return false;
    }

    std::uint32_t word(std::uint32_t addr) {
        std::uint32_t v = 0;
        read(addr, 4, v);
        return v;
    }

    std::array<std::uint8_t, kSramSize> sram{};

private:
    static bool in_sram(std::uint32_t addr, unsigned size) {
        return addr >= kSram && addr - kSram + size <= kSramSize;
    }
    struct Mapping {
        std::uint32_t base;
        std::uint32_t size;
        sim::Device* device;
    };
    std::vector<Mapping> devices_;
};

}  // namespace sim_test
