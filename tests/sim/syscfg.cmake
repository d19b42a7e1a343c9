add_executable(syscfg_test ${CMAKE_CURRENT_LIST_DIR}/syscfg_test.cpp)
target_link_libraries(syscfg_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(syscfg_test PROPERTIES LABELS sim)
