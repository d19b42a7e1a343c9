// wavelab's serial command interpreter, driven character by character through the USART1
// interrupt handler on the host register blocks, with the replies read off TDR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/program.h"
#include "platform/device.h"
#include "wavelab/uart_interface.h"

namespace {

using namespace std::string_literals;

// The program after its bring-up, with a serial line attached: each character becomes the
// content of RDR with RXNE set, and every character written to TDR is collected.
class Commands : public ::testing::Test {
protected:
    void SetUp() override { power_on(); }

    // A reset: registers at their reset values, static data zeroed, then the bring-up.
    void power_on() {
        device.reset();
        myPwm = {};
        myFreq = {};
        bring_up();
        device.set_logging(false);
        device.on_read(USART1->RDR, [this](std::uint32_t) { return incoming; });
        device.on_read(USART1->ISR, [this](std::uint32_t stored) { return stored | status; });
        device.on_write(USART1->TDR, [this](std::uint32_t, std::uint32_t written) {
            replies += static_cast<char>(written);
            return written;
        });
        replies.clear();
    }

    // Sends the characters and returns what the program replied; checks after every
    // character that the receive line stays within its buffer with zeros from the index on.
    std::string send(const std::string& chars) {
        replies.clear();
        for (const char c : chars) {
            incoming = static_cast<unsigned char>(c);
            USART1_IRQHandler();
            const uartControl_HandleTypeDef& line = myPwm.myUart;
            EXPECT_LE(line.Rx_indx, RX_BUFFER_LENGTH);
            for (std::size_t column = line.Rx_indx; column < RX_BUFFER_LENGTH; ++column) {
                EXPECT_EQ(line.Rx_Buffer[column], 0) << "column " << column;
            }
            if (c == '\n') {
                EXPECT_EQ(line.Rx_indx, 0U);
            }
        }
        return replies;
    }

