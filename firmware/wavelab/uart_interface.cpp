#include "wavelab/uart_interface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "platform/device.h"

namespace {

constexpr char line_feed = '\n';

// The period is 100 counts: auto-reload 99, written again with every frequency.
constexpr std::uint32_t pwm_auto_reload = PWM_PERIOD_COUNTS - 1U;

// Each reply buffer holds its command's longest line and the terminating zero.
constexpr std::size_t start_reply_size = 55 + 1;  // duty up to 3 digits, frequency up to 5
constexpr std::size_t stop_reply_size = 13 + 1;
constexpr std::size_t duty_reply_size = 32 + 1;
constexpr std::size_t freq_reply_size = 35 + 1;
constexpr std::size_t getf_reply_size = 71 + 1;  // any int, and up to 67108.864000 ms

constexpr std::size_t number_field_length = 8;

// The keyword's own columns hold its characters exactly; what follows them is ignored.
template <std::size_t N>
bool starts_with(const char* line, const char (&keyword)[N]) {
    return std::strncmp(line, keyword, N - 1) == 0;
}

void send_reply(const char* myTxData, int length) {
    // Buffers are sized for the longest line, so snprintf never truncates and the length fits
    // the 8-bit count.
    const auto size = static_cast<std::uint8_t>(length);
    usart1_send(myTxData, size);
}

void reply_start(const pwmGenerator_HandleTypedef* pwm) {
    char myTxData[start_reply_size];
    const int length = std::snprintf(
        myTxData, sizeof myTxData, "PWM running - Duty Cycle = %d%%, Frequency =%d Hz \r\n",
        static_cast<int>(pwm->pwmDutyCycle), static_cast<int>(pwm->pwmFrequency));
    send_reply(myTxData, length);
}

void reply_stop() {
    char myTxData[stop_reply_size];
    const int length = std::snprintf(myTxData, sizeof myTxData, "PWM stopped\r\n");
    send_reply(myTxData, length);
}

void reply_duty(const pwmGenerator_HandleTypedef* pwm) {
    char myTxData[duty_reply_size];
    const int length =
        std::snprintf(myTxData, sizeof myTxData, "PWM Duty cycle changed to %d%%\r\n",
                      static_cast<int>(pwm->pwmDutyCycle));
    send_reply(myTxData, length);
}

void reply_freq(const pwmGenerator_HandleTypedef* pwm) {
    char myTxData[freq_reply_size];
    const int length =
        std::snprintf(myTxData, sizeof myTxData, "PWM frequency changed to %d Hz\r\n",
                      static_cast<int>(pwm->pwmFrequency));
    send_reply(myTxData, length);
}

void reply_getf(const frequencyMeasure_HandleTypedef* myFreq) {
    // The pulse width first, then the frequency: a capture in between can pair values from
    // different periods, which is accepted (there is no lock).
    const std::uint32_t pulsewidth = myFreq->pulsewidth;
    const std::uint32_t freq = myFreq->freq;
    // Single precision first, as the meter always reported it: 16777217 counts read as
    // 16777216, 262.144000 ms.
    const double milliseconds = static_cast<double>(static_cast<float>(pulsewidth)) / 64000.0;
    char myTxData[getf_reply_size];
    const int length = std::snprintf(myTxData, sizeof myTxData,
                                     "Frequency: %d Hz and positive pulse width is %f ms\r\n",
                                     static_cast<int>(freq), milliseconds);
    send_reply(myTxData, length);
}

// Runs the command of a completed line, if it has one, and sends its reply.
void execute_line(pwmGenerator_HandleTypedef* pwm, frequencyMeasure_HandleTypedef* myFreq,
                  char* line) {
    if (starts_with(line, START_PWM_COMAND)) {
        pwm_start(pwm);
        reply_start(pwm);
    } else if (starts_with(line, STOP_PWM_COMAND)) {
        pwm_stop(pwm);
        reply_stop();
    } else if (starts_with(line, SET_DUTY_COMAND)) {
        // The field starts at column 5: column 4 is skipped whatever it holds. Modulo 65536.
        const auto localCCR = static_cast<std::uint16_t>(getNumberFromString(line, 5));
        pwm_set_duty(pwm, localCCR);
        reply_duty(pwm);
    } else if (starts_with(line, SET_FREQ_COMAND)) {
        // The field includes column 4, the usual separator. Modulo 65536.
        const auto desiredFrequency = static_cast<std::uint16_t>(getNumberFromString(line, 4));
        pwm_set_frequency(pwm, desiredFrequency);
        reply_freq(pwm);
    } else if (starts_with(line, "GETF")) {
        reply_getf(myFreq);
    }
}

}  // namespace

