add_executable(vcd_test ${CMAKE_CURRENT_LIST_DIR}/vcd_test.cpp)
target_link_libraries(vcd_test PRIVATE sim_host GTest::gtest_main)
gtest_discover_tests(vcd_test PROPERTIES LABELS sim)

# The trace of a firmware run, read back by sigrok's decoders.
add_executable(vcd_firmware_test ${CMAKE_CURRENT_LIST_DIR}/vcd_firmware_test.cpp)
target_compile_definitions(vcd_firmware_test PRIVATE ${TEST_DEFINITIONS})
target_link_libraries(vcd_firmware_test PRIVATE sim GTest::gtest_main)
add_dependencies(vcd_firmware_test firmware)
gtest_discover_tests(vcd_firmware_test PROPERTIES LABELS sim)
