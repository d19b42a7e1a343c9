// ohmtrack: resistance meter. ADC1 converts the divider on PA1 (channel 1) on every TIM3
// trigger, every 11 ms; the end-of-conversion interrupt turns the sample into ohms, smooths
// it and prints "Resistor value: <n> ohm\r\n". main idles after the bring-up.
#include "common/common.h"
#include "common/program.h"
#include "ohmtrack/meter_state.h"
#include "ohmtrack/resistance.h"
#include "ohmtrack/resistance_report.h"
#include "platform/device.h"

std::uint32_t myResistorValue = 0;
std::uint32_t myResistorValue_filtered = 0;
std::uint16_t capacity = 200;

namespace {

void converter_init() {
    RCC->APBENR2 |= RCC_APBENR2_ADCEN;
    // The reset clock selection would run the converter at SYSCLK, 64 MHz, above its 35 MHz
    // rating. PCLK/2 = 32 MHz instead; CKMODE may only change while the ADC is disabled.
    ADC1->CFGR2 |= ADC_CFGR2_CKMODE_0;
    // The regulator needs up to 20 us before calibration: about 30 us at 64 MHz (longer if
    // the PLL has not locked yet and the core still runs at 16 MHz).
    ADC1->CR |= ADC_CR_ADVREGEN;
    delay(200);
    // The hardware clears ADCAL when done and applies the factor itself.
    ADC1->CR |= ADC_CR_ADCAL;
    while ((ADC1->CR & ADC_CR_ADCAL) != 0U) {}
    ADC1->CHSELR |= ADC_CHSELR_CHSEL1;
    // SMP2 = 160.5 cycles (5 us at 32 MHz) with SMPSEL1, so channel 1 samples long enough to
    // charge through the divider's ~5 kohm; SMP1 stays at 1.5 cycles for the other channels.
    ADC1->SMPR = ADC_SMPR_SMP2 | ADC_SMPR_SMPSEL1;
    // One conversion per rising edge of TRG3, TIM3's TRGO. Everything else of CFGR1 keeps its
    // reset value: 12 bits, right-aligned, single conversion, older data kept on overrun.
    ADC1->CFGR1 |= ADC_CFGR1_EXTEN_0;
    ADC1->CFGR1 |= ADC_CFGR1_EXTSEL_0 | ADC_CFGR1_EXTSEL_1;
    ADC1->IER |= ADC_IER_EOCIE;
    ADC1->CR |= ADC_CR_ADEN;
    while ((ADC1->ISR & ADC_ISR_ADRDY) == 0U) {}
    // With a hardware trigger selected this arms the converter.
    ADC1->CR |= ADC_CR_ADSTART;
    NVIC_EnableIRQ(ADC1_IRQn);
    NVIC_SetPriority(ADC1_IRQn, 0);
}

void trigger_timer_init() {
    RCC->APBENR1 |= RCC_APBENR1_TIM3EN;
    // 64 MHz / 64000 = 1 kHz, 11 counts per period: one update, and so one TRGO, every 11 ms.
    // The prescaler takes effect at the first update, 11 timer clocks after CEN.
    TIM3->PSC = 63999;
    TIM3->ARR = 10;
    TIM3->CR2 |= TIM_CR2_MMS_1;  // MMS = 010: update event as TRGO
    TIM3->CR1 |= TIM_CR1_CEN;
}

}  // namespace

void bring_up() {
    pin_remap_init();
    RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
    RCC->APBENR2 |= RCC_APBENR2_USART1EN;
    system_clock_init();
    GPIOA->MODER &= ~GPIO_MODER_MODE9_0;  // PA9: USART1_TX, AF1
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL9_0;
    GPIOA->MODER &= ~GPIO_MODER_MODE10_0;  // PA10: USART1_RX, AF1
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL10_0;
    usart1_init(false);
    converter_init();
    trigger_timer_init();
}

// Runs at priority 0 and stays for the whole line (24 to 31 ms), longer than the 11 ms
// between triggers, so it runs back to back on the first conversion that ended after the
// previous run read the data register.
extern "C" void ADC1_IRQHandler() {
    // Reading DR clears EOC, which acknowledges the interrupt.
    const auto myData = static_cast<std::uint16_t>(ADC1->DR);
    // A conversion that ended while the previous one was unread set OVR; with OVRMOD = 0 the
    // converter then discards every result for as long as OVR stays set, which would freeze
    // the reading after the first line. Clearing it here lets the next conversion in.
    ADC1->ISR = ADC_ISR_OVR;

    myResistorValue = resistance_from_sample(myData);
    myResistorValue_filtered =
        smooth_resistance(myResistorValue_filtered, myResistorValue, capacity);

    char myTxData[resistance_report_size];
    const std::uint8_t size = format_resistance_report(myTxData, myResistorValue_filtered);
    usart1_send(myTxData, size);
}

int main() {
    bring_up();
    for (;;) {}
}
