// quadrive's receive path under arbitrary byte streams. Every byte arrives as a received
// character through the USART1 interrupt handler, and a speed-loop tick follows it with the
// encoder moved by the byte's value read as a signed count, so that the commands' numbers
// (any speed, any ramp rate) also reach the loop's arithmetic. After each byte and each tick
// the record's invariants must hold; the sanitizers catch overflows and stray accesses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/device.h"
#include "quadrive/dc_library.h"

extern "C" void USART1_IRQHandler();

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool is_flag(std::uint8_t value) {
    return value == 0 || value == 1;
}

void check_receive_line(const uartControl_HandleTypeDef& uart) {
    require(uart.Rx_indx <= rx_buffer_size);
    for (int i = uart.Rx_indx; i < rx_buffer_size; i++) {
        require(uart.Rx_Buffer[i] == 0);
    }
}

void check_record(const motorControl_HandleTypeDef& m) {
    const speedControl_HandleTypeDef& sc = m.speedControl;
    check_receive_line(m.uart);
    require(sc.direction == 0 || sc.direction == 1);
    require(sc.runningDirection == 0 || sc.runningDirection == 1);
    require(is_flag(sc.bools.motorIsRunning) && is_flag(sc.bools.motorStoped));
    require(is_flag(sc.rampControl.rampBool) && is_flag(sc.pidControl.integralBool));
    require(sc.RPM == sc.filteredRpm);
    // Whole and never negative, also when the encoder steps back through 0.
    require(std::floor(sc.filteredRpm) == sc.filteredRpm);
    require(sc.filteredRpm >= 0.0f);
    require(std::isfinite(sc.rampControl.setSpeedRamp));
    require(m.adc.rcFilterCapacity == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::HostDevice& device = platform::host_device();
    device.reset();
    device.set_logging(false);  // the log would grow with every access of the run
    myMotor = motorControl_HandleTypeDef{};
    motorControl_Init(&myMotor);
    USART1->CR1.poke(USART_CR1_RE | USART_CR1_TE | USART_CR1_RXNEIE_RXFNEIE | USART_CR1_UE);

    std::uint32_t count = 0;
    for (std::size_t i = 0; i < size; i++) {
        USART1->RDR.poke(data[i]);
        USART1->ISR.poke(USART_ISR_TC | USART_ISR_TXE_TXFNF | USART_ISR_RXNE_RXFNE);
        USART1_IRQHandler();
        check_receive_line(myMotor.uart);

        count += static_cast<std::uint32_t>(static_cast<std::int8_t>(data[i]));
        TIM2->CNT.poke(count);
        main_motor_speed_control(&myMotor);
        check_record(myMotor);
    }
    return 0;
}
