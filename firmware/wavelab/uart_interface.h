#pragma once
// wavelab's records, the PWM generator operations, the capture step and the serial command
// interpreter.
//
// The arithmetic of the generator settings and of the capture step is plain logic on values
// and records (constexpr where it can be), so host tests check it without any register.
#include <cstdint>

// The timer clock in Hz: the 64 MHz system clock with the peripheral bus undivided.
inline constexpr std::uint32_t CORE_FREQUENCY = 64000000U;

inline constexpr std::uint8_t RX_BUFFER_LENGTH = 20U;

// Command keywords, recognised in the first columns of a line. "GETF" has no constant.
inline constexpr char START_PWM_COMAND[] = "START";
inline constexpr char STOP_PWM_COMAND[] = "STOP";
inline constexpr char SET_DUTY_COMAND[] = "DUTY";
inline constexpr char SET_FREQ_COMAND[] = "FREQ";

// The receive line. Only the USART1 receive handler writes it. Between two interrupts every
// column from Rx_indx on holds 0; Rx_indx never exceeds RX_BUFFER_LENGTH.
struct uartControl_HandleTypeDef {
    std::uint8_t Rx_indx;  // the column the next received character goes to
    char Rx_Buffer[RX_BUFFER_LENGTH];
};

// The generator's requests (not read back from the timer) and the receive line.
struct pwmGenerator_HandleTypedef {
    std::uint32_t pwmFrequency;  // Hz, as recorded by pwm_set_frequency
    std::uint32_t pwmDutyCycle;  // percent, 0 to 100, as recorded by pwm_set_duty
    uartControl_HandleTypeDef myUart;
};

// The meter's state. The capture interrupt writes it and the GETF report reads it from the
// lower-priority receive interrupt, so every field is volatile: each access reaches memory
// and keeps its order.
struct frequencyMeasure_HandleTypedef {
    volatile std::uint32_t timeStamp;                // capture at the latest period edge
    volatile std::uint32_t timeStampLast;            // capture at the period edge before
    volatile std::uint32_t freq;                     // Hz, integer
    volatile std::uint8_t edgeIndex;                 // 1 once a rising edge is known (timeStamp)
    volatile std::uint32_t timeStampPulseWidthLast;  // capture at which the current pulse began
    volatile std::uint32_t timeStampPulseWidth;      // capture at the latest pulse end
    volatile std::uint32_t pulsewidth;               // counts of the 64 MHz clock
};

// The program's two records (main.cpp).
extern pwmGenerator_HandleTypedef myPwm;
extern frequencyMeasure_HandleTypedef myFreq;

// ---- Generator settings: request in, register values and record out -----------------------

// TIM3 counts 100 steps per output period: the compare value is the duty cycle in percent and
// the prescaler alone sets the frequency.
inline constexpr std::uint32_t PWM_PERIOD_COUNTS = 100U;
// The lowest request the generator produces exactly: a prescaler divisor of 64000, which the
// 16-bit register still holds (PSC 63999). Requests below it, 0 included, are limited to it.
inline constexpr std::uint16_t PWM_MIN_FREQUENCY = 10U;

struct pwmDutySetting {
    std::uint32_t compare;    // TIM3->CCR2
    std::uint32_t dutyCycle;  // the record's pwmDutyCycle
};

// A request above the auto-reload value A sets the compare value A (high for A of A + 1
// counts) and records A + 1, so every request of 100 or more records 100.
constexpr pwmDutySetting pwm_duty_setting(std::uint16_t n, std::uint32_t autoReload) {
    if (n > autoReload) {
        return {autoReload, autoReload + 1U};
    }
    return {n, n};
}

struct pwmFrequencySetting {
    std::uint32_t prescaler;  // TIM3->PSC: the clock divisor minus 1
    std::uint32_t frequency;  // the record's pwmFrequency
};

