add_executable(gpio_test ${CMAKE_CURRENT_LIST_DIR}/gpio_test.cpp)
target_link_libraries(gpio_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(gpio_test PROPERTIES LABELS sim)
