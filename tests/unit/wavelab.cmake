# wavelab on the host register blocks: generator settings and operations, the capture step,
# the command interpreter with its replies, and the bring-up sequence.
include(${CMAKE_SOURCE_DIR}/cmake/firmware_host.cmake)

add_firmware_host_library(wavelab_host SOURCES
  ${FIRMWARE_SOURCE_DIR}/wavelab/main.cpp ${FIRMWARE_SOURCE_DIR}/wavelab/uart_interface.cpp)

add_executable(wavelab_test
  ${CMAKE_CURRENT_LIST_DIR}/wavelab_generator_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wavelab_capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wavelab_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wavelab_bring_up_test.cpp)
target_link_libraries(wavelab_test PRIVATE wavelab_host GTest::gtest_main)
# The prefix keeps the names apart from the other programs' suites (ctest -R wavelab).
gtest_discover_tests(wavelab_test TEST_PREFIX wavelab. PROPERTIES LABELS unit)
