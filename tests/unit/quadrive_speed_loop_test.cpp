// The 1 ms speed loop on the host register blocks: encoder speed, ramp, PI output, stop step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/device.h"
#include "quadrive/dc_library.h"

namespace {

class SpeedLoop : public ::testing::Test {
protected:
    void SetUp() override { start_fresh(); }

    // A zero-filled, initialised record and registers at their reset values.
    void start_fresh() {
        device.reset();
        m = motorControl_HandleTypeDef{};
        motorControl_Init(&m);
    }

    // One tick with the encoder counter at `count` for both of the tick's readings.
    void tick(std::uint32_t count) {
        TIM2->CNT.poke(count);
        main_motor_speed_control(&m);
    }
    void ticks(int n, std::uint32_t count) {
        for (int i = 0; i < n; i++) {
            tick(count);
        }
    }

    // Running in `direction` with no ramp in progress and the set-point held at `setpoint`:
    // with the encoder at rest, each tick's error is trunc(setpoint).
    void hold_setpoint(int direction, float setpoint) {
        motor_start(direction, 0, &m);
        ramp.rampBool = 0;
        ramp.setSpeedRamp = setpoint;
    }

    platform::HostDevice& device = platform::host_device();
    motorControl_HandleTypeDef m{};
    speedControl_HandleTypeDef& sc = m.speedControl;
    rampControl_HandleTypeDef& ramp = m.speedControl.rampControl;
    pidControl_HandleTypeDef& pi = m.speedControl.pidControl;
};

TEST(EncoderSpeed, ConvertsCountsPerMillisecondToRevPerMinute) {
    struct Case {
        std::uint32_t delta;
        float rpm;
    };
    const std::vector<Case> cases = {
        {0, 0.0f},
        {1, 3.0927834510803223f},
        {10, 30.92783546447754f},
        {97, 300.0f},
        {19400, 60000.0f},
        // 2^24 + 1 counts: the count is rounded to float (2^24) first, so not 51888300.
        {16777217, 51888296.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoder_speed(c.delta), c.rpm) << c.delta;
    }
}

// With the filter divisor 1 the filtered speed is the raw speed's whole part, so a single
// tick shows which raw speed the encoder sample gave.
TEST_F(SpeedLoop, EncoderSampleGivesTheRawSpeedInTheSetDirectionOnly) {
    struct Case {
        const char* name;
        int direction;
        std::uint32_t previous, count;
        float expected;
    };
    constexpr float kept = 50.0f;  // the previous tick's filtered speed
    const std::vector<Case> cases = {
        {"clockwise, rising", 1, 100, 197, 300.0f},
        {"clockwise, still", 1, 100, 100, 0.0f},
        {"clockwise, falling", 1, 100, 90, kept},
        {"clockwise, wrap through zero", 1, 0xFFFFFFF0U, 0x00000005U, kept},
        {"clockwise, up to the top", 1, 0xFFFFFFF0U, 0xFFFFFFFFU, 46.0f},  // 15 counts
        {"counter-clockwise, falling", 0, 100, 3, 300.0f},
        {"counter-clockwise, still", 0, 7, 7, 0.0f},
        {"counter-clockwise, rising", 0, 3, 100, kept},
        {"counter-clockwise, wrap through zero", 0, 3, 0xFFFFFFF0U, kept},
        // Back through zero against the direction compares as almost 2^32 counts in the set
        // direction: it is motion against it, and keeps the speed.
        {"clockwise, back through zero", 1, 0, 0xFFFFFFFFU, kept},
        {"counter-clockwise, back through zero", 0, 0xFFFFFFFFU, 0, kept},
    };
    for (const Case& c : cases) {
        start_fresh();
        m.adc.rcFilterCapacity = 1;
        sc.direction = c.direction;
        sc.RPM = kept;
        sc.filteredRpm = kept;
        m.encoder.prevPosition = c.previous;
        tick(c.count);
        EXPECT_EQ(m.encoder.position, c.count) << c.name;
        EXPECT_EQ(sc.filteredRpm, c.expected) << c.name;
        EXPECT_EQ(sc.RPM, sc.filteredRpm) << c.name;
    }
}

// An encoder resting on an edge jitters by a count; at the counter's 0 that steps back to
// 0xFFFFFFFF. The filtered speed of a motor at rest must stay 0 (it used to become -1 and stay
// there, so GETSPD said -1 and a stop at rest never zeroed the outputs).
TEST_F(SpeedLoop, OneCountJitterAcrossZeroAtRestKeepsTheSpeedAtZero) {
    for (const int direction : {1, 0}) {
        start_fresh();
        sc.direction = direction;
        for (const std::uint32_t count : {0xFFFFFFFFU, 0U, 0xFFFFFFFFU, 0U}) {
            tick(count);
            EXPECT_EQ(sc.filteredRpm, 0.0f) << direction << " " << count;
        }
    }
}

TEST_F(SpeedLoop, AfterAWrapTheNextTickMeasuresFromTheNewReading) {
    m.encoder.prevPosition = 0xFFFFFFF0U;
    tick(5);
    EXPECT_EQ(sc.filteredRpm, 0.0f);
    EXPECT_EQ(m.encoder.prevPosition, 5U);
    m.adc.rcFilterCapacity = 1;
    tick(5 + 97);
    EXPECT_EQ(sc.filteredRpm, 300.0f);
}

TEST_F(SpeedLoop, TheEndOfTickReadingIsAFreshOne) {
    // Counts that arrive between the two readings of a tick are not measured.
    std::vector<std::uint32_t> readings = {100, 104};
    device.on_read(TIM2->CNT, [&readings](std::uint32_t) {
        const std::uint32_t value = readings.front();
        readings.erase(readings.begin());
        return value;
    });
    main_motor_speed_control(&m);
    EXPECT_EQ(m.encoder.position, 100U);
    EXPECT_EQ(m.encoder.prevPosition, 104U);
}

TEST_F(SpeedLoop, AtRestTheFilteredSpeedFallsToZero) {
    sc.RPM = 29.0f;
    sc.filteredRpm = 29.0f;
    std::vector<float> got;
    for (int i = 0; i < 6; i++) {
        tick(0);
        got.push_back(sc.filteredRpm);
    }
    EXPECT_EQ(got, (std::vector<float>{14, 7, 3, 1, 0, 0}));
}

TEST_F(SpeedLoop, IdleTicksHoldThePiAtZeroAndWriteNoCompareRegister) {
    pi.integral = 500;
    pi.error = 7;
    tick(10);
    EXPECT_EQ(pi.integral, 0);
    EXPECT_EQ(pi.error, 0);
    EXPECT_TRUE(device.writes().empty());
}

TEST_F(SpeedLoop, StartFromIdleRampsUpIn601Ticks) {
    motor_start(1, 30, &m);
    std::vector<float> setpoints;
    for (int i = 0; i < 601; i++) {
        tick(0);
        setpoints.push_back(ramp.setSpeedRamp);
        if (i < 600) {
            ASSERT_EQ(ramp.rampBool, 1) << "tick " << i + 1;
            ASSERT_EQ(ramp.rampTimeCounter, i + 1);
        }
    }
    EXPECT_EQ(ramp.rampTime, 600);
    const float step = 30.0f / 600.0f;
    EXPECT_EQ(setpoints[0], 0.0f);
    EXPECT_EQ(setpoints[1], step * 1.0f);
    EXPECT_EQ(setpoints[2], step * 2.0f);
    EXPECT_EQ(setpoints[299], step * 299.0f);
    EXPECT_EQ(setpoints[599], step * 599.0f);
    EXPECT_EQ(setpoints[600], 30.0f);
    // The tick that reaches the target also ends the ramp.
    EXPECT_EQ(ramp.rampBool, 0);
    EXPECT_EQ(ramp.rampTimeCounter, 0);

    tick(0);
    EXPECT_EQ(ramp.setSpeedRamp, 30.0f);
}

TEST_F(SpeedLoop, ChangeSpeedDownRampsFromTheMeasuredSpeed) {
    motor_start(1, 100, &m);
    ramp.rampBool = 0;
    ramp.setSpeedRamp = 100.0f;
    sc.RPM = 100.0f;
    sc.filteredRpm = 100.0f;
    m.adc.rcFilterCapacity = 1;
    change_speed(40, &m);  // from 100: 60 rev/min at 50 per second, 1200 ticks

    m.encoder.prevPosition = 0;
    std::uint32_t count = 0;
    std::vector<float> setpoints;
    for (int i = 0; i < 1201; i++) {
        count += 32;  // about 99 rev/min: the error stays small, the speed is irrelevant here
        tick(count);
        setpoints.push_back(ramp.setSpeedRamp);
    }
    EXPECT_EQ(ramp.rampTime, 1200);
    const float step = 60.0f / 1200.0f;
    EXPECT_EQ(setpoints[0], 100.0f);
    EXPECT_EQ(setpoints[1], 100.0f - step * 1.0f);
    EXPECT_EQ(setpoints[600], 100.0f - step * 600.0f);
    EXPECT_EQ(setpoints[1200], 40.0f);
    EXPECT_EQ(ramp.rampBool, 0);
}

TEST_F(SpeedLoop, RampTimeIsTheFloatQuotientTruncated) {
    struct Case {
        int target, from;
        float rate;
        int expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {30, 0, 50.0f, 600},        {802, 0, 50.0f, 16040},
        {803, 0, 50.0f, 16059},  // 803 / 50 * 1000 rounds below 16060 in float
        {0, 803, 50.0f, 16059},  // ramping down, the same length
        {500, 30, 50.0f, 9400},     {100, 0, 12.5f, 8000},
        {100, 0, 0.0f, 2147483647},  // infinity saturates
        {100, 0, -50.0f, -2000},    {100, 0, 1e9f, 0},
        {100, 0, nan, 0},
    };
    for (const Case& c : cases) {
        start_fresh();
        motor_start(1, c.target, &m);
        ramp.lastSetSpeed = c.from;
        ramp.setSpeedRamp = static_cast<float>(c.from);
        sc.RPMs = c.rate;
        tick(0);
        EXPECT_EQ(ramp.rampTime, c.expected) << c.target << " from " << c.from << " at " << c.rate;
    }
}

TEST_F(SpeedLoop, ARampOfNoTicksGoesStraightToTheTarget) {
    for (const float rate :
         {1e9f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        for (const int target : {250, -20}) {
            start_fresh();
            motor_start(1, 100, &m);
            sc.RPM = 100.0f;
            change_speed(target, &m);
            ramp.setSpeedRamp = 100.0f;
            sc.RPMs = rate;
            tick(0);
            EXPECT_EQ(ramp.rampTime, 0) << rate;
            EXPECT_EQ(ramp.setSpeedRamp, static_cast<float>(target)) << rate << " " << target;
            EXPECT_EQ(ramp.rampBool, 0) << rate;
            EXPECT_EQ(ramp.rampTimeCounter, 0) << rate;
        }
    }
}

TEST_F(SpeedLoop, ANegativeRateEndsTheRampWhereItStands) {
    motor_start(1, 100, &m);
    ramp.setSpeedRamp = 12.5f;
    sc.RPMs = -50.0f;
    tick(0);
    EXPECT_EQ(ramp.setSpeedRamp, 12.5f);
    EXPECT_EQ(ramp.rampBool, 0);
}

TEST_F(SpeedLoop, ASetPointAlreadyAtTheTargetStaysAndTheRampWaits) {
    // A start repeated while running at the start speed: R = S already.
    motor_start(1, 30, &m);
    ramp.setSpeedRamp = 30.0f;
    ticks(5, 0);
    EXPECT_EQ(ramp.setSpeedRamp, 30.0f);
    EXPECT_EQ(ramp.rampBool, 1);
    EXPECT_EQ(ramp.rampTimeCounter, 0);
}

TEST_F(SpeedLoop, ATargetEqualToTheMeasuredSpeedKeepsTheOldRamp) {
    motor_start(1, 30, &m);
    ticks(100, 0);
    const float setpoint = ramp.setSpeedRamp;
    sc.RPM = 0.0f;
    change_speed(0, &m);  // S = L = 0
    tick(0);
    EXPECT_EQ(ramp.rampTime, 600);
    EXPECT_EQ(ramp.setSpeedRamp, setpoint);
    EXPECT_EQ(ramp.rampBool, 1);
}

TEST_F(SpeedLoop, PiOutputDrivesTheChannelOfTheDirection) {
    struct Case {
        int error, integral;
        std::uint32_t expected_compare;  // 77: the register kept its value
        std::uint8_t expected_integral_bool;
    };
    const std::vector<Case> cases = {
        {10, 100, 5, 1},   // 0.2 + 5.0 = 5.2
        {0, 20, 1, 1},     // exactly 1.0
        {5, 790, 39, 1},   // 39.6
        {0, 800, 77, 0},   // 40.0: at the limit, the integral is held
        {20, 900, 77, 0},  // beyond the limit
        {-3, 10, 77, 1},   // 0.44: below 1, nothing written
        {-50, 0, 77, 1},   // negative, nothing written
    };
    for (const int direction : {1, 0}) {
        for (const Case& c : cases) {
            start_fresh();
            hold_setpoint(direction, static_cast<float>(c.error));
            pi.integralBool = 0;  // so the tick uses the integral as given
            pi.integral = c.integral;
            TIM1->CCR2.poke(77);
            TIM1->CCR3.poke(77);
            tick(0);

            platform::Register& drive = direction == 1 ? TIM1->CCR3 : TIM1->CCR2;
            platform::Register& other = direction == 1 ? TIM1->CCR2 : TIM1->CCR3;
            EXPECT_EQ(pi.error, c.error);
            EXPECT_EQ(drive.peek(), c.expected_compare) << c.error << " " << c.integral;
            EXPECT_EQ(other.peek(), 0U) << "direction " << direction;
            EXPECT_EQ(pi.integralBool, c.expected_integral_bool) << c.error << " " << c.integral;
        }
    }
}

TEST_F(SpeedLoop, IntegralIsHeldAfterTheLimitAndResumesBelowIt) {
    hold_setpoint(1, 5.0f);
    pi.integral = 800;  // with error 5 added: 0.1 + 40.25, beyond the limit
    std::vector<int> integrals;
    std::vector<int> flags;
    for (const float setpoint : {5.0f, 5.0f, -60.0f, -60.0f}) {
        ramp.setSpeedRamp = setpoint;
        tick(0);
        integrals.push_back(pi.integral);
        flags.push_back(pi.integralBool);
    }
    // Tick 1 adds (the flag was 1 from the start) and reaches the limit; tick 2 is held; tick 3
    // is held too but comes below the limit; tick 4 adds again.
    EXPECT_EQ(integrals, (std::vector<int>{805, 805, 805, 745}));
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 1, 1}));
}

