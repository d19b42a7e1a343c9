// The serial command interpreter: the receive line, the keywords and their columns, the
// speed reply with its pin swap, and the USART1 interrupt's overrun handling.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/program.h"
#include "platform/device.h"
#include "quadrive/dc_library.h"

// Sends command lines into the receive path one character at a time and checks what they leave in
// the motor record and in the USART1 registers. The tests on the Interpreter fixture call
// Usart_handle_rx with a record of their own; those on UsartInterrupt set status flags and call
// USART1_IRQHandler, which works on the global myMotor. A command is acted on at its line feed, so
// a check on its effect has to follow that character.
extern "C" void USART1_IRQHandler();

namespace {

using namespace std::string_literals;
using platform::Access;

class Interpreter : public ::testing::Test {
protected:
    void SetUp() override { start_fresh(); }

    // A zero-filled, initialised record, and USART1 as the bring-up leaves it.
    void start_fresh() {
        // Clears the access log as well as the registers; sent() would otherwise also return the
        // reply of the case before.
        device.reset();
        // Zeroed before the initialiser runs, because motorControl_Init does not write the receive
        // buffer or filteredRpm.
        m = motorControl_HandleTypeDef{};
        motorControl_Init(&m);
        // poke sets the register without a log entry, so the write lists compared later hold only
        // what the handler wrote.
        USART1->CR1.poke(0x2D);  // RE, TE, RXNEIE, UE
    }

    // Each character as the USART delivers it: in RDR, one handler call.
    void receive(const std::string& text) {
        for (const char c : text) {
            USART1->RDR.poke(static_cast<std::uint8_t>(c));
            Usart_handle_rx(&m);
        }
    }

    bool line_is_empty() const {
        for (const char c : m.uart.Rx_Buffer) {
            if (c != 0) {
                return false;
            }
        }
        return m.uart.Rx_indx == 0;
    }

    std::string sent() const {
        std::string text;
        for (const std::uint32_t c : device.writes_to(USART1->TDR)) {
            text += static_cast<char>(c);
        }
        return text;
    }

