add_executable(test_vcd ${CMAKE_CURRENT_LIST_DIR}/test_vcd.cpp
  ${CMAKE_SOURCE_DIR}/sim/host/vcd_writer.cpp
)
target_link_libraries(test_vcd PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_vcd PROPERTIES LABELS sim)
