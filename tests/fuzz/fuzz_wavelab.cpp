// wavelab's command interpreter under libFuzzer. Each input is a byte stream received by the
// program right after its bring-up, one USART1 interrupt per byte. After every byte:
// - the receive line stays within Rx_Buffer, with zeros from Rx_indx on, and a line feed
//   leaves it empty;
// - only a line feed makes a reply, and a reply is one whole line of a known command;
// - the generator's record and TIM3 agree and stay within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/program.h"
#include "platform/device.h"
#include "wavelab/uart_interface.h"

namespace {

std::uint32_t incoming = 0;
std::string reply;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "wavelab invariant broken: %s\n", what);
        std::abort();
    }
}

bool known_reply(std::string_view line) {
    for (const std::string_view start :
         {"PWM running - Duty Cycle = ", "PWM stopped\r\n", "PWM Duty cycle changed to ",
          "PWM frequency changed to ", "Frequency: "}) {
        if (line.substr(0, start.size()) == start) {
            return true;
        }
    }
    return false;
}

void check_after(std::uint8_t byte) {
    const uartControl_HandleTypeDef& line = myPwm.myUart;
    check(line.Rx_indx <= RX_BUFFER_LENGTH, "Rx_indx within the buffer");
    for (std::size_t column = line.Rx_indx; column < RX_BUFFER_LENGTH; ++column) {
        check(line.Rx_Buffer[column] == 0, "columns from Rx_indx on hold 0");
    }
    if (byte == '\n') {
        check(line.Rx_indx == 0, "a line feed empties the line");
        if (!reply.empty()) {
            check(reply.size() >= 13 && reply.size() <= 71, "reply length");
            check(reply.ends_with("\r\n") && reply.find('\n') == reply.size() - 1,
                  "one reply line");
            check(known_reply(reply), "reply of a known command");
        }
    } else {
        check(reply.empty(), "no reply before the line feed");
    }

    check(myPwm.pwmDutyCycle <= 100, "duty at most 100 %");
    check(TIM3->CCR2.peek() == (myPwm.pwmDutyCycle > 99 ? 99U : myPwm.pwmDutyCycle),
          "CCR2 matches the recorded duty");
    check(myPwm.pwmFrequency >= PWM_MIN_FREQUENCY && myPwm.pwmFrequency <= 65535,
          "recorded frequency within 10 to 65535 Hz");
    const std::uint32_t divisor = TIM3->PSC.peek() + 1;
    check(divisor <= 65536 && 640000 / divisor >= myPwm.pwmFrequency,
          "the output is not below the recorded frequency");
    check(TIM3->ARR.peek() == 99, "period of 100 counts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& device = platform::host_device();
    // A reset: registers and static data as at power-on, then the program's bring-up. The
    // log stays off so that long inputs do not grow it.
    device.reset();
    device.set_logging(false);
    myPwm = {};
    myFreq = {};
    bring_up();
    device.on_read(USART1->RDR, [](std::uint32_t) { return incoming; });
    device.on_read(USART1->ISR, [](std::uint32_t stored) { return stored | USART_ISR_RXNE_RXFNE; });
    device.on_write(USART1->TDR, [](std::uint32_t, std::uint32_t written) {
        reply += static_cast<char>(written);
        return written;
    });

    for (std::size_t i = 0; i < size; ++i) {
        reply.clear();
        incoming = data[i];
        USART1_IRQHandler();
        check_after(data[i]);
    }
    return 0;
}
