add_executable(test_rcc ${CMAKE_CURRENT_LIST_DIR}/test_rcc.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/rcc.cpp
)
target_link_libraries(test_rcc PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_rcc PROPERTIES LABELS sim)
