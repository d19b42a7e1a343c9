#pragma once
// The whole microcontroller: the Cortex-M0+ core with its NVIC, SCB and SysTick, the bus with
// flash and SRAM, the clock controller, flash interface, system configuration, the GPIO ports
// and their pads, TIM1/TIM2/TIM3, USART1, ADC1, DMA1 and DMAMUX1, wired as on the chip:
//   - every peripheral's registers are gated by its RCC enable bit and its clocks follow the RCC;
//   - the core's clock follows HCLK and its flash wait states follow FLASH_ACR.LATENCY;
//   - peripheral signals reach pads only through the GPIO alternate functions, with the
//     PA11/PA12 remap deciding which port pin the PA11 and PA12 pads carry;
//   - TIM3's TRGO (and TIM2's) triggers the ADC; the ADC's DMA request reaches DMA1 channel 1
//     only through the DMAMUX channel that selects request 5;
//   - each interrupt line goes to its NVIC input.
// Bench models attach to the pads by name; tests and the command line read firmware globals by
// symbol, run to a time and read the trace, warnings, strict-mode reports and coverage.
//
// A system reset (AIRCR.SYSRESETREQ, or a debugger's reset) puts the core, NVIC, SCB, SysTick and
// every peripheral back in their reset state while time goes on; memory, the image, the pads
// and whatever the bench has attached to them stay (chip_reset.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bus.h"
#include "base/diagnostics.h"
#include "base/elf_image.h"
#include "base/scheduler.h"
#include "base/symbol_table.h"
#include "base/trace.h"
#include "core/cpu.h"
#include "soc/adc.h"
#include "soc/dma.h"
#include "soc/dma_memory_port.h"
#include "soc/dmamux.h"
#include "soc/flash_interface.h"
#include "soc/gpio.h"
#include "soc/pad.h"
#include "soc/rcc.h"
#include "soc/syscfg.h"
#include "soc/timer.h"
#include "soc/usart.h"

namespace sim {

class Chip {
public:
    Chip();
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Loads a firmware image into flash (and any SRAM segment), takes its symbols and resets the
    // core from its vector table. false with `error` set if the file cannot be used.
    bool load_elf(const std::string& path, std::string* error = nullptr);
    bool load(const ElfImage& image, std::string* error = nullptr);

    // Runs the core (and every event) up to `t`; see Cpu::run_until for the stop reasons. A
    // reset the firmware requests is carried out on the way (it never stops the run).
    StopReason run_until(Picos t);
    StopReason run_for(Picos duration) { return run_until(cpu_.now() + duration); }
    Picos now() const { return cpu_.now(); }

    // A system reset now, at an instruction boundary; `cause` is told to the reset listeners
    // ("SYSRESETREQ", "debugger"). The trace records it and starts its boot hash afresh.
    void system_reset(std::string_view cause);
    // Called after each system reset, with its cause: whoever observes a peripheral (a trace of
    // USART1's bytes) attaches again here, since the peripherals are new objects.
    void on_system_reset(std::function<void(std::string_view cause)> fn) {
        reset_listeners_.push_back(std::move(fn));
    }
    std::uint64_t system_resets() const { return system_resets_; }

    // Strict mode: any access to a register or bit no model implements stops the run.
    void set_strict(bool strict) { diag_.set_strict(strict); }

    // The package pads, "PA0".."PA15" and "PB0".."PB15".
    Pad& pad(std::string_view name);  // throws std::out_of_range for an unknown name
    Pad* find_pad(std::string_view name);
    const std::vector<std::unique_ptr<Pad>>& pads() const { return pads_; }

    // Firmware globals.
    std::optional<Symbol> symbol(std::string_view name) const { return symbols_.find(name); }
    const SymbolTable& symbols() const { return symbols_; }
    bool read_memory(std::uint32_t addr, void* out, std::size_t count);
    // The value of a global (or a field `offset` bytes into it) as the firmware sees it now.
    template <class T>
    std::optional<T> read_global(std::string_view name, std::uint32_t offset = 0) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto s = symbols_.find(name);
        T value{};
        if (!s || !read_memory(s->address + offset, &value, sizeof value)) return std::nullopt;
        return value;
    }

    // The registers each image touched, by peripheral and register name, with read and write
    // counts; one line per register. Counted from count_coverage(true) on.
    void count_coverage(bool on) { diag_.count_coverage(on); }
    std::string coverage_listing() const;
    // Every warning and unimplemented access so far, one line each, with its time.
    std::string diagnostics_listing() const;

    Scheduler& scheduler() { return scheduler_; }
    Diagnostics& diagnostics() { return diag_; }
    Trace& trace() { return trace_; }
    Bus& bus() { return bus_; }
    Cpu& cpu() { return cpu_; }
    Rcc& rcc() { return rcc_; }
    FlashInterface& flash_interface() { return flash_; }
    Syscfg& syscfg() { return syscfg_; }
    GpioPort& gpioa() { return gpioa_; }
    GpioPort& gpiob() { return gpiob_; }
    Timer& tim1() { return tim1_; }
    Timer& tim2() { return tim2_; }
    Timer& tim3() { return tim3_; }
    Usart& usart1() { return usart1_; }
    Adc& adc1() { return adc_; }
    Dma& dma1() { return dma_; }
    DmaMux& dmamux1() { return dmamux_; }

    // The port pin whose logic a pad carries now (after the remap), or nullptr.
    const GpioPin* carrier(const Pad& pad) const;

private:
    std::vector<PinFunction*> pin_functions();  // every peripheral signal a pin can route
    bool add_signals();
    void wire_peripherals();
    void rebuild_peripherals();
    void apply_remap();
    AnalogInput analog_input(int channel);

    // Declaration order is construction order: the shared layer, the core, the clocks, the
    // pads, the peripherals, then the routing that connects peripherals to pads.
    Scheduler scheduler_;
    Diagnostics diag_;
    Trace trace_;
    Bus bus_;
    Cpu cpu_;
    SymbolTable symbols_;
    Rcc rcc_;
    FlashInterface flash_;
    Syscfg syscfg_;
    std::vector<std::unique_ptr<Pad>> pads_;
    Timer tim1_;
    Timer tim2_;
    Timer tim3_;
    Usart usart1_;
    Adc adc_;
    BusMemoryPort<Bus> dma_port_;
    Dma dma_;
    DmaMux dmamux_;
    PinMux mux_;
    bool signals_added_ = add_signals();  // before the ports resolve their alternate functions
    GpioPort gpioa_;
    GpioPort gpiob_;

    std::vector<std::function<void(std::string_view)>> reset_listeners_;
    std::uint64_t system_resets_ = 0;
};

}  // namespace sim