    platform::HostDevice& device = platform::host_device();
    motorControl_HandleTypeDef m{};
    speedControl_HandleTypeDef& sc = m.speedControl;
};

struct CommandCase {
    std::string line;
    // The record afterwards, from a start state of Idle, target 77, counter-clockwise, 50.0.
    std::uint8_t running, stop_requested;
    int target, direction;
    float rate;
};

// Columns count from 0. SETSPD and its space fill 0 to 6 and the number is read from 7 to 13, so
// 12345678 gives 1234567. DIRECT looks for CW or CCW from column 7, so a second space there makes
// the line unknown. Accepted DIRECT rows also expect a stop request and target 0, because the
// command stops the motor before it sets the direction.
TEST_F(Interpreter, KeywordsAreMatchedInTheirOwnColumnsOnly) {
    const std::vector<CommandCase> cases = {
        {"STARTM\n", 1, 0, 30, 0, 50.0f},
        {"STARTM\r\n", 1, 0, 30, 0, 50.0f},
        {"STARTM and more\n", 1, 0, 30, 0, 50.0f},
        {"startm\n", 0, 0, 77, 0, 50.0f},
        {" STARTM\n", 0, 0, 77, 0, 50.0f},
        {"\0STARTM\n"s, 1, 0, 30, 0, 50.0f},  // a NUL on an empty line is dropped
        {"ST\0RTM\n"s, 0, 0, 77, 0, 50.0f},   // a NUL further on is kept
        {"STARTM", 0, 0, 77, 0, 50.0f},       // no line feed yet
        {"STARTX\n", 0, 0, 77, 0, 50.0f},     // the last column of each keyword counts too
        {"STOPMT\n", 0, 1, 0, 0, 50.0f},
        {"STOP\n", 0, 0, 77, 0, 50.0f},
        {"STOPMX\n", 0, 0, 77, 0, 50.0f},
        {"GETSPX\n", 0, 0, 77, 0, 50.0f},
        {"DIRECT CW\n", 0, 1, 0, 1, 50.0f},
        {"DIRECT CCW\n", 0, 1, 0, 0, 50.0f},
        {"DIRECT  CW\n", 0, 0, 77, 0, 50.0f},
        {"DIRECT C\n", 0, 0, 77, 0, 50.0f},
        {"DIRECT CX\n", 0, 0, 77, 0, 50.0f},
        {"DIRECT CCX\n", 0, 0, 77, 0, 50.0f},
        {"SETSPD 500\n", 0, 0, 500, 0, 50.0f},
        {"SETSPD  500\n", 0, 0, 500, 0, 50.0f},
        {"SETSPD -20\n", 0, 0, -20, 0, 50.0f},
        {"SETSPD \n", 0, 0, 0, 0, 50.0f},
        {"SETSPD abc\n", 0, 0, 0, 0, 50.0f},
        {"SETSPD 42x7\n", 0, 0, 42, 0, 50.0f},
        {"SETSPD 12345678\n", 0, 0, 1234567, 0, 50.0f},  // column 14 on is ignored
        {"SETSPD\n", 0, 0, 77, 0, 50.0f},                // the keyword includes its space
        {"SETSPDx500\n", 0, 0, 77, 0, 50.0f},
        {"setspd 500\n", 0, 0, 77, 0, 50.0f},
        {"ACCELE 12.5\n", 0, 0, 77, 0, 12.5f},
        {"ACCELE 100\r\n", 0, 0, 77, 0, 100.0f},
        {"ACCELE -3\n", 0, 0, 77, 0, -3.0f},
        {"ACCELE xyz\n", 0, 0, 77, 0, 0.0f},
        {"ACCELE\n", 0, 0, 77, 0, 50.0f},
        {"ACCELEx12\n", 0, 0, 77, 0, 50.0f},
        {"\n", 0, 0, 77, 0, 50.0f},
        {"\r\n", 0, 0, 77, 0, 50.0f},
    };
    for (const CommandCase& c : cases) {
        start_fresh();
        sc.setSpeed = 77;
        // Unlike the initialiser's 30 and 1, so that the 30 of STARTM and the 1 of DIRECT CW show
        // as changes.
        sc.direction = 0;
        receive(c.line);
        const std::string name = ::testing::PrintToString(c.line);
        EXPECT_EQ(sc.bools.motorIsRunning, c.running) << name;
        EXPECT_EQ(sc.bools.motorStoped, c.stop_requested) << name;
        EXPECT_EQ(sc.setSpeed, c.target) << name;
        EXPECT_EQ(sc.direction, c.direction) << name;
        EXPECT_EQ(sc.RPMs, c.rate) << name;
        EXPECT_TRUE(device.writes_to(USART1->TDR).empty()) << name;
        // A line without its line feed is still being collected, so its characters remain in the
        // buffer.
        if (c.line.back() == '\n') {
            EXPECT_TRUE(line_is_empty()) << name;
        }
    }
}

TEST_F(Interpreter, StartPassesTheRecordsDirection) {
    receive("STARTM\n");
    EXPECT_EQ(sc.direction, 1);
    receive("DIRECT CCW\nSTARTM\n");
    // DIRECT CCW stored 0 and STARTM handed that on; a start with a fixed direction would have put
    // 1 back. The start also replaces the target 0 left by the stop with 30.
    EXPECT_EQ(sc.direction, 0);
    EXPECT_EQ(sc.bools.motorIsRunning, 1);
    EXPECT_EQ(sc.setSpeed, 30);
}

TEST_F(Interpreter, SetSpeedWhileRunningStartsARampFromTheMeasuredSpeed) {
    receive("STARTM\n");
    sc.RPM = 29.0f;
    sc.filteredRpm = 29.0f;
    receive("SETSPD 500\n");
    EXPECT_EQ(sc.rampControl.lastSetSpeed, 29);
    EXPECT_EQ(sc.setSpeed, 500);
    EXPECT_EQ(sc.rampControl.rampBool, 1);
}

TEST_F(Interpreter, ReceiveLineCollectsUntilTheLineFeed) {
    receive("SETS");
    EXPECT_EQ(m.uart.Rx_indx, 4);
    EXPECT_EQ(std::string(m.uart.Rx_Buffer, 5), "SETS\0"s);

    start_fresh();
    receive("\0\0\0"s);
    EXPECT_TRUE(line_is_empty());
}

TEST_F(Interpreter, ALineOfTwentyColumnsIsHandledNormally) {
    const std::string line = "SETSPD 123456789012\n";
    // Seven keyword columns, twelve digits and the line feed; the digits in columns 7 to 13 give
    // 1234567.
    ASSERT_EQ(line.size(), 20U);
    receive(line);
    EXPECT_EQ(sc.setSpeed, 1234567);
    EXPECT_TRUE(line_is_empty());
}

TEST_F(Interpreter, AnOverLongLineKeepsItsFirstTwentyColumnsAndIsActedOn) {
    const std::string line = "SETSPD 250" + std::string(400, 'x') + "\n";
    for (const char c : line) {
        receive(std::string(1, c));
        // Never past the buffer: the next member of the record stays intact.
        ASSERT_LE(m.uart.Rx_indx, 20);
        ASSERT_EQ(m.adc.rcFilterCapacity, 2);
        if (c != '\n') {
            EXPECT_EQ(m.uart.Rx_Buffer[0], 'S');
        }
    }
    // 250 stands in columns 7 to 9 and the x in column 10 ends the number, so cutting the line at
    // 20 columns does not change it.
    EXPECT_EQ(sc.setSpeed, 250);
    EXPECT_TRUE(line_is_empty());

    receive("STARTM\n");
    EXPECT_EQ(sc.bools.motorIsRunning, 1);
}

TEST_F(Interpreter, AnOverLongLineWithoutAKeywordIsDropped) {
    // The line feed must still be recognised once the buffer is full, or SETSPD 9 would be taken
    // as more of the same line.
    receive(std::string(300, 'A') + "\nSETSPD 9\n");
    EXPECT_EQ(sc.setSpeed, 9);
    EXPECT_EQ(sc.bools.motorIsRunning, 0);
    EXPECT_TRUE(line_is_empty());
}

TEST_F(Interpreter, SpeedReplyTextAndLength) {
    struct Case {
        float filtered;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0.0f, "Motor Speed: 0 \r\n"},
        {123.0f, "Motor Speed: 123 \r\n"},
        {4000.0f, "Motor Speed: 4000 \r\n"},
        {1e10f, "Motor Speed: 2147483647 \r\n"},  // saturated, the longest a speed can give
    };
    for (const Case& c : cases) {
        start_fresh();
        // RPM stays 0, so the number in the reply can come only from filteredRpm.
        sc.filteredRpm = c.filtered;
        receive("GETSPD\n");
        EXPECT_EQ(sent(), c.text) << c.filtered;
    }
}

