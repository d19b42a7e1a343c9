// wavelab's PWM generator: the settings' arithmetic and the operations on the TIM3 registers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/device.h"
#include "wavelab/uart_interface.h"

namespace {

using platform::Access;

// One request with the expected result. The output follows from the prescaler: 7000 Hz gives
// 640000 / 7000 = 91.4, cut to a divisor of 91, so PSC holds 90 and the wave runs at 640000 / 91 =
// 7032.97 Hz.
struct FrequencyCase {
    std::uint16_t requested;
    std::uint32_t prescaler;
    // The request after the lower limit, not the frequency really produced: 3000 stays 3000
    // although the output is 3004.69 Hz.
    std::uint32_t recorded;
    double output_hz;  // 640000 / (PSC + 1)
};

TEST(PwmFrequencySetting, PrescalerAndRecordForEachRequest) {
    const std::vector<FrequencyCase> cases = {
        {10, 63999, 10, 10.0},
        {100, 6399, 100, 100.0},
        {500, 1279, 500, 500.0},
        {977, 654, 977, 977.10},
        {1000, 639, 1000, 1000.0},
        {3000, 212, 3000, 3004.69},
        {7000, 90, 7000, 7032.97},
        {10000, 63, 10000, 10000.0},
        {50000, 11, 50000, 53333.33},
        {65535, 8, 65535, 71111.11},
        // Below 10 Hz, 0 included: limited to 10 Hz, and the record says so.
        {9, 63999, 10, 10.0},
        {1, 63999, 10, 10.0},
        {0, 63999, 10, 10.0},
    };
    for (const FrequencyCase& c : cases) {
        const pwmFrequencySetting setting = pwm_frequency_setting(c.requested);
        EXPECT_EQ(setting.prescaler, c.prescaler) << "f " << c.requested;
        EXPECT_EQ(setting.frequency, c.recorded) << "f " << c.requested;
        // The expected outputs are rounded to two decimals, hence the tolerance of half a
        // hundredth.
        EXPECT_NEAR(640000.0 / (setting.prescaler + 1), c.output_hz, 0.005) << "f " << c.requested;
    }
}

TEST(PwmFrequencySetting, EveryRequestFitsThePrescalerAndGivesTheLowestOutputNotBelowIt) {
    // The counter is wider than the request type: a 16-bit one would wrap from 65535 to 0 and the
    // loop would never end.
    for (std::uint32_t f = 0; f <= 65535; ++f) {
        const pwmFrequencySetting setting = pwm_frequency_setting(static_cast<std::uint16_t>(f));
        // PSC is a 16-bit register. The 10 Hz limit keeps the value inside it: 10 Hz needs 63999,
        // while 9 Hz would need 71110.
        ASSERT_LE(setting.prescaler, 65535U) << "f " << f;
        ASSERT_EQ(setting.frequency, f < 10 ? 10U : f);
        const std::uint32_t divisor = setting.prescaler + 1;
        // 640000 / divisor >= recorded, and the next slower divisor would fall below it.
        ASSERT_GE(640000U, divisor * setting.frequency) << "f " << f;
        // For 7000 the divisor is 91: 91 * 7000 = 637000 fits into 640000, and 92 * 7000 = 644000
        // does not. Multiplying instead of dividing keeps the check exact.
        ASSERT_LT(640000U, (divisor + 1) * setting.frequency) << "f " << f;
    }
}

// Compare value and record have different ceilings, the period value 99 and 100 percent, so they
// part from a request of 100 upwards.
struct DutyCase {
    std::uint16_t requested;
    std::uint32_t compare;
    std::uint32_t recorded;
};

TEST(PwmDutySetting, LimitedToThePeriodWithTheRecordAtOneHundred) {
    const std::vector<DutyCase> cases = {
        {0, 0, 0},      {1, 1, 1},      {25, 25, 25},     {99, 99, 99},
        {100, 99, 100}, {150, 99, 100}, {65535, 99, 100},
    };
    for (const DutyCase& c : cases) {
        const pwmDutySetting setting = pwm_duty_setting(c.requested, 99);
        EXPECT_EQ(setting.compare, c.compare) << "n " << c.requested;
        EXPECT_EQ(setting.dutyCycle, c.recorded) << "n " << c.requested;
    }
}

// The host device is shared, so the registers are reset before every test. Pokes do not appear in
// the access log, which lets a test prepare registers and still compare the whole log.
class PwmOperations : public ::testing::Test {
protected:
    void SetUp() override {
        device.reset();
        pwm_init(&pwm);
        // pwm_set_duty takes its limit from this register, so without the poke a request of 150
        // would be measured against the reset value.
        TIM3->ARR.poke(99);  // as the set-up leaves it
    }
    platform::HostDevice& device = platform::host_device();
    pwmGenerator_HandleTypedef pwm{};
};

TEST_F(PwmOperations, InitRecordsTenKilohertzAtFiftyPercentAndTouchesNoRegister) {
    pwmGenerator_HandleTypedef dirty;
    // A non-zero fill exposes any checked field that pwm_init fails to set; the fixture's own
    // zeroed object could not show that for the receive line.
    std::memset(&dirty, 0xA5, sizeof dirty);
    pwm_init(&dirty);
    EXPECT_EQ(dirty.pwmDutyCycle, 50U);
    EXPECT_EQ(dirty.pwmFrequency, 10000U);
    EXPECT_EQ(dirty.myUart.Rx_indx, 0U);
    for (const char c : dirty.myUart.Rx_Buffer) {
        EXPECT_EQ(c, 0);
    }
    EXPECT_TRUE(device.log().empty());
}

// PSC is preloaded, so a new value takes effect at the next update event. With no EGR write in the
// list, the call does not force one and the counter is not restarted.
TEST_F(PwmOperations, SetFrequencyWritesPrescalerThenPeriodAndNoUpdateEvent) {
    pwm_set_frequency(&pwm, 7000);
    EXPECT_EQ(device.writes(), (std::vector<Access>{Access::write("TIM3->PSC", 90),
                                                    Access::write("TIM3->ARR", 99)}));
    EXPECT_EQ(pwm.pwmFrequency, 7000U);
    EXPECT_EQ(pwm.pwmDutyCycle, 50U);
}

TEST_F(PwmOperations, SetDutyReadsThePeriodAndWritesOnlyTheCompareValue) {
    pwm_set_duty(&pwm, 150);
    // The full log is compared, not just the writes, so the read of ARR is part of the
    // expectation.
    EXPECT_EQ(device.log(), (std::vector<Access>{Access::read("TIM3->ARR", 99),
                                                 Access::write("TIM3->CCR2", 99)}));
    EXPECT_EQ(pwm.pwmDutyCycle, 100U);
    EXPECT_EQ(pwm.pwmFrequency, 10000U);
}

// The registers start from reset, so CR1 and CCER hold nothing but the bit that pwm_start sets.
// Comparing the vector fixes the order as well as the values.
TEST_F(PwmOperations, StartRunsTheCounterThenUpdatesThenEnablesTheOutput) {
    pwm_start(&pwm);
    EXPECT_EQ(device.writes(), (std::vector<Access>{
                                   Access::write("TIM3->CR1", TIM_CR1_CEN),
                                   Access::write("TIM3->EGR", TIM_EGR_UG),
                                   Access::write("TIM3->CCER", TIM_CCER_CC2E),
                               }));
}

TEST_F(PwmOperations, StopHaltsTheCounterDisablesTheOutputThenUpdates) {
    // The running state is poked in, so the zeros written below prove that set bits were cleared.
    TIM3->CR1.poke(TIM_CR1_CEN);
    TIM3->CCER.poke(TIM_CCER_CC2E);
    pwm_stop(&pwm);
    EXPECT_EQ(device.writes(), (std::vector<Access>{
                                   Access::write("TIM3->CR1", 0),
                                   Access::write("TIM3->CCER", 0),
                                   Access::write("TIM3->EGR", TIM_EGR_UG),
                               }));
}

TEST_F(PwmOperations, StopAndStartKeepTheSettings) {
    pwm_set_duty(&pwm, 25);
    pwm_set_frequency(&pwm, 1000);
    // Drops the writes made by the two setters; otherwise the checks for no PSC and CCR2 writes
    // would fail.
    device.clear_log();
    pwm_stop(&pwm);
    pwm_start(&pwm);
    pwm_stop(&pwm);
    pwm_start(&pwm);
    EXPECT_TRUE(device.writes_to(TIM3->PSC).empty());
    EXPECT_TRUE(device.writes_to(TIM3->CCR2).empty());
    EXPECT_EQ(TIM3->PSC.peek(), 639U);
    EXPECT_EQ(TIM3->CCR2.peek(), 25U);
    EXPECT_EQ(TIM3->CR1.peek(), TIM_CR1_CEN);
    EXPECT_EQ(pwm.pwmDutyCycle, 25U);
    EXPECT_EQ(pwm.pwmFrequency, 1000U);
}

}  // namespace
