// The motor controller on its bench: H-bridge, gear motor and encoder, one serial wire.
//
// What the firmware controls is its own measurement: the speed it filters counts the encoder
// from the tick's first counter reading to its second, so the counts that arrive while the tick
// handler runs (about 70 us of every 1000) are not measured and the shaft turns some 7 % faster
// than the filtered speed says. The bench's readings are the shaft's; the tests compare each
// side with what it should be.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/quadrive_bench.h"
#include "instrument.h"

namespace {

using namespace e2e;

// The fields of myMotor the tests read.
constexpr std::string_view kFilteredRpm = "speedControl.filteredRpm";
constexpr std::string_view kRampRate = "speedControl.RPMs";
constexpr std::string_view kSetSpeed = "speedControl.setSpeed";
constexpr std::string_view kDirection = "speedControl.direction";
constexpr std::string_view kSetPointRamp = "speedControl.rampControl.setSpeedRamp";
constexpr std::string_view kLastSetSpeed = "speedControl.rampControl.lastSetSpeed";
constexpr std::string_view kRampTime = "speedControl.rampControl.rampTime";
constexpr std::string_view kRxIndex = "uart.Rx_indx";
constexpr std::string_view kRxBuffer = "uart.Rx_Buffer";
constexpr std::uint32_t kRecordSize = 160;

// The shaft's speed over a window by the encoder's count: its own mean, whatever the ripple.
constexpr double kCountsPerRev = 19400.0;

class QuadriveBench : public ::testing::Test {
protected:
    QuadriveBench() { q.run_until(50 * kMs); }

    float filtered() { return q.field<float>("myMotor", kFilteredRpm); }

    // The mean of the filtered speed, sampled every millisecond over `window`.
    double mean_filtered(Picos window) {
        double sum = 0.0;
        const int n = static_cast<int>(window / kMs);
        for (int i = 0; i < n; ++i) {
            q.run_for(kMs);
            sum += filtered();
        }
        return sum / n;
    }

    // The shaft's mean speed over `window`, rev/min, signed (clockwise positive).
    double shaft_rpm(Picos window) {
        const long long c0 = std::stoll(q.reading("encoder"));
        q.run_for(window);
        const long long c1 = std::stoll(q.reading("encoder"));
        return static_cast<double>(c1 - c0) / kCountsPerRev * 60.0 / sim::to_seconds(window);
    }

    // Sends GETSPD and returns the number of the reply, checking its form and that it is the
    // filtered speed of the moment the line feed was taken in (a tick may fall in between: then
    // either value).
    int get_speed() {
        const std::size_t from = q.received_count();
        const Picos done = q.send("GETSPD\n");
        q.run_until(done - kCharTime / 10);  // the stop bit begins: the line feed is not in yet
        const int before = static_cast<int>(filtered());
        q.run_until(done + 100 * kUs);
        const int after = static_cast<int>(filtered());
        const std::string reply = q.run_until_received("\r\n", 40 * kMs, from);
        const std::string prefix = "Motor Speed: ";
        EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply;
        EXPECT_EQ(reply.substr(reply.size() - 3), " \r\n") << reply;
        const int value = std::atoi(reply.c_str() + prefix.size());
        EXPECT_EQ(reply, prefix + std::to_string(value) + " \r\n");
        EXPECT_TRUE(value == before || value == after) << value << " " << before << " " << after;
        return value;
    }

    // As a probe on the pad sees it: a pad whose level is computed is driven to it first.
    bool pad_driven_low(const char* name) {
        sim::Pad& p = q.pad(name);
        p.sample();
        return p.chip_driving() && !p.level();
    }

