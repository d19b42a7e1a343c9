add_executable(test_vcd ${CMAKE_CURRENT_LIST_DIR}/test_vcd.cpp
  ${CMAKE_SOURCE_DIR}/sim/host/vcd_writer.cpp
)
target_link_libraries(test_vcd PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_vcd PROPERTIES LABELS sim)

# The trace of a firmware run, read back by sigrok's decoders.
add_executable(test_vcd_firmware ${CMAKE_CURRENT_LIST_DIR}/test_vcd_firmware.cpp)
target_compile_definitions(test_vcd_firmware PRIVATE ${TEST_DEFINITIONS})
target_link_libraries(test_vcd_firmware PRIVATE sim GTest::gtest_main)
add_dependencies(test_vcd_firmware firmware)
gtest_discover_tests(test_vcd_firmware PROPERTIES LABELS sim)