TEST_F(SpeedLoop, IntegralSaturatesAtThe32BitLimits) {
    struct Case {
        float setpoint;
        int integral, expected;
    };
    const std::vector<Case> cases = {
        {-1000.0f, -2147483647 - 1 + 10, -2147483647 - 1},
        {-1000.0f, -2147483647 - 1, -2147483647 - 1},
        {1000.0f, 2147483647 - 10, 2147483647},
    };
    for (const Case& c : cases) {
        start_fresh();
        hold_setpoint(1, c.setpoint);
        pi.integral = c.integral;
        tick(0);
        EXPECT_EQ(pi.integral, c.expected) << c.integral;
    }
}

TEST_F(SpeedLoop, StopStepCompletesARequestedStopAtRest) {
    motor_start(1, 30, &m);
    ticks(50, 0);
    motor_stop(&m);
    const float setpoint = ramp.setSpeedRamp;
    device.clear_log();

    tick(0);  // the speed reads 0: the stop completes at once

    EXPECT_EQ(sc.bools.motorIsRunning, 0);
    EXPECT_EQ(sc.bools.motorStoped, 0);
    EXPECT_EQ(ramp.lastSetSpeed, 0);
    EXPECT_EQ(TIM1->CCR3.peek(), 0U);
    EXPECT_EQ(TIM1->CCR2.peek(), 0U);
    // The running part of the tick wrote CCR2 and maybe CCR3; the stop step ends with CCR3 = 0
    // and then CCR2 = 0.
    const std::vector<platform::Access> writes = device.writes();
    ASSERT_GE(writes.size(), 2U);
    EXPECT_EQ(writes[writes.size() - 2], platform::Access::write("TIM1->CCR3", 0));
    EXPECT_EQ(writes.back(), platform::Access::write("TIM1->CCR2", 0));
    // The set-point is at rest with the motor; left for the next (idle) tick: the PI state,
    // the ramp counter.
    EXPECT_GT(setpoint, 0.0f);
    EXPECT_EQ(ramp.setSpeedRamp, 0.0f);
    EXPECT_NE(pi.integral, 0);

    tick(0);
    EXPECT_EQ(pi.integral, 0);
}

