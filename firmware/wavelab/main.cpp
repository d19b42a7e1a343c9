// wavelab: PWM generator on PB5 (TIM3 channel 2) with a frequency and pulse-width meter on
// PA1 (TIM2 channel 2), driven over USART1. After the bring-up all the work happens in two
// interrupts: TIM2 capture (priority 0) and USART1 receive (priority 1, the commands).
#include <array>

#include "common/common.h"
#include "common/program.h"
#include "platform/device.h"
#include "wavelab/uart_interface.h"

pwmGenerator_HandleTypedef myPwm;
frequencyMeasure_HandleTypedef myFreq;

namespace {
// The set-up values are what FREQ 10000 and DUTY 50 would write, matching pwm_init's record.
constexpr pwmFrequencySetting initial_frequency = pwm_frequency_setting(10000);
constexpr std::uint32_t initial_compare = pwm_duty_setting(50, PWM_PERIOD_COUNTS - 1U).compare;

// Sets one field of a register to `value` by one read-modify-write.
void set_field(platform::Register& reg, std::uint32_t mask, std::uint32_t pos,
               std::uint32_t value) {
    reg = (reg & ~mask) | ((value << pos) & mask);
}
}  // namespace

void pwm_timer_init() {
    // PB5: TIM3_CH2 (AF1), push-pull, very high speed, no pull.
    set_field(GPIOB->MODER, GPIO_MODER_MODE5_Msk, GPIO_MODER_MODE5_Pos, 0b10U);
    GPIOB->OTYPER &= ~GPIO_OTYPER_OT5;
    set_field(GPIOB->OSPEEDR, GPIO_OSPEEDR_OSPEED5_Msk, GPIO_OSPEEDR_OSPEED5_Pos, 0b11U);
    set_field(GPIOB->AFR[0], GPIO_AFRL_AFSEL5_Msk, GPIO_AFRL_AFSEL5_Pos, 1U);

    RCC->APBENR1 |= RCC_APBENR1_TIM3EN;
    TIM3->PSC = initial_frequency.prescaler;
    TIM3->ARR = PWM_PERIOD_COUNTS - 1U;
    // PWM mode 1; OC2PE and ARPE stay 0, so CCR2 and ARR writes act at once.
    set_field(TIM3->CCMR1, TIM_CCMR1_OC2M_Msk, TIM_CCMR1_OC2M_Pos, 0b0110U);
    TIM3->CCER |= TIM_CCER_CC2E;  // active high (CC2P stays 0)
    TIM3->CCR2 = initial_compare;
    // CEN stays 0: the wave starts with the START command. No TIM3 interrupt is enabled.
}

void freqMeasure_timer_init() {
    RCC->APBENR1 |= RCC_APBENR1_TIM2EN;
    // PA1: TIM2_CH2 (AF2), no pull.
    set_field(GPIOA->MODER, GPIO_MODER_MODE1_Msk, GPIO_MODER_MODE1_Pos, 0b10U);
    set_field(GPIOA->AFR[0], GPIO_AFRL_AFSEL1_Msk, GPIO_AFRL_AFSEL1_Pos, 2U);

    NVIC_EnableIRQ(TIM2_IRQn);
    NVIC_SetPriority(TIM2_IRQn, 0U);

    // Channel 2 an input from its own pin (CC2S 01), filtered over 8 samples at 64 MHz
    // (IC2F 0011, 125 ns), every edge captured (IC2PSC 0).
    TIM2->CCMR1 =
        (TIM2->CCMR1 & ~(TIM_CCMR1_CC2S_Msk | TIM_CCMR1_IC2F_Msk | TIM_CCMR1_IC2PSC_Msk)) |
        (0b01U << TIM_CCMR1_CC2S_Pos) | (0b0011U << TIM_CCMR1_IC2F_Pos);
    TIM2->CCER |= TIM_CCER_CC2E;
    TIM2->DIER |= TIM_DIER_CC2IE;
    TIM2->CCER |= TIM_CCER_CC2P;  // with CC2NP: both edges
    TIM2->CCER |= TIM_CCER_CC2NP;
    TIM2->CR1 |= TIM_CR1_CEN;  // free-running from 0 over all 2^32 values (PSC, ARR at reset)
}

