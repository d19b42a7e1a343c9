# wavelab's command interpreter under libFuzzer: arbitrary byte streams through the USART1
# receive interrupt, the receive line and the generator checked after every byte.
include(${PROJECT_ROOT}/cmake/firmware_host.cmake)

add_firmware_host_library(wavelab_fuzz_host SOURCES
  ${FIRMWARE_SOURCE_DIR}/wavelab/main.cpp ${FIRMWARE_SOURCE_DIR}/wavelab/uart_interface.cpp)
add_executable(fuzz_wavelab ${CMAKE_CURRENT_LIST_DIR}/fuzz_wavelab.cpp)
target_link_libraries(fuzz_wavelab PRIVATE wavelab_fuzz_host)
