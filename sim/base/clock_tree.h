#pragma once
// The clocks as the reset and clock controller (RCC) distributes them. Models never assume a
// fixed rate: they ask here and listen for changes (the core clock goes from 16 to 64 MHz when
// the firmware switches to the PLL).
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim {

enum class ClockId {
    Sysclk,
    Hclk,          // core, AHB, SysTick
    Pclk,          // APB
    TimPclk,       // timer kernel clock: PCLK, or 2 x PCLK when the APB prescaler is not 1
    Usart1Kernel,  // selected by RCC_CCIPR.USART1SEL
    AdcKernel,     // asynchronous ADC clock selected by RCC_CCIPR.ADCSEL (before the ADC's own
                   // CKMODE/PRESC choices, which the ADC model applies)
};

// Enable bits of the clocks of the peripherals the programs use.
enum class ClockGate { GpioA, GpioB, Dma1, Syscfg, Tim1, Tim2, Tim3, Usart1, Adc };

class ClockTree {
public:
    virtual ~ClockTree() = default;

    virtual std::uint64_t hz(ClockId id) const = 0;
    virtual bool enabled(ClockGate gate) const = 0;

    // `fn` runs after any change of a frequency or an enable bit, at the scheduler's now().
    // Const so that models holding a read-only view of the clocks can still listen.
    void on_change(std::function<void()> fn) const { listeners_.push_back(std::move(fn)); }

protected:
    void notify_change() {
        for (auto& fn : listeners_) fn();
    }

private:
    mutable std::vector<std::function<void()>> listeners_;
};

}  // namespace sim