    platform::HostDevice& device = platform::host_device();
    std::uint32_t incoming = 0;
    std::uint32_t status = USART_ISR_RXNE_RXFNE;
    std::string replies;
};

std::string start_reply(int duty, int frequency) {
    return "PWM running - Duty Cycle = " + std::to_string(duty) +
           "%, Frequency =" + std::to_string(frequency) + " Hz \r\n";
}
std::string duty_reply(int duty) {
    return "PWM Duty cycle changed to " + std::to_string(duty) + "%\r\n";
}
std::string freq_reply(int frequency) {
    return "PWM frequency changed to " + std::to_string(frequency) + " Hz\r\n";
}

struct CommandCase {
    std::string lines;
    std::string replies;
    std::uint32_t ccr2 = 50;  // TIM3 afterwards; the set-up values by default
    std::uint32_t psc = 63;
    bool running = false;
};

TEST_F(Commands, EachLineFromPowerOn) {
    const std::vector<CommandCase> cases = {
        {"START\n", start_reply(50, 10000), 50, 63, true},
        {"START\r\n", start_reply(50, 10000), 50, 63, true},
        {"START the wave\n", start_reply(50, 10000), 50, 63, true},
        {"STARTSTOP\n", start_reply(50, 10000), 50, 63, true},
        {"START\nSTOP\n", start_reply(50, 10000) + "PWM stopped\r\n"},
        {"STOP\n", "PWM stopped\r\n"},
        {"DUTY 25\n", duty_reply(25), 25},
        {"DUTY:25\n", duty_reply(25), 25},  // column 4 is skipped whatever it holds
        {"DUTY 150\n", duty_reply(100), 99},
        {"DUTY -1\n", duty_reply(100), 99},        // 65535
        {"DUTY 65561\n", duty_reply(25), 25},      // modulo 65536
        {"DUTY 12345678\n", duty_reply(100), 99},  // 24910
        {"DUTY 000000025\n", duty_reply(2), 2},    // the field ends after 8 characters
        {"DUTY50\n", duty_reply(0), 0},            // column 5 holds 0: no digits
        {"DUTY\n", duty_reply(0), 0},
        {"DUTY 25\nSTART\n", duty_reply(25) + start_reply(25, 10000), 25, 63, true},
        {"FREQ 1000\n", freq_reply(1000), 50, 639},
        {"FREQ1000\n", freq_reply(1000), 50, 639},
        {"FREQ 70000\n", freq_reply(4464), 50, 142},
        {"FREQ -1\n", freq_reply(65535), 50, 8},
        {"FREQ 7000\nSTART\n", freq_reply(7000) + start_reply(50, 7000), 50, 90, true},
        // Below 10 Hz the generator makes 10 Hz, and record and reply say 10.
        {"FREQ 5\n", freq_reply(10), 50, 63999},
        {"FREQ 0\n", freq_reply(10), 50, 63999},
        {"FREQ\n", freq_reply(10), 50, 63999},
        {"FREQ:1000\n", freq_reply(10), 50, 63999},  // column 4 is part of the field
        {"GETF\n", "Frequency: 0 Hz and positive pulse width is 0.000000 ms\r\n"},
        // Unrecognised lines: no reply, no action.
        {"stop\n", ""},
        {"Start\n", ""},
        {" START\n", ""},
        {"\0START\n"s, ""},
        {"\n", ""},
        {"\r\n", ""},
        {"GET\n", ""},
        {"FRE 1000\n", ""},
        {"DUTY 25", ""},  // no line feed yet
    };
    for (const CommandCase& c : cases) {
        power_on();
        EXPECT_EQ(send(c.lines), c.replies) << c.lines;
        EXPECT_EQ(TIM3->CCR2.peek(), c.ccr2) << c.lines;
        EXPECT_EQ(TIM3->PSC.peek(), c.psc) << c.lines;
        EXPECT_EQ((TIM3->CR1.peek() & TIM_CR1_CEN) != 0, c.running) << c.lines;
    }
}

TEST_F(Commands, ReplyLengthsStayWithinTheirCommandsBounds) {
    struct LengthCase {
        std::string lines;  // the last line's reply is measured
        std::size_t length;
    };
    const std::vector<LengthCase> cases = {
        {"START\n", 54},
        {"DUTY 0\nFREQ 10\nSTART\n", 50},  // the shortest START the limits allow
        {"DUTY 100\nFREQ 65535\nSTART\n", 55},
        {"STOP\n", 13},
        {"DUTY 0\n", 30},
        {"DUTY 100\n", 32},
        {"FREQ 0\n", 32},
        {"FREQ 65535\n", 35},
        {"GETF\n", 57},
    };
    for (const LengthCase& c : cases) {
        power_on();
        const std::size_t last_line = c.lines.rfind('\n', c.lines.size() - 2);
        if (last_line != std::string::npos) {
            send(c.lines.substr(0, last_line + 1));
        }
        const std::string reply =
            send(c.lines.substr(last_line == std::string::npos ? 0 : last_line + 1));
        EXPECT_EQ(reply.size(), c.length) << reply;
    }
}

TEST_F(Commands, GetfFormatsTheMeasurement) {
    struct GetfCase {
        std::uint32_t freq;
        std::uint32_t pulsewidth;
        std::string reply;
    };
    const std::vector<GetfCase> cases = {
        {1000, 32000, "Frequency: 1000 Hz and positive pulse width is 0.500000 ms\r\n"},  // 60
        {1000, 16000, "Frequency: 1000 Hz and positive pulse width is 0.250000 ms\r\n"},
        // Single precision first: the last count of 2^24 + 1 is lost.
        {262, 16777217, "Frequency: 262 Hz and positive pulse width is 262.144000 ms\r\n"},
        {64000000, 0xFFFFFFFFU,
         "Frequency: 64000000 Hz and positive pulse width is 67108.864000 ms\r\n"},  // 68
    };
    for (const GetfCase& c : cases) {
        myFreq.freq = c.freq;
        myFreq.pulsewidth = c.pulsewidth;
        EXPECT_EQ(send("GETF\n"), c.reply);
    }
}

TEST_F(Commands, GetfReportsTheHighTimeOfTheCapturedWave) {
    // A quarter-duty 1 kHz wave, low when capture starts: rising edges (CCR1) at 49000 and
    // 113000, falling edges (CCR2) at 65000 and 129000.
    bool rising = true;
    for (const std::uint32_t capture : {49000U, 65000U, 113000U, 129000U}) {
        TIM2->SR.poke(rising ? TIM_SR_CC1IF : TIM_SR_CC2IF);
        (rising ? TIM2->CCR1 : TIM2->CCR2).poke(capture);
        TIM2->CNT.poke(capture + 40);
        TIM2_IRQHandler();
        rising = !rising;
    }
    EXPECT_EQ(send("GETF\n"), "Frequency: 1000 Hz and positive pulse width is 0.250000 ms\r\n");
}

TEST_F(Commands, OverlongLinesKeepTheirFirstTwentyColumnsAndAreStillActedOn) {
    const std::vector<CommandCase> cases = {
        {"DUTY 42" + std::string(12, ' ') + "\n", duty_reply(42), 42},           // 19 + line feed
        {"FREQ 2000" + std::string(11, ' ') + "\n", freq_reply(2000), 50, 319},  // 20 + lf
        {"DUTY 33" + std::string(500, 'x') + "\n", duty_reply(33), 33},
        {std::string(300, 'S') + "\n" + "STOP\n", "PWM stopped\r\n"},
        {"START" + std::string(400, '\0') + "\n", start_reply(50, 10000), 50, 63, true},
    };
    for (const CommandCase& c : cases) {
        power_on();
        EXPECT_EQ(send(c.lines), c.replies) << c.lines.substr(0, 20);
        EXPECT_EQ(TIM3->CCR2.peek(), c.ccr2);
        EXPECT_EQ(TIM3->PSC.peek(), c.psc);
        EXPECT_EQ((TIM3->CR1.peek() & TIM_CR1_CEN) != 0, c.running);
        EXPECT_EQ(myPwm.myUart.Rx_indx, 0U);
    }
}

TEST_F(Commands, ReceiveInterruptPassesCharactersAndClearsOverruns) {
    struct FlagCase {
        std::uint32_t isr;
        std::size_t rdr_reads;
        std::vector<std::uint32_t> icr_writes;
    };
    const std::vector<FlagCase> cases = {
        {USART_ISR_RXNE_RXFNE, 1, {}},
        {USART_ISR_RXNE_RXFNE | USART_ISR_ORE, 1, {USART_ICR_ORECF}},
        {USART_ISR_ORE, 0, {USART_ICR_ORECF}},  // nothing to read: no character is repeated
        {USART_ISR_FE | USART_ISR_NE, 0, {}},
    };
    // After an overrun the cut line is dropped (index back to 0).
    const auto index_after = [](std::uint32_t isr) {
        return (isr & USART_ISR_ORE) != 0 ? 0U : ((isr & USART_ISR_RXNE_RXFNE) != 0 ? 1U : 0U);
    };
    for (const FlagCase& c : cases) {
        power_on();
        device.set_logging(true);
        status = c.isr;
        incoming = 'S';
        USART1_IRQHandler();
        std::size_t rdr_reads = 0;
        for (const platform::Access& access : device.log()) {
            rdr_reads += access.reg == "USART1->RDR" ? 1 : 0;
        }
        EXPECT_EQ(rdr_reads, c.rdr_reads) << "ISR " << c.isr;
        EXPECT_EQ(myPwm.myUart.Rx_indx, index_after(c.isr)) << "ISR " << c.isr;
        EXPECT_EQ(device.writes_to(USART1->ICR), c.icr_writes) << "ISR " << c.isr;
    }
}

// Characters that arrive while a reply is being sent are lost to an overrun: the line they
// belonged to is dropped, and the next command is understood.
TEST_F(Commands, AnOverrunDropsTheCutLineAndTheNextCommandWorks) {
    send("DU");
    status = USART_ISR_RXNE_RXFNE | USART_ISR_ORE;
    send("T");  // "Y 10\n" was lost
    status = USART_ISR_RXNE_RXFNE;
    EXPECT_EQ(myPwm.myUart.Rx_indx, 0U);
    EXPECT_EQ(send("DUTY 25\n"), "PWM Duty cycle changed to 25%\r\n");
}

}  // namespace
