#include "quadrive/dc_library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "platform/device.h"

namespace {

// Every float-to-int conversion of the controller: toward zero, saturating, NaN gives 0.
int trunc_to_int(float x) {
    return float_to_int32(x);
}

// int arithmetic that wraps modulo 2^32 as the target's instructions do, without the
// undefined behaviour of a signed overflow on the host.
int wrapping_sub(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
int wrapping_add(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
int shift_left(int a, int bits) {
    return static_cast<int>(static_cast<std::uint32_t>(a) << bits);
}

// The integral stops at the 32-bit limits instead of wrapping to the opposite sign.
int saturating_add(int a, int b) {
    const std::int64_t sum = std::int64_t{a} + b;
    if (sum > INT32_MAX) {
        return INT32_MAX;
    }
    if (sum < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int>(sum);
}

constexpr float ticks_per_second = 1000.0f;
constexpr double output_limit = 40.0;
constexpr int smallest_output = 1;
constexpr float stop_speed = 1.0f;
constexpr int stop_wait_last_pass = 48000;  // 48 001 passes, about 10 ms at 64 MHz

// Ramp length in ticks for a speed difference, at `rate` rev/min per second.
int ramp_ticks(int difference, float rate) {
    return trunc_to_int((static_cast<float>(difference) / rate) * ticks_per_second);
}

void run_ramp(speedControl_HandleTypeDef& sc) {
    rampControl_HandleTypeDef& ramp = sc.rampControl;
    const int S = sc.setSpeed;
    const int L = ramp.lastSetSpeed;

    if (S > L) {
        ramp.rampTime = ramp_ticks(wrapping_sub(S, L), sc.RPMs);
    } else if (S < L) {
        ramp.rampTime = ramp_ticks(wrapping_sub(L, S), sc.RPMs);
    }
    const int T = ramp.rampTime;
    const int C = ramp.rampTimeCounter;
    const float s = static_cast<float>(S);
    const float l = static_cast<float>(L);

    const bool step_up = S > L && ramp.rampBool != 0 && s > ramp.setSpeedRamp && C <= T;
    const bool step_down = S < L && ramp.rampBool != 0 && s < ramp.setSpeedRamp && C <= T;
    if (step_up || step_down) {
        if (T == 0) {
            // A ramp of no ticks (a rate above 1000 times the difference, or not a number):
            // straight to the target, rather than a division by zero.
            ramp.setSpeedRamp = s;
        } else if (step_up) {
            ramp.setSpeedRamp = (((s - l) / static_cast<float>(T)) * static_cast<float>(C)) + l;
        } else {
            ramp.setSpeedRamp = l - (((l - s) / static_cast<float>(T)) * static_cast<float>(C));
        }
        ramp.rampTimeCounter = wrapping_add(C, 1);
    }

    if (ramp.rampTimeCounter > T) {
        ramp.rampTimeCounter = 0;
        ramp.rampBool = 0;
    }
}

void run_pi(speedControl_HandleTypeDef& sc) {
    pidControl_HandleTypeDef& pi = sc.pidControl;
    pi.error = wrapping_sub(trunc_to_int(sc.rampControl.setSpeedRamp), trunc_to_int(sc.RPM));
    if (pi.integralBool != 0) {
        pi.integral = saturating_add(pi.integral, pi.error);
    }

    // Only the channel of the set direction drives; the other is held at 0 every tick.
    platform::Register* drive = nullptr;
    if (sc.runningDirection == 1) {
        TIM1->CCR2 = 0;
        drive = &TIM1->CCR3;
    } else {
        TIM1->CCR3 = 0;
        drive = &TIM1->CCR2;
    }

    const float u =
        (static_cast<float>(pi.error) * pi.Kp) + (static_cast<float>(pi.integral) * pi.Ki);
    if (u >= output_limit) {
        // At the limit the output stays and the integral is held (anti-windup).
        pi.integralBool = 0;
    } else {
        pi.integralBool = 1;
        const int compare = trunc_to_int(u);
        if (compare >= smallest_output) {
            *drive = static_cast<std::uint32_t>(compare);
        }
    }
}

void stop_step(motorControl_HandleTypeDef* pMc) {
    TIM1->CCR3 = 0;
    TIM1->CCR2 = 0;
    pMc->speedControl.bools.motorIsRunning = 0;
    pMc->speedControl.bools.motorStoped = 0;
    pMc->speedControl.rampControl.lastSetSpeed = 0;
    // The motor is at rest and idle: so is its set-point. The down-ramp may not have got to 0
    // (a reversal or a stall stops the motor faster than the ramp), and the ramp of the next
    // start moves the set-point only while it stands below the target, so a set-point left
    // behind would make that start run at the old speed instead of ramping from 0.
    pMc->speedControl.rampControl.setSpeedRamp = 0.0f;
    // Holds the tick about 10 ms. The counter is volatile so that every pass is made at any
    // optimisation level.
    volatile int i = 0;
    while (i <= stop_wait_last_pass) {
        i = i + 1;
    }
}

// ---- command interpreter ----------------------------------------------------------------

constexpr char line_feed = '\n';
constexpr int value_column = 7;
constexpr int value_width = 7;
constexpr int start_speed = 30;

// True when the line starts with `keyword`; only the keyword's own columns are compared.
template <std::size_t N>
bool starts_with(const char* line, const char (&keyword)[N]) {
    return std::memcmp(line, keyword, N - 1) == 0;
}

// Columns 7 to 13 as a terminated string; column 14 on is never looked at.
void copy_value_field(const char* line, char (&valueBuffer)[value_width + 1]) {
    std::memset(valueBuffer, 0, sizeof valueBuffer);
    std::memcpy(valueBuffer, line + value_column, value_width);
}

// The speed reply leaves on PB7, the receive pin: the USART's pins are swapped for it, which
// the USART allows only while disabled.
void send_speed_reply(const motorControl_HandleTypeDef* pMc) {
    USART1->CR1 &= ~USART_CR1_UE;
    USART1->CR2 |= USART_CR2_SWAP;
    USART1->CR1 |= USART_CR1_UE;

    char myTxData[30];  // the longest reply is 27 characters and the terminating zero
    const int length = std::snprintf(myTxData, sizeof myTxData, "Motor Speed: %d \r\n",
                                     trunc_to_int(pMc->speedControl.filteredRpm));
    const auto size = static_cast<std::uint8_t>(length);
    usart1_send(myTxData, size);

    USART1->CR1 &= ~USART_CR1_UE;
    USART1->CR2 &= ~USART_CR2_SWAP;
    USART1->CR1 |= USART_CR1_UE;
    USART1->ICR |= USART_ICR_TCCF;
}

// Runs the command of a completed line; a line that matches no keyword is dropped. The
// keywords are tried in this order, and the first match wins.
void run_line(const char (&line)[rx_buffer_size], motorControl_HandleTypeDef* pMc) {
    char valueBuffer[value_width + 1];
    if (starts_with(line, "STARTM")) {
        motor_start(pMc->speedControl.direction, start_speed, pMc);
    } else if (starts_with(line, "STOPMT")) {
        motor_stop(pMc);
    } else if (starts_with(line, "GETSPD")) {
        send_speed_reply(pMc);
    } else if (starts_with(line, "DIRECT CW")) {
        motor_stop(pMc);
        pMc->speedControl.direction = 1;
    } else if (starts_with(line, "DIRECT CCW")) {
        motor_stop(pMc);
        pMc->speedControl.direction = 0;
    } else if (starts_with(line, "SETSPD ")) {
        copy_value_field(line, valueBuffer);
        change_speed(std::atoi(valueBuffer), pMc);
    } else if (starts_with(line, "ACCELE ")) {
        copy_value_field(line, valueBuffer);
        pMc->speedControl.RPMs = static_cast<float>(std::atof(valueBuffer));
    }
}

}  // namespace

float encoder_speed(std::uint32_t delta) {
    // Float in, double arithmetic, float out, each step rounded in this order.
    const double counts = static_cast<float>(delta);
    return static_cast<float>(counts * 60000000.0 / 19400000.0);
}

void motorControl_Init(motorControl_HandleTypeDef* pMc) {
    speedControl_HandleTypeDef& sc = pMc->speedControl;
    sc.setSpeed = 30;
    sc.RPMs = 50.0f;
    sc.RPM = 0.0f;
    sc.direction = 1;
    sc.runningDirection = 1;
    sc.bools.motorIsRunning = 0;
    sc.bools.motorStoped = 0;

    sc.pidControl.error = 0;
    sc.pidControl.integral = 0;
    sc.pidControl.integralBool = 1;
    sc.pidControl.Ki = 0.05f;
    sc.pidControl.Kp = 0.02f;
    sc.pidControl.output = 0;

    sc.rampControl.lastSetSpeed = 0;
    sc.rampControl.rampBool = 0;
    sc.rampControl.rampTime = 0;
    sc.rampControl.rampTimeCounter = 0;
    sc.rampControl.setSpeedRamp = 0.0f;

    pMc->encoder.position = 0;
    pMc->encoder.prevPosition = 0;
    pMc->encoder.positionActual = 0;

    positionControl_HandleTypeDef& pc = pMc->positionControl;
    pc.bools.holdPosition = 0;
    pc.bools.positionRunningBool = 0;
    pc.degToSteps = 0;
    pc.newPosition = 0;
    pc.numberOfRotates = 0;
    pc.rotationsDone = 0;
    pc.whenToStartSlow = 0;
    pc.pidControl.error = 0;
    pc.pidControl.integral = 0;
    pc.pidControl.integralBool = 1;
    pc.pidControl.output = 0;

    pMc->adc.rcFilterCapacity = 2;
    pMc->uart.Rx_indx = 0;
}

void motor_start(int direct, int speed, motorControl_HandleTypeDef* pMc) {
    speedControl_HandleTypeDef& sc = pMc->speedControl;
    pMc->positionControl.bools.holdPosition = 0;
    pMc->positionControl.bools.positionRunningBool = 0;
    sc.rampControl.rampTimeCounter = 0;
    sc.rampControl.rampBool = 1;
    sc.rampControl.lastSetSpeed = 0;
    sc.setSpeed = speed;
    sc.direction = direct;
    // A tick that preempts the start before this store still sees the motor idle, so the
    // compiler must not move the other stores past it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    sc.bools.motorIsRunning = 1;
}

void motor_stop(motorControl_HandleTypeDef* pMc) {
    pMc->speedControl.bools.motorStoped = 1;
    pMc->positionControl.bools.holdPosition = 0;
    change_speed(0, pMc);
}

void change_speed(int newSpeed, motorControl_HandleTypeDef* pMc) {
    speedControl_HandleTypeDef& sc = pMc->speedControl;
    if (sc.bools.motorIsRunning != 0) {
        // The new ramp starts from the speed the last tick measured.
        sc.rampControl.lastSetSpeed = trunc_to_int(sc.RPM);
        sc.setSpeed = newSpeed;
        sc.rampControl.rampTimeCounter = 0;
        sc.rampControl.rampBool = 1;
    } else {
        sc.setSpeed = newSpeed;
    }
}

namespace {
// Half the encoder counter's range: a difference this large between two samples a millisecond
// apart is motion against the set direction across the counter's wrap, not a speed.
constexpr std::uint32_t implausible_delta = 0x80000000U;
}  // namespace

void filterRPM(motorControl_HandleTypeDef* pMc) {
    speedControl_HandleTypeDef& sc = pMc->speedControl;
    // Half the whole-number gap per tick (divisor 2), rounded down: 5 fraction bits keep the
    // division exact enough, and the arithmetic shift rounds toward minus infinity.
    int d = wrapping_sub(trunc_to_int(sc.RPM), trunc_to_int(sc.filteredRpm));
    d = shift_left(d, 5);
    const int q = d / static_cast<int>(pMc->adc.rcFilterCapacity);
    const int s = q >> 5;
    sc.filteredRpm = sc.filteredRpm + static_cast<float>(s);
}

void main_motor_speed_control(motorControl_HandleTypeDef* pMc) {
    speedControl_HandleTypeDef& sc = pMc->speedControl;
    encoderControl_HandleTypeDef& enc = pMc->encoder;

    // The counter rises while turning clockwise and falls counter-clockwise. A sample that
    // moved the other way (a wrap through 0, or motion against the direction) keeps RPM at the
    // last filtered speed. That includes a step against the direction across the wrap (0 back
    // to 0xFFFFFFFF clockwise): it compares as a rise of nearly 2^32 counts, which no motor
    // makes in a millisecond, and read as a speed it would drive the filtered speed negative.
    //
    // A direction set while the motor runs (DIRECT stops it first) applies once the stop is
    // through: until then the loop measures and drives the way the shaft turns. Taken at once,
    // the turning shaft would read as motion against the direction (the speed kept, never 0)
    // while the PI drove the other channel with the old integral, reversing the motor instead
    // of stopping it; the stop then completed only if the reversal happened to leave enough
    // ticks without a count.
    if (sc.bools.motorStoped == 0) {
        sc.runningDirection = sc.direction;
    }
    enc.position = TIM2->CNT;
    if (sc.runningDirection != 0) {
        const std::uint32_t delta = enc.position - enc.prevPosition;
        if (enc.prevPosition < enc.position && delta < implausible_delta) {
            sc.RPM = encoder_speed(delta);
        } else if (enc.prevPosition == enc.position) {
            sc.RPM = 0.0f;
        }
    } else {
        const std::uint32_t delta = enc.prevPosition - enc.position;
        if (enc.prevPosition > enc.position && delta < implausible_delta) {
            sc.RPM = encoder_speed(delta);
        } else if (enc.prevPosition == enc.position) {
            sc.RPM = 0.0f;
        }
    }

    filterRPM(pMc);
    sc.RPM = sc.filteredRpm;

    if (sc.bools.motorIsRunning != 0) {
        run_ramp(sc);
        run_pi(sc);
    } else {
        sc.pidControl.integral = 0;
        sc.pidControl.error = 0;
    }

    // A fresh reading: counts between the two readings of a tick are not measured.
    enc.prevPosition = TIM2->CNT;

    if (sc.bools.motorStoped != 0 && sc.RPM < stop_speed) {
        stop_step(pMc);
    }
}

void Usart_discard_line(motorControl_HandleTypeDef* pMc) {
    uartControl_HandleTypeDef& uart = pMc->uart;
    for (int i = 0; i < rx_buffer_size; i++) {
        uart.Rx_Buffer[i] = 0;
    }
    uart.Rx_indx = 0;
}

void Usart_handle_rx(motorControl_HandleTypeDef* pMc) {
    uartControl_HandleTypeDef& uart = pMc->uart;
    const char recivedChar = static_cast<char>(USART1->RDR & 0xFFU);

    // Commands are 7-bit ASCII. A byte with bit 7 set is what the receiver decodes when it
    // comes back from a reply in the middle of the peer's last frame: the bits after that
    // frame come from the idle line and read 1. Such a fragment takes the line feed with it,
    // so, stored, it would stand in front of the next command and make it match nothing. It
    // is taken as a receive error: never stored, and the line it would join is dropped.
    if ((static_cast<unsigned char>(recivedChar) & 0x80U) != 0) {
        Usart_discard_line(pMc);
        return;
    }

    // A full line keeps its 20 columns: further characters are dropped until the line feed,
    // which still completes the line.
    const bool full = uart.Rx_indx >= rx_buffer_size;
    if (!full) {
        uart.Rx_Buffer[uart.Rx_indx] = recivedChar;
    }

    if (recivedChar == line_feed) {
        char Rx_Buffer[rx_buffer_size];
        for (int i = 0; i < rx_buffer_size; i++) {
            Rx_Buffer[i] = uart.Rx_Buffer[i];
            uart.Rx_Buffer[i] = 0;
        }
        uart.Rx_indx = 0;
        run_line(Rx_Buffer, pMc);
    }

    if (uart.Rx_indx < rx_buffer_size) {
        uart.Rx_indx = static_cast<std::uint8_t>(uart.Rx_indx + 1);
    }
    // A cleared line, or a NUL at the start of one, puts the next character in column 0.
    if (uart.Rx_Buffer[0] == 0) {
        uart.Rx_indx = 0;
    }
}
