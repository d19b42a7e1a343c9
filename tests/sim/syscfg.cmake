add_executable(syscfg_test ${CMAKE_CURRENT_LIST_DIR}/syscfg_test.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/syscfg.cpp
)
target_link_libraries(syscfg_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(syscfg_test PROPERTIES LABELS sim)
