// sampletap: ADC/DMA sampling demonstration. Start-up stub: the common bring-up, then idle.
#include "common/common.h"
#include "common/program.h"
#include "platform/device.h"

void bring_up() {
    RCC->IOPENR |= RCC_IOPENR_GPIOBEN;
    RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
    RCC->APBENR2 |= RCC_APBENR2_USART1EN;
    system_clock_init();
    GPIOB->MODER &= ~GPIO_MODER_MODE6_0;  // PB6: USART1_TX, AF0 from reset
    GPIOB->MODER &= ~GPIO_MODER_MODE7_0;  // PB7: USART1_RX, AF0 from reset
    usart1_init(false);
    delay(20);
}

int main() {
    bring_up();
    for (;;) {
    }
}