// A stop that completes before its down-ramp is through (the motor reversed or stalled): the
// next start still ramps from 0, as at power-up, and does not resume the old set-point.
TEST_F(SpeedLoop, AStartAfterAStopCompletedMidRampRampsFromZero) {
    motor_start(1, 30, &m);
    ticks(601, 0);  // the ramp to 30 is through
    sc.RPM = 250.0f;
    sc.filteredRpm = 250.0f;
    motor_stop(&m);  // ramps down from 250
    std::uint32_t count = 1000;
    m.encoder.prevPosition = count;
    for (int i = 0; i < 100; i++) {
        count += 40;  // still turning: about 124 rev/min
        tick(count);
    }
    EXPECT_GT(ramp.setSpeedRamp, 200.0f);  // far from 0 yet
    ticks(20, count);                      // the shaft stops dead: the stop completes
    ASSERT_EQ(sc.bools.motorIsRunning, 0);
    ASSERT_EQ(sc.bools.motorStoped, 0);
    EXPECT_EQ(ramp.setSpeedRamp, 0.0f);

    motor_start(1, 30, &m);
    tick(count);
    EXPECT_EQ(ramp.setSpeedRamp, 0.0f);
    tick(count);
    EXPECT_EQ(ramp.setSpeedRamp, 0.05f);
    ticks(599, count);  // the 601st running tick reaches the target
    EXPECT_EQ(ramp.setSpeedRamp, 30.0f);
}

