add_executable(test_scheduler ${CMAKE_CURRENT_LIST_DIR}/test_scheduler.cpp)
target_link_libraries(test_scheduler PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_scheduler PROPERTIES LABELS sim)
