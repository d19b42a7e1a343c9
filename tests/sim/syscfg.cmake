add_executable(test_syscfg ${CMAKE_CURRENT_LIST_DIR}/test_syscfg.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/syscfg.cpp
)
target_link_libraries(test_syscfg PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_syscfg PROPERTIES LABELS sim)
