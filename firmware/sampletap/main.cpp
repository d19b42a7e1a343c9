// sampletap: ADC/DMA sampling demonstration, without interrupts. After a start prompt it polls
// the serial receiver; while the last character received is 'a', every pass converts PA1 once,
// makes the reading minus 1300 the compare value of the PWM on PA8 (TIM1 channel 1), prints it
// as "Value: <n>\r\n" and pulses the indicator on PB8.
#include "common/common.h"
#include "common/program.h"
#include "platform/device.h"
#include "sampletap/adc_sample.h"
#include "sampletap/sample_report.h"

volatile std::uint16_t myAdcData = 0;

namespace {

// Sends characters one by one without reading the status register: each pause, about
// 2.8 ms, is longer than the 1.042 ms a character takes on the line.
void send_paced(const char* text, int count) {
    for (int i = 0; i < count; i++) {
        USART1->TDR = static_cast<unsigned char>(text[i]);
        delay(20000);
    }
}

void pins_and_pwm_init() {
    GPIOB->MODER &= ~GPIO_MODER_MODE6_0;  // PB6: USART1_TX, AF0 from reset
    GPIOB->MODER &= ~GPIO_MODER_MODE7_0;  // PB7: USART1_RX, AF0 from reset
    GPIOB->MODER |= GPIO_MODER_MODE8_0;   // PB8: 11 -> 01, general-purpose output
    GPIOB->MODER &= ~GPIO_MODER_MODE8_1;
    GPIOB->OTYPER &= ~GPIO_OTYPER_OT8;  // push-pull
    GPIOB->PUPDR &= ~GPIO_PUPDR_PUPD8;  // no pull

    RCC->APBENR2 |= RCC_APBENR2_TIM1EN;
    // The counter starts first; PSC stays 0, so a period is 11721 clocks of 64 MHz, 5460 Hz.
    // PWM mode 1 with CCR1 buffered: high while the counter is below CCR1, which starts at 0.
    TIM1->CR1 |= TIM_CR1_CEN;
    TIM1->BDTR |= TIM_BDTR_MOE;
    TIM1->CCMR1 |= TIM_CCMR1_OC1M_2 | TIM_CCMR1_OC1M_1 | TIM_CCMR1_OC1PE;
    TIM1->CCER = TIM_CCER_CC1E;
    TIM1->ARR = 11720;

    // PA8: TIM1_CH1 (AF2), push-pull, very high speed. AFR[1] is written whole: the other
    // pins of the register keep AF0.
    GPIOA->AFR[1] = 2U << GPIO_AFRH_AFSEL8_Pos;
    GPIOA->MODER &= ~GPIO_MODER_MODE8_0;
    GPIOA->OTYPER &= ~GPIO_OTYPER_OT8;
    GPIOA->OSPEEDR |= GPIO_OSPEEDR_OSPEED8;
}

void converter_init() {
    RCC->APBENR2 |= RCC_APBENR2_ADCEN;
    // The reset clock selection would run the converter at SYSCLK, 64 MHz, above its 35 MHz
    // rating. PCLK/2 = 32 MHz instead; CKMODE may only change while the ADC is disabled.
    ADC1->CFGR2 |= ADC_CFGR2_CKMODE_0;
    // The regulator needs up to 20 us before the converter is enabled: about 30 us here.
    ADC1->CR |= ADC_CR_ADVREGEN;
    delay(200);
    // Channel 1 alone, 19.5 cycles of sampling (SMP1; the SMPSEL bits stay 0). No calibration
    // is run.
    ADC1->CHSELR |= ADC_CHSELR_CHSEL1;
    ADC1->SMPR |= ADC_SMPR_SMP1_2;
    ADC1->CR |= ADC_CR_ADEN;
    while ((ADC1->ISR & ADC_ISR_ADRDY) == 0U) {}
    delay(10);
}

void dma_init() {
    RCC->AHBENR |= RCC_AHBENR_DMA1EN;
    // A DMA request after every conversion, for a circular channel. Software start and single
    // conversion stay from reset: the loop starts each conversion itself.
    ADC1->CFGR1 |= ADC_CFGR1_DMAEN | ADC_CFGR1_DMACFG;
    DMA1_Channel1->CPAR = platform::register_address(ADC1->DR);
    DMA1_Channel1->CMAR = platform::memory_address(&myAdcData);
    DMA1_Channel1->CNDTR = 1;
    // Circular, 16 bits on both sides, peripheral to memory; with one item the memory address
    // never moves on.
    DMA1_Channel1->CCR |= DMA_CCR_CIRC | DMA_CCR_MINC | DMA_CCR_PSIZE_0 | DMA_CCR_MSIZE_0;
    DMA1_Channel1->CCR |= DMA_CCR_EN;
    DMAMUX1_Channel0->CCR |= DMAMUX_REQ_ADC1;
}

// Converts channel 1 once and returns when the DMA has stored the result. Nothing else starts
// a conversion, so until the next call the data register, and the DMA's copy, stay as they
// are: what the pass reports, writes to CCR1 and leaves in myAdcData come from this one.
void convert_once() {
    ADC1->CR |= ADC_CR_ADSTART;
    while ((DMA1->ISR & DMA_ISR_TCIF1) == 0U) {}
    DMA1->IFCR = DMA_IFCR_CTCIF1;
}

}  // namespace

void bring_up() {
    RCC->IOPENR |= RCC_IOPENR_GPIOBEN;
    RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
    RCC->APBENR2 |= RCC_APBENR2_USART1EN;
    system_clock_init();
    pins_and_pwm_init();
    // Overrun disabled (allowed only while UE is 0): a character that comes while the last one
    // is unread replaces it. With an overrun the receiver would take no character at all until
    // ORE is cleared, which this loop never does: two keys pressed during a report (a key and
    // Enter) would leave it deaf for good, 'a' no longer restarting the reports.
    USART1->CR3 |= USART_CR3_OVRDIS;
    usart1_init(false);
    delay(20);
    converter_init();

    myAdcData = 0;
    char startString[text_buffer_size];
    send_paced(startString, format_start_prompt(startString));

    dma_init();
}

void main_loop_pass() {
    // RDR keeps the last character received, and reading it changes nothing: the loop keeps
    // reporting until a character other than 'a' arrives.
    const int myData = static_cast<int>(USART1->RDR);
    if (myData != start_character) {
        return;
    }

    convert_once();
    // The processor reads the data register itself and overwrites the DMA's copy.
    myAdcData = value_from_sample(ADC1->DR);
    TIM1->CCR1 = myAdcData;  // takes effect at the next timer update

    char myDataToSend[text_buffer_size];
    send_paced(myDataToSend, format_value_report(myDataToSend, myAdcData));

    // BSRR and BRR read as 0, so each write sets or clears PB8 alone.
    GPIOB->BSRR |= GPIO_BSRR_BS8;
    delay(200000);
    GPIOB->BRR |= GPIO_BRR_BR8;
    delay(200000);
}

int main() {
    bring_up();
    for (;;) {
        main_loop_pass();
    }
}
