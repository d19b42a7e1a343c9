// The motor record: its initialisation, the three motor commands and the speed filter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quadrive/dc_library.h"

namespace {

// Calls the functions that work on the motor record alone and compares its fields, with no
// register or timer tick involved. The commands do not move the motor: they set flags, the target
// and the ramp's start, which the speed loop picks up later. motorControl_Init has to come before
// the others, because filterRPM divides by the rcFilterCapacity it sets; motor_stop and
// change_speed then depend on the motorIsRunning flag that motor_start sets.
TEST(MotorControlInit, SetsTheStartValuesAndLeavesTheRest) {
    // Filled with a marker byte instead of zeros, to see what the initialiser leaves alone.
    motorControl_HandleTypeDef m;
    // Not zero, so a field the initialiser skips can be told from one it sets to 0.
    std::memset(&m, 0x5A, sizeof m);
    float marker_float;
    int marker_int;
    std::memset(&marker_float, 0x5A, sizeof marker_float);
    std::memset(&marker_int, 0x5A, sizeof marker_int);

    motorControl_Init(&m);

    const speedControl_HandleTypeDef& sc = m.speedControl;
    EXPECT_EQ(sc.setSpeed, 30);
    EXPECT_EQ(sc.RPMs, 50.0f);
    EXPECT_EQ(sc.RPM, 0.0f);
    EXPECT_EQ(sc.direction, 1);
    EXPECT_EQ(sc.bools.motorIsRunning, 0);
    EXPECT_EQ(sc.bools.motorStoped, 0);
    EXPECT_EQ(sc.pidControl.output, 0);
    EXPECT_EQ(sc.pidControl.integral, 0);
    EXPECT_EQ(sc.pidControl.error, 0);
    EXPECT_EQ(sc.pidControl.integralBool, 1);
    // The f suffix matters: 0.02 as a double differs from the float stored here, and the
    // comparison would fail.
    EXPECT_EQ(sc.pidControl.Kp, 0.02f);
    EXPECT_EQ(sc.pidControl.Ki, 0.05f);
    EXPECT_EQ(sc.rampControl.setSpeedRamp, 0.0f);
    EXPECT_EQ(sc.rampControl.lastSetSpeed, 0);
    EXPECT_EQ(sc.rampControl.rampTimeCounter, 0);
    EXPECT_EQ(sc.rampControl.rampTime, 0);
    EXPECT_EQ(sc.rampControl.rampBool, 0);
    EXPECT_EQ(m.encoder.position, 0U);
    EXPECT_EQ(m.encoder.prevPosition, 0U);
    EXPECT_EQ(m.encoder.positionActual, 0U);
    const positionControl_HandleTypeDef& pc = m.positionControl;
    EXPECT_EQ(pc.bools.holdPosition, 0);
    EXPECT_EQ(pc.bools.positionRunningBool, 0);
    EXPECT_EQ(pc.rotationsDone, 0);
    EXPECT_EQ(pc.degToSteps, 0);
    EXPECT_EQ(pc.numberOfRotates, 0);
    EXPECT_EQ(pc.newPosition, 0);
    EXPECT_EQ(pc.whenToStartSlow, 0);
    EXPECT_EQ(pc.pidControl.output, 0);
    EXPECT_EQ(pc.pidControl.integral, 0);
    EXPECT_EQ(pc.pidControl.error, 0);
    EXPECT_EQ(pc.pidControl.integralBool, 1);
    EXPECT_EQ(m.adc.rcFilterCapacity, 2);
    EXPECT_EQ(m.uart.Rx_indx, 0);

    // Not written: zero-filled storage is what gives them their start value.
    EXPECT_EQ(std::memcmp(&sc.filteredRpm, &marker_float, sizeof marker_float), 0);
    EXPECT_EQ(std::memcmp(&pc.posSpeed, &marker_int, sizeof marker_int), 0);
    EXPECT_EQ(std::memcmp(&pc.pidControl.Kp, &marker_float, sizeof marker_float), 0);
    EXPECT_EQ(std::memcmp(&pc.pidControl.Ki, &marker_float, sizeof marker_float), 0);
    // Only the index of the receive line is reset; the columns keep what they held.
    for (const char c : m.uart.Rx_Buffer) {
        EXPECT_EQ(c, 0x5A);
    }
}

class MotorCommands : public ::testing::Test {
protected:
    void SetUp() override { motorControl_Init(&m); }

