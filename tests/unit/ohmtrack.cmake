# ohmtrack on the host: the conversion to ohms and the jump-and-smooth rule, the report line,
# the conversion handler and the bring-up sequence on the host register blocks.
include(${CMAKE_SOURCE_DIR}/cmake/firmware_host.cmake)

add_firmware_host_library(ohmtrack_host SOURCES
  ${FIRMWARE_SOURCE_DIR}/ohmtrack/main.cpp
  ${FIRMWARE_SOURCE_DIR}/ohmtrack/resistance.cpp
  ${FIRMWARE_SOURCE_DIR}/ohmtrack/resistance_report.cpp)

add_executable(ohmtrack_test
  ${CMAKE_CURRENT_LIST_DIR}/ohmtrack_resistance_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ohmtrack_meter_test.cpp)
target_link_libraries(ohmtrack_test PRIVATE ohmtrack_host GTest::gtest_main)
gtest_discover_tests(ohmtrack_test TEST_PREFIX "ohmtrack." PROPERTIES LABELS unit)