    Instrument q{"quadrive"};
};

TEST_F(QuadriveBench, AfterStartUpBothPwmPadsAreDrivenLowAndTheMotorRests) {
    ASSERT_EQ(q.global_size("myMotor"), kRecordSize);
    EXPECT_EQ(q.field<float>("myMotor", kRampRate), 50.0f);
    EXPECT_EQ(q.field<int>("myMotor", kSetSpeed), 30);
    EXPECT_EQ(q.field<int>("myMotor", kDirection), 1);
    EXPECT_TRUE(pad_driven_low("PA11"));
    EXPECT_TRUE(pad_driven_low("PA12"));
    q.run_for(200 * kMs);
    EXPECT_TRUE(pad_driven_low("PA11"));
    EXPECT_TRUE(pad_driven_low("PA12"));
    EXPECT_EQ(q.reading("speed"), "0.0");
    EXPECT_EQ(q.reading("encoder"), "0");
    EXPECT_EQ(get_speed(), 0);
    EXPECT_EQ(q.received(), "Motor Speed: 0 \r\n");  // 17 characters, nothing else on the wire
}

TEST_F(QuadriveBench, StartTurnsClockwiseAtAbout30AndGetspdReportsTheFilteredSpeed) {
    q.type("STARTM\n");
    q.run_for(1500 * kMs);  // 600 ms ramp, then the controller settles
    EXPECT_EQ(q.reading("direction"), "cw");
    EXPECT_TRUE(pad_driven_low("PA11"));
    EXPECT_GT(q.reading_number("duty.cw"), 0.0);
    EXPECT_LE(q.reading_number("duty.cw"), 100.0 * 39 / 101 + 0.05);  // the PI's limit

    const double measured = mean_filtered(2 * kS);
    EXPECT_NEAR(measured, 30.0, 1.5);
    const double shaft = shaft_rpm(2 * kS);
    EXPECT_GT(shaft, 29.0);
    EXPECT_LT(shaft, 34.0);  // 30 and the counts the tick does not see

    for (int i = 0; i < 3; ++i) {
        const int v = get_speed();
        EXPECT_GE(v, 15);
        EXPECT_LE(v, 45);
        q.run_for(77 * kMs);
    }
    // The reply left on PB7 with the pins swapped; none of it reached the receive line.
    EXPECT_EQ(q.field<std::uint8_t>("myMotor", kRxIndex), 0u);
    for (std::uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(q.element<char>("myMotor", kRxBuffer, i), 0) << i;
    }
    EXPECT_EQ(lines(q.received()).size(), 3u);
}

struct RampCase {
    const char* rate_command;  // nullptr: the default 50 rev/min per second
    double rate;
};

class QuadriveRamp : public QuadriveBench, public ::testing::WithParamInterface<RampCase> {};

// The set-point runs linearly from the measured speed to 500 at the ramp rate: about 9.4 s at
// the default 50 rev/min per second, half that after ACCELE 100. The filtered speed follows it.
TEST_P(QuadriveRamp, SetspdRampsTo500InTheTimeTheRateGives) {
    q.type("STARTM\n");
    q.run_for(1500 * kMs);
    if (GetParam().rate_command != nullptr) {
        q.type(GetParam().rate_command);
        q.run_for(2 * kMs);  // the main loop acts on the line a little after its last stop bit
    }
    EXPECT_EQ(q.field<float>("myMotor", kRampRate), static_cast<float>(GetParam().rate));
    const Picos t0 = q.send("SETSPD 500\n");
    q.run_until(t0 + 2 * kMs);
    const int from = q.field<int>("myMotor", kLastSetSpeed);
    EXPECT_NEAR(from, 30, 15);  // the measured speed when the command came
    const double ramp_s = (500 - from) / GetParam().rate;
    const float ticks = static_cast<float>(500 - from) / static_cast<float>(GetParam().rate);
    EXPECT_EQ(q.field<int>("myMotor", kRampTime), static_cast<int>(ticks * 1000.0f));

    // Along the ramp: the mean filtered speed over 200 ms around each point.
    for (double f : {0.25, 0.5, 0.75}) {
        q.run_until(t0 + sim::from_seconds(f * ramp_s) - 100 * kMs);
        const double expected = from + (500 - from) * f;
        EXPECT_NEAR(mean_filtered(200 * kMs), expected, 25.0) << f;
    }
    // Not there before the ramp's end, there after it.
    q.run_until(t0 + sim::from_seconds(ramp_s - 0.6));
    EXPECT_LT(mean_filtered(200 * kMs), 490.0);
    q.run_until(t0 + sim::from_seconds(ramp_s + 0.5));
    EXPECT_NEAR(mean_filtered(1 * kS), 500.0, 5.0);
    const double shaft = shaft_rpm(1 * kS);
    EXPECT_GT(shaft, 500.0);
    EXPECT_LT(shaft, 560.0);
    EXPECT_NEAR(get_speed(), 500, 30);
}

INSTANTIATE_TEST_SUITE_P(Rates, QuadriveRamp,
                         ::testing::Values(RampCase{nullptr, 50.0},
                                           RampCase{"ACCELE 100\n", 100.0}),
                         [](const auto& info) {
                             return "rate" + std::to_string(static_cast<int>(info.param.rate));
                         });

TEST_F(QuadriveBench, StopBringsTheMotorToRestWithBothPadsLow) {
    q.type("STARTM\n");
    q.run_for(1500 * kMs);
    q.type("STOPMT\n");
    // The set-point ramps down from the measured speed at 20 ms per rev/min, the filtered speed
    // reaches 0, the stop step zeroes both outputs; the shorted motor then stops.
    q.run_for(2 * kS);
    EXPECT_EQ(filtered(), 0.0f);
    EXPECT_TRUE(pad_driven_low("PA11"));
    EXPECT_TRUE(pad_driven_low("PA12"));
    EXPECT_EQ(q.reading("bridge"), "off");
    EXPECT_EQ(q.reading("direction"), "stopped");
    const std::string count = q.reading("encoder");
    q.run_for(500 * kMs);
    EXPECT_EQ(q.reading("encoder"), count);
    EXPECT_TRUE(pad_driven_low("PA12"));
    EXPECT_EQ(get_speed(), 0);
}

TEST_F(QuadriveBench, DirectCcwThenStartTurnsTheOtherWayWithTheEncoderCountingDown) {
    q.type("DIRECT CCW\n");
    q.run_for(50 * kMs);
    EXPECT_EQ(q.field<int>("myMotor", kDirection), 0);
    EXPECT_EQ(q.reading("speed"), "0.0");  // a direction change does not start the motor
    q.type("STARTM\n");
    q.run_for(1500 * kMs);
    EXPECT_EQ(q.reading("direction"), "ccw");
    EXPECT_TRUE(pad_driven_low("PA12"));
    EXPECT_GT(q.reading_number("duty.ccw"), 0.0);
    const double shaft = shaft_rpm(2 * kS);
    EXPECT_LT(shaft, -29.0);
    EXPECT_GT(shaft, -34.0);
    EXPECT_LT(std::stoll(q.reading("encoder")), 0);
    EXPECT_NEAR(mean_filtered(1 * kS), 30.0, 2.0);  // the firmware's speed has no sign
}

// A start after a stop that beat its ramp: the stop completes with the set-point where the
// down-ramp had got to, and the next start must still ramp from 0 to 30 rev/min.
class QuadriveStartAfterStop : public QuadriveBench {
protected:
    // STARTM, then the filtered speed and the shaft settle about 30 rev/min counter-clockwise
    // or clockwise.
    void expect_start_reaches_30(double sign) {
        const Picos t0 = q.send("STARTM\n");
        q.run_until(t0 + 300 * kMs);  // halfway up the 600 ms ramp: well below 30
        EXPECT_LT(filtered(), 25.0f);
        q.run_until(t0 + 1500 * kMs);
        EXPECT_NEAR(mean_filtered(2 * kS), 30.0, 2.0);
        const double shaft = sign * shaft_rpm(2 * kS);
        EXPECT_GT(shaft, 25.0);
        EXPECT_LT(shaft, 36.0);
        const int v = get_speed();
        EXPECT_GE(v, 15);
        EXPECT_LE(v, 45);
    }
};

// A reversal while running: DIRECT CCW at about 250 rev/min on the way to 500 stops the motor
// in the direction it turns (the set-point ramps down from the measured speed, about 5 s), and
// only the next start turns it the other way, ramping from 0. The stop must not depend on the
// speed's trajectory, so the command comes at several moments of the loop's hunting and with
// the motor stepped on other grids: the shaft never turns back before it rests.
struct ReversalCase {
    int after_ms;  // DIRECT CCW this long after SETSPD 500's 4 s
    Picos motor_step;
};

class QuadriveReversal : public QuadriveStartAfterStop,
                         public ::testing::WithParamInterface<ReversalCase> {};

TEST_P(QuadriveReversal, ADirectWhileRunningStopsFirstThenStartRampsFrom0) {
    static_cast<sim::bench::QuadriveBench&>(q.bench()).set_motor_step(GetParam().motor_step);
    q.type("STARTM\n");
    q.run_for(900 * kMs);
    q.type("SETSPD 500\n");
    q.run_for(4 * kS + GetParam().after_ms * kMs);
    EXPECT_GT(filtered(), 150.0f);
    q.type("DIRECT CCW\n");
    long long count = std::stoll(q.reading("encoder"));
    Picos rested = 0;
    for (Picos t = 0; t < 7 * kS; t += 10 * kMs) {
        q.run_for(10 * kMs);
        const long long now = std::stoll(q.reading("encoder"));
        ASSERT_GE(now, count) << "turned back " << t / kMs << " ms after DIRECT CCW";
        count = now;
        if (rested == 0 && q.reading("direction") == "stopped") rested = t;
    }
    EXPECT_EQ(q.field<int>("myMotor", kDirection), 0);
    EXPECT_EQ(q.reading("direction"), "stopped");
    EXPECT_GT(rested, 3 * kS);  // the down-ramp, not a reversal, brought it to rest
    EXPECT_LT(rested, 6 * kS);
    EXPECT_EQ(q.field<float>("myMotor", kSetPointRamp), 0.0f);
    EXPECT_TRUE(pad_driven_low("PA11"));
    EXPECT_TRUE(pad_driven_low("PA12"));
    expect_start_reaches_30(-1.0);
}

// The moments and grids on which the direction, taken at once, reversed the motor instead.
INSTANTIATE_TEST_SUITE_P(Moments, QuadriveReversal,
                         ::testing::Values(ReversalCase{0, sim::bench::MotorStepper::kGridStep},
                                           ReversalCase{137, sim::bench::MotorStepper::kGridStep},
                                           ReversalCase{0, 20 * kUs}, ReversalCase{311, 30 * kUs},
                                           ReversalCase{311, 45 * kUs},
                                           ReversalCase{523,
                                                        sim::bench::MotorStepper::kChosenStep}),
                         [](const auto& info) {
                             const Picos step = info.param.motor_step;
                             return "after" + std::to_string(info.param.after_ms) + "ms_" +
                                    (step == sim::bench::MotorStepper::kChosenStep
                                         ? std::string("chosen_step")
                                         : "step" + std::to_string(step / kUs) + "us");
                         });

// A load the motor cannot turn: the set-point ramps to 300 while the shaft stands, STOPMT
// stops at once (the speed is 0 already), and with the load gone STARTM ramps to 30.
TEST_F(QuadriveStartAfterStop, AStallUnderLoadThenStartRampsFrom0) {
    q.set("motor.load", "100");
    q.type("STARTM\n");
    q.run_for(1 * kS);
    q.type("SETSPD 300\n");
    q.run_for(3 * kS);
    EXPECT_EQ(q.reading("speed"), "0.0");
    EXPECT_GT(q.field<float>("myMotor", kSetPointRamp), 100.0f);
    q.type("STOPMT\n");
    q.run_for(100 * kMs);
    EXPECT_EQ(q.reading("direction"), "stopped");
    EXPECT_TRUE(pad_driven_low("PA12"));
    q.set("motor.load", "0");
    q.run_for(200 * kMs);
    expect_start_reaches_30(1.0);
}

// On the single wire a command that overlaps a reply is lost with it, and the receiver comes
// back in the middle of one of its frames: the fragment it decodes must not spoil the next
// command. The reported case (a second GETSPD 20 ms after the first), then colliding commands
// sent across the whole reply: the next GETSPD is answered.
TEST_F(QuadriveBench, ACommandOverlappingAReplyLeavesTheNextOneWorking) {
    std::vector<Picos> offsets = {20 * kMs};
    for (Picos offset = 5 * kMs; offset <= 30 * kMs; offset += 1 * kMs + 130 * kUs) {
        offsets.push_back(offset);
    }
    for (const char* colliding : {"GETSPD\n", "ACCELE 50.0 xyz\n"}) {
        for (const Picos offset : offsets) {
            SCOPED_TRACE(std::string(colliding) + " at +" + std::to_string(offset / kUs) + " us");
            q.run_for(100 * kMs);
            const Picos at = q.now();
            q.peer().send("GETSPD\n", at);
            q.peer().send(colliding, at + offset);
            q.run_until(at + 200 * kMs);
            EXPECT_EQ(q.field<std::uint8_t>("myMotor", kRxIndex), 0u);
            EXPECT_EQ(get_speed(), 0);
        }
    }
}

}  // namespace
