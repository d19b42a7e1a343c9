# quadrive's command interpreter, fed arbitrary byte streams through its USART1 handler.
include(${PROJECT_ROOT}/cmake/firmware_host.cmake)

add_firmware_host_library(quadrive_fuzz_host SOURCES
  ${FIRMWARE_SOURCE_DIR}/quadrive/main.cpp
  ${FIRMWARE_SOURCE_DIR}/quadrive/dc_library.cpp)

add_executable(fuzz_quadrive ${CMAKE_CURRENT_LIST_DIR}/fuzz_quadrive.cpp)
target_link_libraries(fuzz_quadrive PRIVATE quadrive_fuzz_host)
