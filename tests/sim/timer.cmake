add_executable(test_timer
  ${CMAKE_CURRENT_LIST_DIR}/test_timer.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/timer.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/timer_encoder_feed.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/timer_registers.cpp)
target_link_libraries(test_timer PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_timer PROPERTIES LABELS sim)
