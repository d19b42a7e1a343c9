// ohmtrack: resistance meter. Start-up stub: the common bring-up, then idle.
#include "common/common.h"
#include "common/program.h"
#include "platform/device.h"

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
}

extern "C" void ADC1_IRQHandler() {}

int main() {
    bring_up();
    for (;;) {
    }
}
