// wavelab: PWM generator with a frequency and pulse-width meter. Start-up stub: the common
// bring-up, then idle.
#include "common/common.h"
#include "common/program.h"
#include "platform/device.h"

void bring_up() {
    RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
    RCC->IOPENR |= RCC_IOPENR_GPIOBEN;
    pin_remap_init();
    system_clock_init();
    GPIOA->MODER &= ~GPIO_MODER_MODE9_0;  // PA9: USART1_TX, AF1
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL9_0;
    GPIOA->MODER &= ~GPIO_MODER_MODE10_0;  // PA10: USART1_RX, AF1
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL10_0;
    RCC->APBENR2 |= RCC_APBENR2_USART1EN;
    usart1_init(true);
}

extern "C" void TIM2_IRQHandler() {}

extern "C" void TIM3_IRQHandler() {}

extern "C" void USART1_IRQHandler() {}

int main() {
    bring_up();
    for (;;) {
    }
}
