add_executable(timer_test
  ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp)
target_link_libraries(timer_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(timer_test PROPERTIES LABELS sim)
