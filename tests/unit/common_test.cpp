// The common bring-up on the host register blocks: each operation's writes, values and order.
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/common.h"
#include "platform/device.h"

namespace {

using platform::Access;

// The firmware code and the tests work on the same host device, so it is reset before each test to
// keep one test's accesses out of the next one's log.
class CommonBringUp : public ::testing::Test {
protected:
    void SetUp() override { device.reset(); }
    platform::HostDevice& device = platform::host_device();
};

TEST_F(CommonBringUp, SystemClockInitMakesItsFourWritesInOrder) {
    system_clock_init();
    // The order matters on the chip: the flash settings have to suit the faster clock before CFGR
    // switches to it, and the PLL is configured before it is turned on.
    EXPECT_EQ(device.writes(), (std::vector<Access>{
                                   Access::write("FLASH->ACR", 0x00040602),
                                   Access::write("RCC->PLLCFGR", 0x30000802),
                                   Access::write("RCC->CR", 0x00000500 | RCC_CR_PLLON),
                                   Access::write("RCC->CFGR", 0x00000012),
                               }));
    // PLLON is a read-modify-write; nothing waits for PLLRDY or reads SWS back.
    EXPECT_EQ(device.log().size(), 5U);
    // Entries 0 and 1 are the FLASH and PLLCFGR writes, so entry 2 is the read half of setting
    // PLLON. The 0x500 it returns must survive in the value written next.
    EXPECT_EQ(device.log()[2], Access::read("RCC->CR", 0x00000500));
}

TEST_F(CommonBringUp, PinRemapEnablesSysCfgThenRemapsBothPads) {
    pin_remap_init();
    // The SYSCFG clock comes first because a peripheral without its clock ignores writes. The
    // second CFGR1 write still carries bit 3 (0x08, then 0x18), so the second remap does not undo
    // the first.
    EXPECT_EQ(device.writes(), (std::vector<Access>{
                                   Access::write("RCC->APBENR2", RCC_APBENR2_SYSCFGEN),
                                   Access::write("SYSCFG->CFGR1", 1U << 3),
                                   Access::write("SYSCFG->CFGR1", (1U << 3) | (1U << 4)),
                               }));
}

TEST_F(CommonBringUp, Usart1InitWithoutInterruptSetsBaudBeforeEnabling) {
    usart1_init(false);
    // BRR can only be written while UE is 0, so it leads and UE comes last. Each CR1 value adds
    // one bit to the one before: 0x4, 0xC, 0xD.
    EXPECT_EQ(device.writes(),
              (std::vector<Access>{
                  Access::write("USART1->BRR", 6668), Access::write("USART1->CR1", 0x4),  // RE
                  Access::write("USART1->CR1", 0xC),                                      // TE
                  Access::write("USART1->CR1", 0xD),                                      // UE
              }));
}

TEST_F(CommonBringUp, Usart1InitWithInterruptEnablesTheLineLastAtPriorityOne) {
    usart1_init(true);
    EXPECT_EQ(device.writes(), (std::vector<Access>{
                                   Access::write("USART1->BRR", 6668),
                                   Access::write("USART1->CR1", 0x04),
                                   Access::write("USART1->CR1", 0x0C),
                                   Access::write("USART1->CR1", 0x0D),
                                   Access::write("USART1->CR1", 0x2D),  // RXNEIE_RXFNEIE
                                   Access::write("NVIC->ISER", 1U << 27),
                                   Access::write("NVIC->IPR[6]", 0x40U << 24),
                               }));
}

// A transmitter that takes a few status polls per frame: writing TDR clears TC, and TC comes
// back on the third poll after the write.
class Usart1Send : public CommonBringUp {
protected:
    void SetUp() override {
        CommonBringUp::SetUp();
        // The value returned is what the register takes. Changing ISR with peek and poke leaves no
        // entry in the log, so the test sees only the accesses made by the code under test.
        device.on_write(USART1->TDR, [this](std::uint32_t, std::uint32_t written) {
            polls_since_write = 0;
            USART1->ISR.poke(USART1->ISR.peek() & ~USART_ISR_TC);
            return written;
        });
        // Returns a fresh peek and not `stored`, which was taken before the poke and would hide TC
        // until the fourth poll. Once set, TC stays until the next TDR write.
        device.on_read(USART1->ISR, [this](std::uint32_t stored) {
            if (++polls_since_write == 3) {
                USART1->ISR.poke(stored | USART_ISR_TC);
            }
            return USART1->ISR.peek();
        });
    }
    int polls_since_write = 0;
};

TEST_F(Usart1Send, WritesEachCharacterThenWaitsForTransmissionComplete) {
    usart1_send("Hi", 2);
    // The idle status 0xC0 without TC (0x40), that is 0x80.
    const std::uint32_t busy = 0xC0 & ~USART_ISR_TC;
    // The position of 'i' is the point: it may be written only after a poll has returned TC for
    // 'H', and the last character is waited for as well.
    EXPECT_EQ(device.log(), (std::vector<Access>{
                                Access::write("USART1->TDR", 'H'),
                                Access::read("USART1->ISR", busy),
                                Access::read("USART1->ISR", busy),
                                Access::read("USART1->ISR", 0xC0),
                                Access::write("USART1->TDR", 'i'),
                                Access::read("USART1->ISR", busy),
                                Access::read("USART1->ISR", busy),
                                Access::read("USART1->ISR", 0xC0),
                            }));
}

TEST_F(Usart1Send, CountZeroTouchesNothing) {
    // The text is not empty, so only the count can stop the loop; not even the status register may
    // be polled.
    usart1_send("never", 0);
    EXPECT_TRUE(device.log().empty());
}

TEST_F(Usart1Send, SendsAllOf255CharactersAsBytes) {
    std::string line(255, 'x');
    line[0] = '\xB0';  // above 0x7F: written as the byte, not sign-extended
    usart1_send(line.data(), 255);
    // Picks out the TDR writes from among the three status polls that follow each one. A count of
    // 255 would turn negative in a signed byte, and then fewer characters would go out.
    const std::vector<std::uint32_t> written = device.writes_to(USART1->TDR);
    ASSERT_EQ(written.size(), 255U);
    EXPECT_EQ(written.front(), 0xB0U);
    EXPECT_EQ(written.back(), static_cast<std::uint32_t>('x'));
}

TEST(Delay, TouchesNoRegisterWhateverTheTime) {
    auto& device = platform::host_device();
    device.reset();
    // The first value is INT32_MIN, spelled as a subtraction because 2147483648 does not fit an
    // int. Negative and zero times must return as well; how long a delay lasts is not checked.
    for (const std::int32_t time : {-2147483647 - 1, -1, 0, 1, 20000}) {
        delay(time);
    }
    EXPECT_TRUE(device.log().empty());
}

struct Int32Case {
    float x;
    std::int32_t expected;
};

TEST(FloatToInt32, TruncatesTowardZeroAndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A plain cast of NaN or of a value out of range is undefined in C++, so these rows pin the
    // results the function must choose itself: the nearest limit, or 0 for NaN. Floats are 128
    // apart just below 2^31 and 256 apart just above, which gives the neighbours used here.
    const std::vector<Int32Case> cases = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.99f, 0},
        {-0.99f, 0},
        {1.5f, 1},
        {-1.5f, -1},
        {39.6f, 39},
        {2147483520.0f, 2147483520},  // the largest float below 2^31
        {2147483648.0f, 2147483647},  // 2^31
        {1e20f, 2147483647},
        {inf, 2147483647},
        {-2147483648.0f, -2147483647 - 1},
        {-2147483904.0f, -2147483647 - 1},  // the next float below -2^31
        {-inf, -2147483647 - 1},
        {nan, 0},
        {-nan, 0},
    };
    for (const Int32Case& c : cases) {
        EXPECT_EQ(float_to_int32(c.x), c.expected) << c.x;
    }
    // Compiles only if the function can run at compile time; -7 also tells truncation from
    // rounding down, which would give -8.
    static_assert(float_to_int32(-7.9f) == -7);
}

