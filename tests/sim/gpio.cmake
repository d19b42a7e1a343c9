add_executable(test_gpio ${CMAKE_CURRENT_LIST_DIR}/test_gpio.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/gpio.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/alternate_functions.cpp
)
target_link_libraries(test_gpio PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_gpio PROPERTIES LABELS sim)