// The prescaler divisor is (CORE_FREQUENCY / f) / 100, truncated: the output, 640000 / divisor
// Hz, is the lowest the generator makes that is not below f.
constexpr pwmFrequencySetting pwm_frequency_setting(std::uint16_t f) {
    const std::uint16_t limited = f < PWM_MIN_FREQUENCY ? PWM_MIN_FREQUENCY : f;
    const std::uint32_t counts = CORE_FREQUENCY / limited;
    const std::uint32_t divisor = counts / PWM_PERIOD_COUNTS;
    return {divisor - 1U, limited};
}

static_assert(pwm_frequency_setting(10000).prescaler == 63U, "the set-up's 10 kHz");
static_assert(pwm_frequency_setting(0).prescaler == 63999U,
              "the lowest frequency, no division by 0");
static_assert(pwm_duty_setting(50, 99).compare == 50U, "the set-up's 50 %");

// ---- Records and generator operations (uart_interface.cpp) ---------------------------------

// 50 %, 10000 Hz, an empty receive line. Touches no hardware.
void pwm_init(pwmGenerator_HandleTypedef* pwm);
// The meter's start: edgeIndex and every time stamp 0 (pulsewidth stays as start-up left it).
void freqMeasure_init(frequencyMeasure_HandleTypedef* freq);

// Counter on, update event (the last prescaler written takes effect), channel output on.
void pwm_start(pwmGenerator_HandleTypedef* pwm);
// Counter off, channel output off, update event (the next start begins a whole period).
void pwm_stop(pwmGenerator_HandleTypedef* pwm);
// Sets TIM3->CCR2 and pwmDutyCycle from a request in percent, limited to the period.
void pwm_set_duty(pwmGenerator_HandleTypedef* pwm, std::uint16_t n);
// Sets pwmFrequency, TIM3->PSC and TIM3->ARR from a request in Hz (below 10 Hz: 10 Hz).
void pwm_set_frequency(pwmGenerator_HandleTypedef* pwm, std::uint16_t f);

// ---- Serial command interpreter (uart_interface.cpp) ---------------------------------------

// Consumes one received character (one read of USART1->RDR). A line feed completes the line:
// its command, if any, runs and replies, and the line is emptied. Characters beyond the 20
// columns of the line are dropped; the line is still acted on at its line feed.
void Rx_handler(pwmGenerator_HandleTypedef* pwm, frequencyMeasure_HandleTypedef* myFreq);

// Empties the receive line (all columns 0, index 0): a line that lost characters to an
// overrun is dropped rather than run or merged with the next one.
void Rx_discard_line(pwmGenerator_HandleTypedef* pwm);

// atoi of the 8 columns from `position` of `myString`, which has at least position + 8.
int getNumberFromString(char* myString, std::uint8_t position);

// ---- Meter (main.cpp) ----------------------------------------------------------------------

// The timer captures PA1's rising edges in CCR1 and its falling edges in CCR2, each kind in its
// own register, so an edge's kind never has to be guessed and a short phase is not lost to the
// handler's latency. A period runs from one rising edge to the next; the pulse from a rising
// edge to the falling edge after it: pulsewidth is the high time, whatever the input's level
// at the start.

// edgeIndex: whether the latest rising edge is known, so that the next edges measure.
inline constexpr std::uint8_t FREQ_NO_RISE = 0U;
inline constexpr std::uint8_t FREQ_RISE_KNOWN = 1U;

// One capture interrupt's worth of edges. `status` is TIM2->SR as the handler read it: CC1IF
// with the rising edge captured at `rise`, CC2IF with the falling edge at `fall`, CC1OF or
// CC2OF when edges of that kind came before those and were lost. `now` is the counter read
// after the captures, which orders a rising and a falling edge taken in the same interrupt.
// A rising edge gives freq from the rising edge before it (0 for a period of 0 counts) unless
// rising edges were lost; a falling edge gives pulsewidth from the rising edge before it, if
// that one is known. Differences are taken modulo 2^32, across the counter's wrap. Edges give
// no result until a rising edge is known: the results keep their last values meanwhile.
void freqMeasure_on_capture(frequencyMeasure_HandleTypedef* myFreq, std::uint32_t status,
                            std::uint32_t rise, std::uint32_t fall, std::uint32_t now);

// The hardware set-ups that main runs (main.cpp).
void pwm_timer_init();
void freqMeasure_timer_init();
