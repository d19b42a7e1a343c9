# The simulator's guards against inputs that would otherwise hang or exhaust it: the scheduler's
# bound on events at one instant and its stop flag, on the real chip.
add_executable(sim_robustness_test ${CMAKE_CURRENT_LIST_DIR}/sim_robustness_test.cpp)
target_link_libraries(sim_robustness_test PRIVATE sim GTest::gtest_main)
gtest_discover_tests(sim_robustness_test PROPERTIES LABELS sim)