// The SWAP bit can be changed only while UE is 0, so each change is enclosed by a disable and an
// enable: CR1 goes from 0x2D to 0x2C and back. The whole write list is compared, so a character
// sent outside the swapped phase, or an extra write, fails the test.
TEST_F(Interpreter, SpeedReplySwapsThePinsAroundTheSend) {
    sc.filteredRpm = 0.0f;
    receive("GETSPD\r\n");

    constexpr std::uint32_t enabled = 0x2D;
    constexpr std::uint32_t disabled = enabled & ~USART_CR1_UE;
    std::vector<Access> expected = {
        Access::write("USART1->CR1", disabled),
        Access::write("USART1->CR2", USART_CR2_SWAP),
        Access::write("USART1->CR1", enabled),
    };
    for (const char c : "Motor Speed: 0 \r\n"s) {
        expected.push_back(Access::write("USART1->TDR", static_cast<std::uint8_t>(c)));
    }
    expected.push_back(Access::write("USART1->CR1", disabled));
    expected.push_back(Access::write("USART1->CR2", 0));
    expected.push_back(Access::write("USART1->CR1", enabled));
    expected.push_back(Access::write("USART1->ICR", USART_ICR_TCCF));
    EXPECT_EQ(device.writes(), expected);

    // The line is received normally afterwards.
    EXPECT_TRUE(line_is_empty());
    receive("STARTM\n");
    EXPECT_EQ(sc.bools.motorIsRunning, 1);
}

