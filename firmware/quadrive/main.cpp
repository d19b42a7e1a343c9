// quadrive: DC-motor speed controller. Start-up stub: the common bring-up, then idle.
#include "common/common.h"
#include "common/program.h"
#include "platform/device.h"

void bring_up() {
    pin_remap_init();
    RCC->IOPENR |= RCC_IOPENR_GPIOBEN;
    RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
    RCC->APBENR2 |= RCC_APBENR2_USART1EN;
    RCC->APBENR1 |= RCC_APBENR1_TIM2EN;
    system_clock_init();
    GPIOB->MODER &= ~GPIO_MODER_MODE7_0;  // PB7: USART1_RX, AF0 from reset
    usart1_init(true);
}

extern "C" void TIM3_IRQHandler() {}

extern "C" void USART1_IRQHandler() {}

int main() {
    bring_up();
    for (;;) {
    }
}
