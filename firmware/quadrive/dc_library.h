#pragma once
// The motor control record of quadrive and everything that works on it: initialisation, the
// motor commands, the speed filter, the 1 kHz speed loop and the serial command interpreter.
//
// Every operation takes the record last, as `pMc`. The record is shared by the TIM3 tick
// (priority 0), the USART1 receive interrupt (priority 1) and the main loop, without locks:
// each field is a naturally aligned byte or word written by one store.
//
// Flags and the receive index are 8-bit unsigned, as on the target (where plain char is
// unsigned), so host builds behave the same.
#include <cstdint>

// The speed controller's PI gains and state. Also part of the position-control record, which
// nothing reads.
struct pidControl_HandleTypeDef {
    int output;                 // initialised, never used
    int integral;               // sum of the per-tick errors; held at 0 while not running
    int error;                  // set-point minus speed of the current tick, rev/min
    std::uint8_t integralBool;  // 1: the next tick adds its error to `integral`
    float Kp;                   // compare counts per rev/min of error
    float Ki;                   // compare counts per unit of `integral`
};

struct boolsControlSpeed_HandleTypeDef {
    std::uint8_t motorStoped;     // a stop was requested and has not completed yet
    std::uint8_t motorIsRunning;  // ramp and PI run every tick
};

struct rampControl_HandleTypeDef {
    float setSpeedRamp;     // the ramped set-point the PI follows, rev/min
    int lastSetSpeed;       // where the current ramp starts, rev/min
    int rampTimeCounter;    // ticks taken so far in the current ramp
    int rampTime;           // length of the current ramp, ticks (1 ms each)
    std::uint8_t rampBool;  // a ramp is in progress
};

struct speedControl_HandleTypeDef {
    float RPM;          // speed, rev/min: raw within a tick, equal to filteredRpm outside
    float filteredRpm;  // low-pass filtered speed: a whole number, never negative
    float RPMs;         // ramp rate, rev/min per second
    int setSpeed;       // target speed, rev/min
    int direction;      // 1 clockwise, 0 counter-clockwise
    // The direction the loop measures and drives in: `direction`, except while a stop is in
    // progress, when it stays the one the motor was turning in until the stop completes.
    int runningDirection;
    pidControl_HandleTypeDef pidControl;
    boolsControlSpeed_HandleTypeDef bools;
    rampControl_HandleTypeDef rampControl;
};

struct boolsControlPosition_HandleTypeDef {
    std::uint8_t holdPosition;
    std::uint8_t positionRunningBool;
};

// Position-control state: initialised and cleared by the commands, read by nothing.
struct positionControl_HandleTypeDef {
    boolsControlPosition_HandleTypeDef bools;
    pidControl_HandleTypeDef pidControl;
    int rotationsDone;
    int degToSteps;
    int posSpeed;
    int numberOfRotates;
    int newPosition;
    int whenToStartSlow;
};

struct encoderControl_HandleTypeDef {
    std::uint32_t position;        // TIM2->CNT at the start of the current tick
    std::uint32_t prevPosition;    // TIM2->CNT at the end of the previous tick
    std::uint32_t positionActual;  // initialised, never used
};

// The receive line. Between two interrupts every column from Rx_indx on holds 0.
inline constexpr int rx_buffer_size = 20;
struct uartControl_HandleTypeDef {
    std::uint8_t Rx_indx;  // the column the next character goes to (rx_buffer_size: line full)
    char Rx_Buffer[rx_buffer_size];
};

struct adcControl_HandleTypeDef {
    std::uint16_t rcFilterCapacity;  // divisor of the speed filter, at least 1
};

struct motorControl_HandleTypeDef {
    speedControl_HandleTypeDef speedControl;
    positionControl_HandleTypeDef positionControl;
    encoderControl_HandleTypeDef encoder;
    uartControl_HandleTypeDef uart;
    adcControl_HandleTypeDef adc;
};

// The one record of the program, defined in main.cpp.
extern motorControl_HandleTypeDef myMotor;

// The start values; the filtered speed, the receive buffer and a few position fields keep
// what the zero-filled storage gave them.
void motorControl_Init(motorControl_HandleTypeDef* pMc);

// Runs in `direct` towards `speed`, ramping up from 0 rev/min.
void motor_start(int direct, int speed, motorControl_HandleTypeDef* pMc);

// Requests a stop: the set-point ramps to 0 and the speed loop completes the stop at rest.
void motor_stop(motorControl_HandleTypeDef* pMc);

// New target; while running, a new ramp starts from the measured speed.
void change_speed(int newSpeed, motorControl_HandleTypeDef* pMc);

// One fixed-point low-pass step of filteredRpm towards RPM.
void filterRPM(motorControl_HandleTypeDef* pMc);

// The speed, rev/min, of an encoder with 19 400 counts per revolution that moved `delta`
// counts in the 1 ms between two samples: about 3.0928 rev/min per count.
float encoder_speed(std::uint32_t delta);

// One 1 ms tick: encoder sample, speed, filter, ramp, PI, PWM compare, stop step. Reads
// TIM2->CNT, writes TIM1->CCR2 and TIM1->CCR3.
void main_motor_speed_control(motorControl_HandleTypeDef* pMc);

// Empties the receive line (all columns 0, index 0): a line that lost characters to an
// overrun is dropped rather than run or merged with the next one.
void Usart_discard_line(motorControl_HandleTypeDef* pMc);

// Consumes one received character (one read of USART1->RDR); a line feed completes the line
// and runs its command.
void Usart_handle_rx(motorControl_HandleTypeDef* pMc);
