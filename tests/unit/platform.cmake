# The platform layer on the host: register interface against the chip's fact sheet, NVIC
# helpers, and the host device the other firmware tests rely on.
include(${CMAKE_SOURCE_DIR}/cmake/firmware_host.cmake)

add_executable(platform_test
  ${CMAKE_CURRENT_LIST_DIR}/platform_registers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_nvic_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_host_device_test.cpp)
target_link_libraries(platform_test PRIVATE firmware_platform_host GTest::gtest_main)
target_compile_definitions(platform_test PRIVATE ${TEST_DEFINITIONS})
gtest_discover_tests(platform_test PROPERTIES LABELS unit)
