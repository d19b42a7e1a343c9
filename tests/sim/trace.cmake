add_executable(trace_test ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp)
target_link_libraries(trace_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(trace_test PROPERTIES LABELS sim)
