# sampletap on the host register blocks: the loop's value path and report, its order against
# the converter and the DMA, the prompt and the bring-up sequence.
include(${CMAKE_SOURCE_DIR}/cmake/firmware_host.cmake)

add_firmware_host_library(sampletap_host SOURCES
  ${FIRMWARE_SOURCE_DIR}/sampletap/main.cpp
  ${FIRMWARE_SOURCE_DIR}/sampletap/sample_report.cpp)

add_executable(sampletap_test ${CMAKE_CURRENT_LIST_DIR}/sampletap_test.cpp)
target_link_libraries(sampletap_test PRIVATE sampletap_host GTest::gtest_main)
gtest_discover_tests(sampletap_test TEST_PREFIX "sampletap." PROPERTIES LABELS unit)