// A direction change while running (DIRECT stops first, then sets `direction`): until the stop
// is through, the loop measures and drives the way the shaft turns, so the turning shaft reads
// as a speed that the ramp brings down, and the other channel is never driven. Taken at once,
// the new direction froze the speed (motion against it) and drove the other channel with the
// old integral: the motor reversed instead of stopping.
TEST_F(SpeedLoop, ADirectionChangeWhileRunningStopsInTheOldDirectionFirst) {
    for (const int from : {1, 0}) {
        SCOPED_TRACE(from);
        start_fresh();
        sc.direction = from;
        motor_start(from, 30, &m);
        ticks(601, 0);
        std::uint32_t count = 100000;
        const auto turn = [&](std::uint32_t counts) {
            count = from == 1 ? count + counts : count - counts;
            tick(count);
        };
        m.encoder.prevPosition = count;
        for (int i = 0; i < 200; i++) turn(10);  // about 31 rev/min
        pi.integral = 600;                       // what holding a higher speed leaves
        motor_stop(&m);
        sc.direction = 1 - from;
        platform::Register& drive = from == 1 ? TIM1->CCR3 : TIM1->CCR2;
        platform::Register& other = from == 1 ? TIM1->CCR2 : TIM1->CCR3;
        std::uint32_t counts = 10;
        for (int i = 0; i < 200 && sc.bools.motorIsRunning != 0; i++) {
            if (i % 20 == 19 && counts > 0) counts--;  // the shaft slows with the ramp
            turn(counts);
            if (counts > 0) {
                EXPECT_NEAR(sc.filteredRpm, encoder_speed(counts), 3.5f) << i;
            }
            EXPECT_EQ(other.peek(), 0U) << i;
            if (HasFailure()) return;
        }
        EXPECT_GT(drive.peek(), 0U);
        ticks(20, count);  // at rest: the stop completes
        ASSERT_EQ(sc.bools.motorIsRunning, 0);
        EXPECT_EQ(sc.bools.motorStoped, 0);

        // The new direction from the next start on.
        hold_setpoint(sc.direction, 100.0f);
        tick(count);
        EXPECT_EQ(sc.runningDirection, 1 - from);
        EXPECT_GT(other.peek(), 0U);
        EXPECT_EQ(drive.peek(), 0U);
    }
}