    // Stands in for the ticks that would bring the motor to a speed. The start's own ramp remains
    // set, with rampBool 1 and lastSetSpeed 0.
    void run_at(float rpm) {
        motor_start(1, 30, &m);
        m.speedControl.RPM = rpm;
        m.speedControl.filteredRpm = rpm;
    }

    motorControl_HandleTypeDef m{};
    speedControl_HandleTypeDef& sc = m.speedControl;
    rampControl_HandleTypeDef& ramp = m.speedControl.rampControl;
};

TEST_F(MotorCommands, StartSetsTheRampFromZeroAndRunsLast) {
    // The fields below get values other than 0, so that a reset shows.
    m.positionControl.bools.holdPosition = 1;
    m.positionControl.bools.positionRunningBool = 1;
    ramp.setSpeedRamp = 12.0f;
    ramp.rampTime = 77;
    ramp.rampTimeCounter = 5;
    ramp.lastSetSpeed = 9;
    sc.pidControl.integral = 44;

    motor_start(0, 250, &m);

    EXPECT_EQ(m.positionControl.bools.holdPosition, 0);
    EXPECT_EQ(m.positionControl.bools.positionRunningBool, 0);
    EXPECT_EQ(ramp.rampTimeCounter, 0);
    EXPECT_EQ(ramp.rampBool, 1);
    EXPECT_EQ(ramp.lastSetSpeed, 0);
    EXPECT_EQ(sc.setSpeed, 250);
    EXPECT_EQ(sc.direction, 0);
    EXPECT_EQ(sc.bools.motorIsRunning, 1);
    EXPECT_EQ(sc.bools.motorStoped, 0);
    // The set-point, the ramp length and the PI state are not reset.
    EXPECT_EQ(ramp.setSpeedRamp, 12.0f);
    // The speed loop works out the length itself on the ramp's first tick: 250 from 0 at 50 per
    // second is 5000 ticks, so the old 77 is replaced there.
    EXPECT_EQ(ramp.rampTime, 77);
    EXPECT_EQ(sc.pidControl.integral, 44);
}

TEST_F(MotorCommands, ChangeSpeedWhileIdleOnlyStoresTheTarget) {
    change_speed(100, &m);
    EXPECT_EQ(sc.setSpeed, 100);
    EXPECT_EQ(ramp.rampBool, 0);
    EXPECT_EQ(ramp.lastSetSpeed, 0);

    motor_start(1, 30, &m);
    EXPECT_EQ(sc.setSpeed, 30);
}

TEST_F(MotorCommands, ChangeSpeedWhileRunningRampsFromTheMeasuredSpeed) {
    run_at(29.0f);
    // A used counter and a cleared flag show that change_speed begins the new ramp from its first
    // tick.
    ramp.rampTimeCounter = 123;
    ramp.rampBool = 0;

    change_speed(100, &m);

    EXPECT_EQ(ramp.lastSetSpeed, 29);
    EXPECT_EQ(sc.setSpeed, 100);
    EXPECT_EQ(ramp.rampTimeCounter, 0);
    EXPECT_EQ(ramp.rampBool, 1);
}

TEST_F(MotorCommands, ChangeSpeedTakesAnyValueUnchecked) {
    // The minimum is written as -2147483647 - 1 because 2147483648 does not fit an int.
    for (const int speed : {-20, 0, 2147483647, -2147483647 - 1}) {
        change_speed(speed, &m);
        EXPECT_EQ(sc.setSpeed, speed);
    }
}

TEST_F(MotorCommands, StopWhileIdleRequestsTheStopWithoutARamp) {
    m.positionControl.bools.holdPosition = 1;
    motor_stop(&m);
    EXPECT_EQ(sc.bools.motorStoped, 1);
    EXPECT_EQ(sc.bools.motorIsRunning, 0);
    EXPECT_EQ(sc.setSpeed, 0);
    // With no motion to bring down, only the request is set; the next tick's stop step completes
    // it.
    EXPECT_EQ(ramp.rampBool, 0);
    EXPECT_EQ(m.positionControl.bools.holdPosition, 0);
}

TEST_F(MotorCommands, StopWhileRunningRampsDownFromTheMeasuredSpeed) {
    run_at(123.7f);
    motor_stop(&m);
    EXPECT_EQ(sc.bools.motorStoped, 1);
    EXPECT_EQ(sc.bools.motorIsRunning, 1);
    // The ramp's start is an int, so 123.7 is cut to 123. motorIsRunning stays 1 to keep the speed
    // loop working until the stop completes.
    EXPECT_EQ(ramp.lastSetSpeed, 123);
    EXPECT_EQ(sc.setSpeed, 0);
    EXPECT_EQ(ramp.rampBool, 1);
}

TEST_F(MotorCommands, StartWhileStoppingKeepsTheStopRequest) {
    run_at(40.0f);
    motor_stop(&m);
    motor_start(0, 30, &m);
    EXPECT_EQ(sc.bools.motorStoped, 1);
    EXPECT_EQ(sc.bools.motorIsRunning, 1);
    // The start replaces the ramp from 40 down to 0 by one from 0 up to 30, while the stop request
    // stays pending.
    EXPECT_EQ(ramp.lastSetSpeed, 0);
    EXPECT_EQ(ramp.rampBool, 1);
    EXPECT_EQ(sc.setSpeed, 30);
    EXPECT_EQ(sc.direction, 0);
}

struct FilterCase {
    const char* name;
    float start;
    float raw;
    std::vector<float> expected;  // filteredRpm after each step
};

// The gap between the whole parts is scaled by 32, divided by 2 and shifted right by 5. Rising
// from 15 to 30: 15 * 32 / 2 = 240, >> 5 = 7, so 22; a gap of 1 gives 16 >> 5 = 0 and the speed
// stays. Falling from 3 to 0: -48 >> 5 = -2, so 1.
TEST(FilterRpm, MovesHalfTheWholeNumberGapPerStepRoundedDown) {
    const std::vector<FilterCase> cases = {
        // Rising, it stops one below the raw speed's whole part.
        {"rising", 0.0f, 30.9f, {15, 22, 26, 28, 29, 29, 29}},
        // Falling, it reaches the raw speed exactly.
        {"falling to rest", 29.0f, 0.0f, {14, 7, 3, 1, 0, 0}},
        {"below one", 1.0f, 0.7f, {0}},
        {"equal", 17.0f, 17.0f, {17, 17}},
        {"a gap of one", 4.0f, 5.0f, {4}},
    };
    for (const FilterCase& c : cases) {
        motorControl_HandleTypeDef m{};
        motorControl_Init(&m);
        m.speedControl.filteredRpm = c.start;
        std::vector<float> got;
        for (std::size_t i = 0; i < c.expected.size(); i++) {
            m.speedControl.RPM = c.raw;
            filterRPM(&m);
            got.push_back(m.speedControl.filteredRpm);
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(FilterRpm, DivisorSetsTheFractionOfTheGap) {
    struct Case {
        std::uint16_t divisor;
        float start, raw, expected;
    };
    const std::vector<Case> cases = {
        {1, 0.0f, 30.9f, 30.0f},   // the whole gap at once
        {4, 0.0f, 100.0f, 25.0f},  // a quarter
        {4, 100.0f, 0.0f, 75.0f},  // a quarter down
        {3, 0.0f, 10.0f, 3.0f},    // 320 / 3 = 106, >> 5 = 3
        {3, 10.0f, 0.0f, 6.0f},    // -320 / 3 = -106 (toward zero), >> 5 = -4 (toward -inf)
    };
    for (const Case& c : cases) {
        motorControl_HandleTypeDef m{};
        motorControl_Init(&m);
        // Set after the initialiser, which would put the divisor back to 2.
        m.adc.rcFilterCapacity = c.divisor;
        m.speedControl.filteredRpm = c.start;
        m.speedControl.RPM = c.raw;
        filterRPM(&m);
        EXPECT_EQ(m.speedControl.filteredRpm, c.expected) << c.divisor << " " << c.start;
    }
}

}  // namespace