struct Uint32Case {
    float x;
    std::uint32_t expected;
};

TEST(FloatToUint32, TruncatesTowardZeroAndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Every negative input gives 0, -inf included. 3e9 lies above INT32_MAX, so a conversion that
    // went through a signed integer would fail on it.
    const std::vector<Uint32Case> cases = {
        {0.0f, 0},
        {0.99f, 0},
        {-0.5f, 0},
        {-1.0f, 0},
        {-3e9f, 0},
        {-inf, 0},
        {9950.0f, 9950},
        {40745248.0f, 40745248},
        {3e9f, 3000000000U},
        {4294967040.0f, 4294967040U},  // the largest float below 2^32
        {4294967296.0f, 4294967295U},  // 2^32
        {inf, 4294967295U},
        {nan, 0},
    };
    for (const Uint32Case& c : cases) {
        EXPECT_EQ(float_to_uint32(c.x), c.expected) << c.x;
    }
    static_assert(float_to_uint32(2.9f) == 2U);
}

// The conversions against the same rule written with comparisons and a cast inside the range,
// over every exponent with a spread of significands and both signs.
TEST(FloatToInt, AgreeWithComparisonsAndCastsOverEveryExponent) {
    // The comparisons come before the cast so that it only sees values it is defined for. x != x
    // holds for NaN alone.
    const auto reference_int32 = [](float x) -> std::int32_t {
        if (x != x) return 0;
        if (x >= 2147483648.0f) return INT32_MAX;
        if (x <= -2147483648.0f) return INT32_MIN;
        return static_cast<std::int32_t>(x);
    };
    const auto reference_uint32 = [](float x) -> std::uint32_t {
        if (x != x || x <= 0.0f) return 0;
        if (x >= 4294967296.0f) return UINT32_MAX;
        return static_cast<std::uint32_t>(x);
    };
    // A fixed seed with arithmetic modulo 2^32 gives the same inputs on every run, so a failure
    // can be repeated.
    std::uint32_t mixer = 0x12345678U;
    for (std::uint32_t biased = 0; biased <= 0xFFU; ++biased) {
        for (int k = 0; k < 4096; ++k) {
            mixer = mixer * 1664525U + 1013904223U;  // significands: all patterns, spread
            // The first two rounds force the ends of each exponent's range, all zeros and all
            // ones; the others take the upper 23 bits of the mixer, the width of a float's
            // fraction.
            const std::uint32_t fraction = k < 2 ? (k == 0 ? 0U : 0x7FFFFFU) : mixer >> 9;
            for (const std::uint32_t sign : {0U, 0x80000000U}) {
                // Sign in bit 31, exponent from bit 23. For example, biased 158 with fraction 0 is
                // 2^(158 - 127) = 2^31, where the signed result saturates; biased 255 gives
                // infinity for fraction 0 and NaN otherwise.
                const float x = std::bit_cast<float>(sign | (biased << 23) | fraction);
                // ASSERT stops at the first mismatch; with over two million inputs, EXPECT could
                // flood the output.
                ASSERT_EQ(float_to_int32(x), reference_int32(x)) << std::hex << sign << biased;
                ASSERT_EQ(float_to_uint32(x), reference_uint32(x)) << std::hex << sign << biased;
            }
        }
    }
}

}  // namespace
