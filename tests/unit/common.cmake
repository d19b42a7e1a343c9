# The common bring-up (clock, pin remap, USART1, delay) and the float-to-integer helpers, on
# the host register blocks.
include(${CMAKE_SOURCE_DIR}/cmake/firmware_host.cmake)

add_executable(common_test ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp)
target_link_libraries(common_test PRIVATE firmware_common_host GTest::gtest_main)
gtest_discover_tests(common_test PROPERTIES LABELS unit)
