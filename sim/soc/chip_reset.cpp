// The system reset: what AIRCR.SYSRESETREQ and a debug probe's reset do to the chip.
//
// Reset state: the core (registers, Thread mode, MSP and PC from the vector table), the NVIC
// (enables, pending bits, priorities), SCB and SysTick, and every peripheral: RCC back on HSI16
// at 16 MHz, flash wait states 0 and an empty instruction cache, SYSCFG without the PA11/PA12
// remap, the timers, USART1, ADC1, DMA1 and DMAMUX1 as after power-up, GPIOA and GPIOB in their
// reset modes (analog, PA13/PA14 on the debug port). What a system reset leaves alone stays: SRAM
// (the start-up code initialises it again), flash, the debugger's breakpoints, and everything
// outside the chip: the pads' bench drivers and listeners, and time, which goes on.
//
// The peripherals other than GPIO are built anew where they were (Chip::rebuild_peripherals),
// so no model needs reset code of its own. The GPIO ports keep their connections to the pads,
// which bench models listen to as well; they get their reset state through their registers.

#include "core/nvic.h"
#include "soc/chip.h"

namespace sim {

namespace {

// GPIO register offsets and the reset values of the registers that configure a pin.
struct GpioResetValue {
    std::uint32_t offset;
    std::uint32_t port_a;
    std::uint32_t port_b;
};
// MODER first: every pin lets go of its pad before anything else about it changes, so the
// reset drives no pad (a bench's serial peer sees no start bit).
constexpr GpioResetValue kGpioReset[] = {
    {0x00, GpioPort::kPortA.moder_reset, GpioPort::kPortB.moder_reset},      // MODER
    {0x0C, GpioPort::kPortA.pupdr_reset, GpioPort::kPortB.pupdr_reset},      // PUPDR
    {0x04, 0, 0},                                                            // OTYPER
    {0x08, GpioPort::kPortA.ospeedr_reset, GpioPort::kPortB.ospeedr_reset},  // OSPEEDR
    {0x14, 0, 0},                                                            // ODR
    {0x20, 0, 0},                                                            // AFRL
    {0x24, 0, 0},                                                            // AFRH
};

constexpr int kNvicLines = 32;

}  // namespace

void Chip::system_reset(std::string_view cause) {
    // Events due by the core's time run first, as they would before its next instruction.
    scheduler_.run_until(cpu_.now());

    for (const GpioResetValue& r : kGpioReset) {
        gpioa_.write(r.offset, r.port_a, 4);
        gpiob_.write(r.offset, r.port_b, 4);
    }
    // The peripherals' interrupt lines fall with them.
    for (int line = 0; line < kNvicLines; ++line) cpu_.irq_controller().set_irq_level(line, false);
    rebuild_peripherals();
    apply_remap();
    cpu_.reset();  // also the NVIC's state, SCB and SysTick
    // The flash interface's instruction cache and prefetch buffer start empty, as at power-up
    // (the core keeps them; dropping the decoded code empties them).
    cpu_.invalidate_decoded();
    ++system_resets_;

    trace_.record(scheduler_.now(), "system reset", system_resets_);
    trace_.restart(scheduler_.now());
    for (auto& fn : reset_listeners_) fn(cause);
}

}  // namespace sim