TEST_F(SpeedLoop, StopRequestedWhileIdleCompletesOnTheNextTick) {
    motor_stop(&m);
    tick(0);
    EXPECT_EQ(sc.bools.motorStoped, 0);
    EXPECT_EQ(device.writes(), (std::vector<platform::Access>{
                                   platform::Access::write("TIM1->CCR3", 0),
                                   platform::Access::write("TIM1->CCR2", 0),
                               }));
}

TEST_F(SpeedLoop, StopWaitsUntilTheSpeedIsBelowOne) {
    // Moving against the direction keeps RPM at the previous filtered speed, 1.0.
    motor_stop(&m);
    sc.RPM = 1.0f;
    sc.filteredRpm = 1.0f;
    m.encoder.prevPosition = 1000;
    tick(990);
    EXPECT_EQ(sc.RPM, 1.0f);
    EXPECT_EQ(sc.bools.motorStoped, 1);
    EXPECT_TRUE(device.writes().empty());

    tick(990);  // at rest: 1 filters down to 0
    EXPECT_EQ(sc.bools.motorStoped, 0);
}

TEST_F(SpeedLoop, RunningAndStoppingFollowsTheRampDownToAStop) {
    // A whole stop from a measured 20 rev/min: the ramp takes 400 ticks, the encoder then
    // stands still, and the stop completes once the filtered speed is 0.
    motor_start(1, 30, &m);
    sc.RPM = 20.0f;
    sc.filteredRpm = 20.0f;
    ramp.setSpeedRamp = 20.0f;
    motor_stop(&m);
    std::uint32_t count = 1000;
    m.encoder.prevPosition = count;
    int ticks_to_stop = 0;
    while (sc.bools.motorIsRunning != 0 && ticks_to_stop < 1000) {
        if (ramp.setSpeedRamp > 0.0f) {
            count += 6;  // about 18.6 rev/min while the set-point ramps
        }
        tick(count);
        ticks_to_stop++;
    }
    EXPECT_EQ(ramp.rampTime, 400);
    EXPECT_EQ(sc.bools.motorStoped, 0);
    EXPECT_EQ(sc.filteredRpm, 0.0f);
    EXPECT_GT(ticks_to_stop, 400);
    EXPECT_LT(ticks_to_stop, 420);
}

}  // namespace
