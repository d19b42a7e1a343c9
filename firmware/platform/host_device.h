#pragma once
// The host stand-in for the chip's registers: every register block the firmware names is an
// instance here, in ordinary memory, so firmware logic builds and runs in host tests.
//
// Every access through a Register is logged in order (which register, read or write, the
// value), and a test can install hooks: a read hook decides what a read returns (for example
// USART1->ISR with TC set, so a transmit wait ends), a write hook decides what a write stores
// (for example a write-1-to-clear flag register).
//
//     auto& device = platform::host_device();
//     device.reset();
//     device.on_read(USART1->ISR, [](std::uint32_t v) { return v | USART_ISR_TC; });
//     usart1_send("ok", 2);
//     EXPECT_EQ(device.writes_to(USART1->TDR), (std::vector<std::uint32_t>{'o', 'k'}));
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/blocks.h"

namespace platform {

struct Access {
    enum class Kind { read, write };
    Kind kind;
    std::string reg;  // "USART1->ISR", "GPIOA->AFR[1]", "NVIC->IPR[6]"
    std::uint32_t value;

    static Access read(std::string reg, std::uint32_t value) {
        return {Kind::read, std::move(reg), value};
    }
    static Access write(std::string reg, std::uint32_t value) {
        return {Kind::write, std::move(reg), value};
    }
    bool operator==(const Access&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Access& access);

class HostDevice {
public:
#define PLATFORM_HOST_BLOCK(name, Type, base) Type name##_;
    PLATFORM_PERIPHERALS(PLATFORM_HOST_BLOCK)
#undef PLATFORM_HOST_BLOCK

    // Returns what a read of the register yields, given the value stored.
    using ReadHook = std::function<std::uint32_t(std::uint32_t stored)>;
    // Returns what a write stores, given the value stored before and the value written.
    using WriteHook = std::function<std::uint32_t(std::uint32_t stored, std::uint32_t written)>;

    HostDevice();
    HostDevice(const HostDevice&) = delete;
    HostDevice& operator=(const HostDevice&) = delete;

    // Every register to its reset value (the few the programs rely on, all others 0); the log
    // and the hooks cleared; logging on.
    void reset();

    const std::vector<Access>& log() const {
        return log_;
    }
    // The writes of the log, in order.
    std::vector<Access> writes() const;
    // The values written to one register, in order.
    std::vector<std::uint32_t> writes_to(const Register& reg) const;
    void clear_log() {
        log_.clear();
    }
    // Logging off keeps long runs (fuzzing) from growing the log without bound.
    void set_logging(bool on) {
        logging_ = on;
    }

    void on_read(const Register& reg, ReadHook hook);
    void on_write(const Register& reg, WriteHook hook);

    // "BLOCK->REG" or "BLOCK->REG[i]"; throws std::invalid_argument for a Register that is not
    // part of this device.
    std::string name_of(const Register& reg) const;
    // The register's address on the chip.
    std::uint32_t address_of(const Register& reg) const;

    // The accesses a Register makes.
    std::uint32_t read(const Register& reg);
    void write(Register& reg, std::uint32_t value);

private:
    std::vector<Access> log_;
    bool logging_ = true;
    std::unordered_map<const Register*, ReadHook> read_hooks_;
    std::unordered_map<const Register*, WriteHook> write_hooks_;
};

// The one host device that the block names (RCC, TIM1, ...) resolve to.
HostDevice& host_device();

}  // namespace platform

// The block names themselves, for whoever includes this header first.
#include "platform/peripherals.h"
