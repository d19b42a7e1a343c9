add_executable(gpio_test ${CMAKE_CURRENT_LIST_DIR}/gpio_test.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/gpio.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/alternate_functions.cpp
)
target_link_libraries(gpio_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(gpio_test PROPERTIES LABELS sim)