void pwm_init(pwmGenerator_HandleTypedef* pwm) {
    pwm->pwmDutyCycle = 50U;
    pwm->pwmFrequency = 10000U;
    pwm->myUart.Rx_indx = 0U;
    std::memset(pwm->myUart.Rx_Buffer, 0, sizeof pwm->myUart.Rx_Buffer);
}

void freqMeasure_init(frequencyMeasure_HandleTypedef* freq) {
    freq->edgeIndex = FREQ_NO_RISE;
    freq->freq = 0U;
    freq->timeStamp = 0U;
    freq->timeStampLast = 0U;
    freq->timeStampPulseWidth = 0U;
    freq->timeStampPulseWidthLast = 0U;
}

void pwm_start(pwmGenerator_HandleTypedef*) {
    TIM3->CR1 |= TIM_CR1_CEN;
    // EGR holds only event bits, which read as 0: writing UG alone generates the update that
    // restarts counter and prescaler and loads the prescaler last written.
    TIM3->EGR = TIM_EGR_UG;
    TIM3->CCER |= TIM_CCER_CC2E;
}

void pwm_stop(pwmGenerator_HandleTypedef*) {
    TIM3->CR1 &= ~TIM_CR1_CEN;
    TIM3->CCER &= ~TIM_CCER_CC2E;
    TIM3->EGR = TIM_EGR_UG;  // back to count 0: the next start begins a whole period
}

void pwm_set_duty(pwmGenerator_HandleTypedef* pwm, std::uint16_t n) {
    const pwmDutySetting setting = pwm_duty_setting(n, TIM3->ARR);
    pwm->pwmDutyCycle = setting.dutyCycle;
    // No compare preload: the new value acts at once, running or not.
    TIM3->CCR2 = setting.compare;
}

void pwm_set_frequency(pwmGenerator_HandleTypedef* pwm, std::uint16_t f) {
    const pwmFrequencySetting setting = pwm_frequency_setting(f);
    pwm->pwmFrequency = setting.frequency;
    // No update event here: a running wave ends its current period at the old rate.
    TIM3->PSC = setting.prescaler;
    TIM3->ARR = pwm_auto_reload;
}

void Rx_handler(pwmGenerator_HandleTypedef* pwm, frequencyMeasure_HandleTypedef* myFreq) {
    const auto recivedChar = static_cast<char>(USART1->RDR & 0xFFU);
    uartControl_HandleTypeDef& uart = pwm->myUart;
    // Every character is stored, a NUL included, as long as the line has room; the rest of
    // an over-long line is dropped, so nothing is ever written past Rx_Buffer.
    if (uart.Rx_indx < RX_BUFFER_LENGTH) {
        uart.Rx_Buffer[uart.Rx_indx] = recivedChar;
        uart.Rx_indx++;
    }
    if (recivedChar != line_feed) {
        return;
    }
    char Rx_Buffer[RX_BUFFER_LENGTH];
    std::memcpy(Rx_Buffer, uart.Rx_Buffer, sizeof Rx_Buffer);
    execute_line(pwm, myFreq, Rx_Buffer);
    std::memset(uart.Rx_Buffer, 0, sizeof uart.Rx_Buffer);
    uart.Rx_indx = 0U;
}

void Rx_discard_line(pwmGenerator_HandleTypedef* pwm) {
    std::memset(pwm->myUart.Rx_Buffer, 0, sizeof pwm->myUart.Rx_Buffer);
    pwm->myUart.Rx_indx = 0U;
}

int getNumberFromString(char* myString, std::uint8_t position) {
    // One more than the field, always 0, so atoi stops after the field's 8 characters.
    char valueBuffer[number_field_length + 1] = {};
    std::memcpy(valueBuffer, myString + position, number_field_length);
    return std::atoi(valueBuffer);
}

extern "C" void USART1_IRQHandler() {
    const std::uint32_t status = USART1->ISR;
    // Only a received character reaches the interpreter, and reading RDR clears RXNE, so no
    // character is processed twice.
    if ((status & USART_ISR_RXNE_RXFNE) != 0U) {
        Rx_handler(&myPwm, &myFreq);
    }
    // An overrun (characters that arrived while a reply was being sent) keeps the interrupt
    // asserted until it is cleared. The characters it lost stay lost, so the line being
    // received is cut: it is dropped, and the next line starts in column 0.
    if ((status & USART_ISR_ORE) != 0U) {
        USART1->ICR = USART_ICR_ORECF;
        Rx_discard_line(&myPwm);
    }
}
