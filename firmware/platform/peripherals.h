#pragma once
// The register blocks by name: `RCC->APBENR1`, `TIM1->CCR3`, `GPIOA->AFR[1]`.
//
// Each name is a constant object whose -> yields the block. On the target that is the block
// at its base address; in a host build it is the block's instance in the host device, so the
// same source reads and writes ordinary memory there (host_device.h).
#include <cstdint>

#include "platform/blocks.h"

#if defined(FIRMWARE_HOST)
#include "platform/host_device.h"

namespace platform {
template <typename Block, Block HostDevice::*member>
struct Peripheral {
    Block* operator->() const { return &(host_device().*member); }
    operator Block*() const { return operator->(); }
};
}  // namespace platform

// The register lists keep their own layout, one entry a line and aligned.
// clang-format off
#define PLATFORM_DECLARE_PERIPHERAL(name, Type, base) \
    inline constexpr ::platform::Peripheral<Type, &::platform::HostDevice::name##_> name{};
#else
namespace platform {
template <typename Block, std::uint32_t base>
struct Peripheral {
    Block* operator->() const { return reinterpret_cast<Block*>(base); }
    operator Block*() const { return operator->(); }
};
}  // namespace platform

#define PLATFORM_DECLARE_PERIPHERAL(name, Type, base) \
    inline constexpr ::platform::Peripheral<Type, base> name{};
// clang-format on
#endif

PLATFORM_PERIPHERALS(PLATFORM_DECLARE_PERIPHERAL)

namespace platform {
// The bus address of a register, as a DMA channel needs it (`DMA1_Channel1->CPAR`). In a host
// build it is the register's address on the chip, so tests can check what was programmed.
#if defined(FIRMWARE_HOST)
std::uint32_t register_address(const Register& reg);
#else
inline std::uint32_t register_address(const Register& reg) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&reg));
}
#endif

// The bus address of a variable (a DMA destination). In a host build it is the low 32 bits of
// the host address: a stand-in that only has to be written and compared.
inline std::uint32_t memory_address(const volatile void* object) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object));
}
}  // namespace platform
