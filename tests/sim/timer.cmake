add_executable(timer_test
  ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/timer.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/timer_encoder_feed.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/timer_registers.cpp)
target_link_libraries(timer_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(timer_test PROPERTIES LABELS sim)
