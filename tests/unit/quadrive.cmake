# quadrive on the host: the motor record and commands, the speed loop, the command interpreter
# and the bring-up, on the host register blocks.
include(${CMAKE_SOURCE_DIR}/cmake/firmware_host.cmake)

add_firmware_host_library(quadrive_host SOURCES
  ${FIRMWARE_SOURCE_DIR}/quadrive/main.cpp
  ${FIRMWARE_SOURCE_DIR}/quadrive/dc_library.cpp)

add_executable(quadrive_test
  ${CMAKE_CURRENT_LIST_DIR}/quadrive_record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quadrive_speed_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quadrive_interpreter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quadrive_bring_up_test.cpp)
target_link_libraries(quadrive_test PRIVATE quadrive_host GTest::gtest_main)
gtest_discover_tests(quadrive_test TEST_PREFIX quadrive. PROPERTIES LABELS unit)
