add_executable(scheduler_test ${CMAKE_CURRENT_LIST_DIR}/scheduler_test.cpp)
target_link_libraries(scheduler_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(scheduler_test PROPERTIES LABELS sim)
