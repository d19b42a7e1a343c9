// The host device: register storage, the access log, hooks, and register names.
#include "platform/host_device.h"

#include <cstdio>
#include <new>
#include <ostream>
#include <stdexcept>

namespace platform {

namespace {

struct Located {
    const char* block;
    const RegisterInfo* info;
    std::uint32_t index;    // element of a register array
    std::uint32_t address;  // on the chip
};

// Finds `reg` within `block`; false when it is not one of the block's words or lies in a gap.
template <typename Block>
bool locate_in(const char* name, const Block& block, std::uint32_t base, const Register& reg,
               Located* found) {
    const auto* start = reinterpret_cast<const unsigned char*>(&block);
    const auto* at = reinterpret_cast<const unsigned char*>(&reg);
    if (at < start || at >= start + sizeof(Block)) {
        return false;
    }
    const auto offset = static_cast<std::uint32_t>(at - start);
    for (const RegisterInfo& info : BlockLayout<Block>::registers) {
        if (offset >= info.offset && offset < info.offset + 4U * info.count) {
            *found = {name, &info, (offset - info.offset) / 4U, base + offset};
            return true;
        }
    }
    *found = {name, nullptr, 0, base + offset};
    return true;
}

Located locate(const HostDevice& device, const Register& reg) {
    Located found{};
#define PLATFORM_LOCATE(name, Type, base)                      \
    if (locate_in(#name, device.name##_, base, reg, &found)) { \
        return found;                                          \
    }
    PLATFORM_PERIPHERALS(PLATFORM_LOCATE)
#undef PLATFORM_LOCATE
    throw std::invalid_argument("not a register of the host device");
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Access& access) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(access.value));
    return out << (access.kind == Access::Kind::write ? "write " : "read ") << access.reg << " "
               << value;
}

HostDevice::HostDevice() {
    reset();
}

void HostDevice::reset() {
    // A fresh block in place: every word 0, and every Register stays where hooks expect it.
#define PLATFORM_CLEAR(name, Type, base) ::new (static_cast<void*>(&name##_)) Type{};
    PLATFORM_PERIPHERALS(PLATFORM_CLEAR)
#undef PLATFORM_CLEAR

    // Reset values the programs rely on or could observe. Pins leave reset in analog mode
    // except PA13/PA14 (the debug port); HSI16 is on and ready; the flash keeps debugger access
    // and its unnamed bit 10; the transmitter is idle (TC, TXE); the timers count over their
    // full range; the core identifies itself as a Cortex-M0+ r0p1.
    GPIOA_.MODER.poke(0xEBFFFFFFU);
    GPIOA_.OSPEEDR.poke(0x0C000000U);
    GPIOA_.PUPDR.poke(0x24000000U);
    GPIOB_.MODER.poke(0xFFFFFFFFU);
    RCC_.CR.poke(0x00000500U);
    RCC_.PLLCFGR.poke(0x00001000U);
    FLASH_.ACR.poke(0x00040600U);
    USART1_.ISR.poke(0x000000C0U);
    TIM1_.ARR.poke(0x0000FFFFU);
    TIM2_.ARR.poke(0xFFFFFFFFU);
    TIM3_.ARR.poke(0x0000FFFFU);
    SCB_.CPUID.poke(0x410CC601U);
    SCB_.AIRCR.poke(0xFA050000U);
    SCB_.CCR.poke(0x00000208U);

    log_.clear();
    logging_ = true;
    read_hooks_.clear();
    write_hooks_.clear();
}

std::vector<Access> HostDevice::writes() const {
    std::vector<Access> result;
    for (const Access& access : log_) {
        if (access.kind == Access::Kind::write) {
            result.push_back(access);
        }
    }
    return result;
}

std::vector<std::uint32_t> HostDevice::writes_to(const Register& reg) const {
    const std::string name = name_of(reg);
    std::vector<std::uint32_t> result;
    for (const Access& access : log_) {
        if (access.kind == Access::Kind::write && access.reg == name) {
            result.push_back(access.value);
        }
    }
    return result;
}

void HostDevice::on_read(const Register& reg, ReadHook hook) {
    read_hooks_[&reg] = std::move(hook);
}

void HostDevice::on_write(const Register& reg, WriteHook hook) {
    write_hooks_[&reg] = std::move(hook);
}

std::string HostDevice::name_of(const Register& reg) const {
    const Located found = locate(*this, reg);
    std::string name = std::string(found.block) + "->";
    if (found.info == nullptr) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%03X",
                      static_cast<unsigned>(found.address & 0xFFFU));
        return name + "reserved" + offset;
    }
    name += found.info->name;
    if (found.info->count > 1) {
        name += "[" + std::to_string(found.index) + "]";
    }
    return name;
}

std::uint32_t HostDevice::address_of(const Register& reg) const {
    return locate(*this, reg).address;
}

std::uint32_t HostDevice::read(const Register& reg) {
    std::uint32_t value = reg.peek();
    if (auto hook = read_hooks_.find(&reg); hook != read_hooks_.end()) {
        value = hook->second(value);
    }
    if (logging_) {
        log_.push_back(Access::read(name_of(reg), value));
    }
    return value;
}

void HostDevice::write(Register& reg, std::uint32_t value) {
    std::uint32_t stored = value;
    if (auto hook = write_hooks_.find(&reg); hook != write_hooks_.end()) {
        stored = hook->second(reg.peek(), value);
    }
    reg.poke(stored);
    if (logging_) {
        log_.push_back(Access::write(name_of(reg), value));
    }
}

HostDevice& host_device() {
    static HostDevice device;
    return device;
}

std::uint32_t Register::read() const {
    return host_device().read(*this);
}

void Register::write(std::uint32_t value) {
    host_device().write(*this, value);
}

std::uint32_t register_address(const Register& reg) {
    return host_device().address_of(reg);
}

}  // namespace platform