// The handler takes no record argument and uses the global myMotor, so that one is initialised as
// well.
class UsartInterrupt : public Interpreter {
protected:
    void SetUp() override {
        Interpreter::SetUp();
        motorControl_Init(&myMotor);
    }
};

TEST_F(UsartInterrupt, PassesACharacterOnceAndClearsAnOverrun) {
    struct Case {
        std::uint32_t status;
        std::uint8_t index_after;
        std::vector<std::uint32_t> icr_writes;
    };
    const std::uint32_t idle = USART_ISR_TC | USART_ISR_TXE_TXFNF;
    const std::vector<Case> cases = {
        {idle | USART_ISR_RXNE_RXFNE, 1, {}},
        // The character is taken, then the cut line is dropped.
        {idle | USART_ISR_RXNE_RXFNE | USART_ISR_ORE, 0, {USART_ICR_ORECF}},
        {idle | USART_ISR_ORE, 0, {USART_ICR_ORECF}},
        {idle, 0, {}},
    };
    for (const Case& c : cases) {
        device.reset();
        motorControl_Init(&myMotor);
        USART1->ISR.poke(c.status);
        // RDR holds a letter even where the status reports none, so a handler that read it
        // regardless would be noticed.
        USART1->RDR.poke('S');
        USART1_IRQHandler();
        EXPECT_EQ(myMotor.uart.Rx_indx, c.index_after) << c.status;
        // With the receive interrupt enabled, a set ORE flag also raises the interrupt, so it has
        // to be cleared even when no character came with it.
        EXPECT_EQ(device.writes_to(USART1->ICR), c.icr_writes) << c.status;
        // RDR is read only for a received character.
        int rdr_reads = 0;
        for (const Access& a : device.log()) {
            rdr_reads += a.reg == "USART1->RDR" ? 1 : 0;
        }
        EXPECT_EQ(rdr_reads, (c.status & USART_ISR_RXNE_RXFNE) != 0 ? 1 : 0) << c.status;
    }
}

// Characters that arrive while the stop step holds the tick are lost to an overrun: the line
// they belonged to is dropped, and the next command is understood.
TEST_F(UsartInterrupt, AnOverrunDropsTheCutLineAndTheNextCommandWorks) {
    auto receive = [](char c, std::uint32_t extra = 0) {
        USART1->ISR.poke(USART_ISR_TC | USART_ISR_RXNE_RXFNE | extra);
        USART1->RDR.poke(static_cast<std::uint8_t>(c));
        USART1_IRQHandler();
    };
    for (const char c : "SETS"s) receive(c);
    receive('P', USART_ISR_ORE);  // "D 777\n" was lost
    // The P itself arrived intact, but its line is cut. Kept, SETSP would have been joined to the
    // next command as SETSPSETSPD 321, which matches no keyword.
    EXPECT_EQ(myMotor.uart.Rx_indx, 0);
    for (const char c : "SETSPD 321\n"s) receive(c);
    EXPECT_EQ(myMotor.speedControl.setSpeed, 321);
}

TEST_F(UsartInterrupt, CommandsReachTheProgramsRecord) {
    for (const char c : "SETSPD 321\n"s) {
        USART1->ISR.poke(USART_ISR_TC | USART_ISR_RXNE_RXFNE);
        USART1->RDR.poke(static_cast<std::uint8_t>(c));
        USART1_IRQHandler();
    }
    EXPECT_EQ(myMotor.speedControl.setSpeed, 321);
}

}  // namespace