namespace {

// 64 MHz over each period shorter than 512 counts, 0 for 0 counts: the quotient the division
// would give, worked out at compile time. Inputs above 125 kHz come this way, where the
// handler's cycles bound the highest frequency measured; the division of the longer periods
// (some 100 cycles) leaves their handlers time to spare.
constexpr std::uint32_t short_period_limit = 512U;
constexpr auto short_period_frequency = [] {
    std::array<std::uint32_t, short_period_limit> table{};
    for (std::uint32_t p = 1U; p < short_period_limit; ++p) table[p] = CORE_FREQUENCY / p;
    return table;
}();
static_assert(short_period_frequency[0] == 0U && short_period_frequency[285] == 224561U);

// The end of a period edge whose period needs the division: apart, so that the handler's other
// paths save no registers and call nothing; the handler jumps here last.
[[gnu::noinline]] void finish_long_period(frequencyMeasure_HandleTypedef* myFreq, std::uint32_t c,
                                          std::uint32_t period) {
    myFreq->freq = CORE_FREQUENCY / period;
    myFreq->edgeIndex = 0U;
    myFreq->timeStampPulseWidthLast = c;  // the period edge also starts the next pulse
}

// The capture step for an edge whose kind is known. Kept lean: it bounds the highest input
// frequency measured. Each shared field is read at most once, at most one division, no
// floating point. Inlined into the handler, so a capture costs no call.
[[gnu::always_inline]] inline void capture_edge(frequencyMeasure_HandleTypedef* myFreq,
                                                std::uint32_t c, bool periodEdge) {
    if (!periodEdge) {
        myFreq->timeStampPulseWidth = c;
        myFreq->pulsewidth = c - myFreq->timeStampPulseWidthLast;
        myFreq->edgeIndex = 1U;
        return;
    }
    const std::uint32_t previous = myFreq->timeStamp;
    myFreq->timeStampLast = previous;
    myFreq->timeStamp = c;
    const std::uint32_t period = c - previous;
    if (period >= short_period_limit) {
        finish_long_period(myFreq, c, period);
        return;
    }
    myFreq->freq = short_period_frequency[period];
    myFreq->edgeIndex = 0U;
    myFreq->timeStampPulseWidthLast = c;  // the period edge also starts the next pulse
}

}  // namespace

void freqMeasure_on_capture(frequencyMeasure_HandleTypedef* myFreq, std::uint32_t c) {
    capture_edge(myFreq, c, myFreq->edgeIndex != 0U);
}

extern "C" void TIM2_IRQHandler() {
    // Capture on channel 2 is TIM2's only interrupt source, so SR is not inspected; reading
    // CCR2 clears CC2IF.
    const std::uint32_t c = TIM2->CCR2;
    // PA1 still shows the level this edge left it at: the next edge comes a phase later, far
    // beyond this handler's latency for any signal the meter can follow. Taking the edge's kind
    // from it (where the capture step would assume the kinds alternate) keeps the high time
    // measured when the input was high or low at start-up, when a running signal was captured
    // while the meter was set up at 16 MHz, and after an edge was lost. The step is told the
    // kind directly; it leaves edgeIndex as freqMeasure_on_capture would.
    const bool rose = (GPIOA->IDR & GPIO_IDR_ID1) != 0U;
    capture_edge(&myFreq, c, freqMeasure_edge_index(rose) != 0U);
}

// In the vector table only: no TIM3 interrupt is ever enabled.
extern "C" void TIM3_IRQHandler() {}

void bring_up() {
    // The records are complete before any interrupt is enabled.
    pwm_init(&myPwm);
    freqMeasure_init(&myFreq);

    RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
    RCC->IOPENR |= RCC_IOPENR_GPIOBEN;
    pin_remap_init();
    system_clock_init();
    GPIOA->MODER &= ~GPIO_MODER_MODE9_0;  // PA9: USART1_TX, AF1 (analog 11 at reset -> 10)
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL9_0;
    GPIOA->MODER &= ~GPIO_MODER_MODE10_0;  // PA10: USART1_RX, AF1
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL10_0;
    RCC->APBENR2 |= RCC_APBENR2_USART1EN;
    usart1_init(true);

    pwm_timer_init();
    freqMeasure_timer_init();
}

int main() {
    bring_up();
    for (;;) {
    }
}
