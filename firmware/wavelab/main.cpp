// wavelab: PWM generator on PB5 (TIM3 channel 2) with a frequency and pulse-width meter on
// PA1 (TIM2: rising edges on channel 1, falling on channel 2), driven over USART1. After the
// bring-up all the work happens in two interrupts: TIM2 capture (priority 0) and USART1
// receive (priority 1, the commands).
#include <array>
#include <cstdint>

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

    // PA1 (TI2) filtered over 8 samples at 64 MHz (IC2F 0011, 125 ns), feeding two captures,
    // every edge of its kind (ICxPSC 0): channel 2 from its own pin (CC2S 01) on falling edges,
    // channel 1 from the same input (CC1S 10) on rising edges. Each kind of edge has its own
    // register, so neither overwrites the other, however short a phase.
    TIM2->CCMR1 = (TIM2->CCMR1 & ~(TIM_CCMR1_CC1S_Msk | TIM_CCMR1_IC1PSC_Msk | TIM_CCMR1_CC2S_Msk |
                                   TIM_CCMR1_IC2F_Msk | TIM_CCMR1_IC2PSC_Msk)) |
                  (0b10U << TIM_CCMR1_CC1S_Pos) | (0b01U << TIM_CCMR1_CC2S_Pos) |
                  (0b0011U << TIM_CCMR1_IC2F_Pos);
    TIM2->CCER |= TIM_CCER_CC2P;  // channel 2: falling; channel 1 keeps rising (CC1P, CC1NP 0)
    // The clock controller switches to the PLL once it has locked, some 40 us after the
    // bring-up asked for it, and the timer counts whatever clock runs: a period that spanned
    // the switch would be counted partly at 16 MHz. The meter starts at 64 MHz.
    while ((RCC->CFGR & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_PLL) {}
    // The counter runs before the first capture: no edge is stamped with a counter standing at
    // 0, and both polarities are in place before either channel captures.
    TIM2->CR1 |= TIM_CR1_CEN;  // free-running from 0 over all 2^32 values (PSC, ARR at reset)
    TIM2->DIER |= TIM_DIER_CC1IE | TIM_DIER_CC2IE;
    TIM2->CCER |= TIM_CCER_CC1E | TIM_CCER_CC2E;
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

// The frequency of a period that needs the division: apart, so that the handler's other paths
// save no registers for it.
[[gnu::noinline]] std::uint32_t long_period_frequency(std::uint32_t period) {
    return CORE_FREQUENCY / period;
}

// A rising edge at r: the end of a period, if the rising edge before is known and no rising
// edge was lost since, and the start of the next pulse.
[[gnu::always_inline]] inline void on_rise(frequencyMeasure_HandleTypedef* myFreq,
                                           std::uint32_t r) {
    const std::uint32_t previous = myFreq->timeStamp;
    myFreq->timeStampLast = previous;
    myFreq->timeStamp = r;
    myFreq->timeStampPulseWidthLast = r;
    if (myFreq->edgeIndex != FREQ_NO_RISE) {
        const std::uint32_t period = r - previous;
        myFreq->freq = period < short_period_limit ? short_period_frequency[period]
                                                   : long_period_frequency(period);
    }
    myFreq->edgeIndex = FREQ_RISE_KNOWN;
}

// A falling edge at f: the end of the pulse that the known rising edge began.
[[gnu::always_inline]] inline void on_fall(frequencyMeasure_HandleTypedef* myFreq,
                                           std::uint32_t f) {
    myFreq->timeStampPulseWidth = f;
    if (myFreq->edgeIndex != FREQ_NO_RISE) {
        myFreq->pulsewidth = f - myFreq->timeStampPulseWidthLast;
    }
}

[[gnu::always_inline]] inline void capture_step(frequencyMeasure_HandleTypedef* myFreq,
                                                std::uint32_t status, std::uint32_t rise,
                                                std::uint32_t fall, std::uint32_t now) {
    const bool rose = (status & TIM_SR_CC1IF) != 0U;
    const bool fell = (status & TIM_SR_CC2IF) != 0U;
    if ((status & TIM_SR_CC1OF) != 0U) {
        // Rising edges were lost: no period, and a falling edge before this rising one may
        // end a pulse that a lost one began.
        myFreq->edgeIndex = FREQ_NO_RISE;
    }
    // Both kinds in one interrupt (a phase shorter than the handler's latency): the older one
    // first, the one the counter has moved further from.
    if (rose && fell && (now - fall) > (now - rise)) {
        on_fall(myFreq, fall);
        on_rise(myFreq, rise);
        return;
    }
    if (rose) on_rise(myFreq, rise);
    if (fell) on_fall(myFreq, fall);
}

constexpr std::uint32_t capture_flags = TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC1OF | TIM_SR_CC2OF;
// Every flag TIM2's SR holds: written as 1 each is left alone (rc_w0), and no reserved bit is
// written.
constexpr std::uint32_t status_flags = TIM_SR_UIF | TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF |
                                       TIM_SR_CC4IF | TIM_SR_TIF | TIM_SR_CC1OF | TIM_SR_CC2OF |
                                       TIM_SR_CC3OF | TIM_SR_CC4OF;

// Both captures at once, or over-captures: the handler's rare case, apart so that its common
// cases save few registers. Here the captures are read some cycles after the status, and near
// the meter's limit the next edges may come meanwhile: the status is read again after them.
// An over-capture flagged by then counts as lost edges (the value read may be newer than the
// flag said, or edges after it were lost) and is left set, so that the next interrupt does not
// measure from this one either. A rising edge flagged by then came after the status was read;
// the falling edge read came before that, unless falling edges were overwritten meanwhile:
// then it may follow that unseen rising edge, ends a pulse of unknown start, and is not
// measured. Only the over-captures of the first reading are cleared.
[[gnu::noinline]] void capture_both_or_lost(std::uint32_t status) {
    const std::uint32_t rise = (status & TIM_SR_CC1IF) != 0U ? std::uint32_t{TIM2->CCR1} : 0U;
    const std::uint32_t fall = (status & TIM_SR_CC2IF) != 0U ? std::uint32_t{TIM2->CCR2} : 0U;
    const std::uint32_t after = TIM2->SR;
    const std::uint32_t now = TIM2->CNT;
    const std::uint32_t seen = status & (TIM_SR_CC1OF | TIM_SR_CC2OF);
    if (seen != 0U) {
        TIM2->SR = status_flags & ~seen;  // only those flags are cleared
    }
    const std::uint32_t lost = (status | after) & (TIM_SR_CC1OF | TIM_SR_CC2OF);
    std::uint32_t found = (status & (TIM_SR_CC1IF | TIM_SR_CC2IF)) | lost;
    if ((after & TIM_SR_CC1IF) != 0U && (after & TIM_SR_CC2OF) != 0U) {
        found &= ~TIM_SR_CC2IF;
    }
    capture_step(&myFreq, found, rise, fall, now);
}

}  // namespace

void freqMeasure_on_capture(frequencyMeasure_HandleTypedef* myFreq, std::uint32_t status,
                            std::uint32_t rise, std::uint32_t fall, std::uint32_t now) {
    capture_step(myFreq, status, rise, fall, now);
}

extern "C" void TIM2_IRQHandler() {
    // The two captures are TIM2's only interrupt sources. Reading a capture register clears
    // its CCxIF; only a flagged one is read. Over-captures are cleared as seen, and only
    // those: one flagged after the read stays for the next interrupt. The common cases, one
    // edge and nothing lost, go straight to their step: the handler's cycles bound the input
    // rate.
    const std::uint32_t status = TIM2->SR & capture_flags;
    if (status == TIM_SR_CC1IF) {
        on_rise(&myFreq, TIM2->CCR1);
    } else if (status == TIM_SR_CC2IF) {
        on_fall(&myFreq, TIM2->CCR2);
    } else {
        capture_both_or_lost(status);
    }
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
    for (;;) {}
}
