// quadrive: DC-motor speed controller. TIM2 counts the quadrature encoder, TIM1 drives the
// motor with one PWM output per direction, TIM3 ticks the speed loop every millisecond, and
// USART1 takes commands on the single wire of PB7.
#include <atomic>

#include "common/common.h"
#include "common/program.h"
#include "platform/device.h"
#include "quadrive/dc_library.h"

motorControl_HandleTypeDef myMotor;

namespace {

constexpr std::uint32_t baud_divisor = 6668U;  // 64 MHz / 6668 = 9598 baud
constexpr std::uint32_t tick_priority = 0U;    // the speed loop preempts the commands
constexpr std::uint32_t command_priority = 1U;

// USART1 as the common bring-up opens it, except that this program enables the receive
// interrupt before the USART itself; the NVIC line comes last, once the USART is set up.
void open_command_line() {
    USART1->BRR = baud_divisor;  // only writable while UE is 0
    USART1->CR1 |= USART_CR1_RE;
    USART1->CR1 |= USART_CR1_TE;
    USART1->CR1 |= USART_CR1_RXNEIE_RXFNEIE;
    USART1->CR1 |= USART_CR1_UE;
    NVIC_EnableIRQ(USART1_IRQn);
    NVIC_SetPriority(USART1_IRQn, command_priority);
}

// Encoder mode 3: every edge of either input counts, up or down, over the full 32 bits.
void start_encoder_counter() {
    TIM2->SMCR |= TIM_SMCR_SMS_0 | TIM_SMCR_SMS_1;
    TIM2->CR1 |= TIM_CR1_CEN;
}

// PWM mode 1 on channels 3 (clockwise) and 2 (counter-clockwise), 1 MHz counter, period 101
// counts (9900.99 Hz). No preload: a compare write takes effect at once.
void start_motor_pwm() {
    RCC->APBENR2 |= RCC_APBENR2_TIM1EN;
    TIM1->CR1 |= TIM_CR1_CEN;
    TIM1->BDTR |= TIM_BDTR_MOE;
    TIM1->CCMR2 |= TIM_CCMR2_OC3M_1 | TIM_CCMR2_OC3M_2;
    TIM1->CCER |= TIM_CCER_CC3E;
    TIM1->CCMR1 |= TIM_CCMR1_OC2M_1 | TIM_CCMR1_OC2M_2;
    TIM1->CCER |= TIM_CCER_CC2E;
    TIM1->PSC = 63;
    TIM1->ARR = 100;
}

// PA10 (TIM1_CH3) and PA9 (TIM1_CH2) on the PA12/PA11 pads, PA1 (TIM2_CH2) and PA15 (TIM2_CH1)
// from the encoder; all AF2. Clearing the low MODER bit turns analog (11) into alternate (10).
void connect_motor_pins() {
    GPIOA->MODER &= ~GPIO_MODER_MODE10_0;
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL10_1;
    GPIOA->MODER &= ~GPIO_MODER_MODE9_0;
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL9_1;
    GPIOA->MODER &= ~GPIO_MODER_MODE1_0;
    GPIOA->MODER &= ~GPIO_MODER_MODE15_0;
    GPIOA->AFR[0] |= GPIO_AFRL_AFSEL1_1;
    GPIOA->AFR[1] |= GPIO_AFRH_AFSEL15_1;
}

// The 1 kHz tick: 1 MHz counter, centre-aligned up to 1000 and back, an update at each turn.
// The counting mode may only change while the counter is stopped, so CMS is set before CEN.
// No update is forced: the prescaler loads at the first turn, about 16 us after CEN.
void start_tick() {
    RCC->APBENR1 |= RCC_APBENR1_TIM3EN;
    TIM3->PSC = 63;
    TIM3->ARR = 1000;
    TIM3->DIER |= TIM_DIER_UIE;
    TIM3->CR1 |= TIM_CR1_CMS_0;
    TIM3->CR1 |= TIM_CR1_CEN;
}

}  // namespace

void bring_up() {
    pin_remap_init();
    RCC->IOPENR |= RCC_IOPENR_GPIOBEN;
    RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
    RCC->APBENR2 |= RCC_APBENR2_USART1EN;
    RCC->APBENR1 |= RCC_APBENR1_TIM2EN;
    system_clock_init();
    GPIOB->MODER &= ~GPIO_MODER_MODE7_0;  // PB7: USART1_RX, AF0 from reset
    open_command_line();
    start_encoder_counter();
    start_motor_pwm();
    connect_motor_pins();
    TIM1->CCR3 = 0;  // CCR2 is 0 from reset
    NVIC_EnableIRQ(TIM3_IRQn);
    NVIC_SetPriority(TIM3_IRQn, tick_priority);
    start_tick();
    // Well before the first tick, about 16 us after the tick timer started.
    motorControl_Init(&myMotor);
}

void main_loop_pass() {
    // The interrupts change the record between passes: read it afresh every time.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // A stop requested at rest: both outputs low at once; the next tick completes the stop.
    if (myMotor.speedControl.filteredRpm == 0.0f && myMotor.speedControl.bools.motorStoped != 0) {
        TIM1->CCR3 = 0;
        TIM1->CCR2 = 0;
    }
}

extern "C" void TIM3_IRQHandler() {
    TIM3->SR = 0;  // clears the update flag, and every other flag of TIM3
    main_motor_speed_control(&myMotor);
}

// A received character goes to the interpreter once. An overrun keeps the interrupt asserted
// until ORE is cleared (it happens while the stop step holds the tick for 10 ms), so it is
// cleared here or the handler would run for ever. Characters were lost, so the line being
// received is cut: it is dropped, and the next line starts in column 0.
//
// A character with a framing or noise error is not what the peer sent: it is read (RXNE is
// cleared) but never stored, its flags are cleared, and the line it would have joined is
// dropped. Such characters come mostly from a command that overlapped a reply: the receiver
// comes back on PB7 in the middle of one of its frames and decodes a fragment, which, stored,
// would stand in front of the next command and make it match nothing.
extern "C" void USART1_IRQHandler() {
    const std::uint32_t status = USART1->ISR;
    if ((status & USART_ISR_RXNE_RXFNE) != 0) {
        if ((status & (USART_ISR_FE | USART_ISR_NE)) != 0) {
            static_cast<void>(USART1->RDR.read());
            USART1->ICR = USART_ICR_FECF | USART_ICR_NECF;
            Usart_discard_line(&myMotor);
        } else {
            Usart_handle_rx(&myMotor);
        }
    }
    if ((status & USART_ISR_ORE) != 0) {
        USART1->ICR = USART_ICR_ORECF;
        Usart_discard_line(&myMotor);
    }
}

int main() {
    bring_up();
    for (;;) {
        main_loop_pass();
    }
}
