add_executable(usart_test
  ${CMAKE_CURRENT_LIST_DIR}/usart_test.cpp)
target_link_libraries(usart_test PRIVATE sim_bench GTest::gtest_main)
gtest_discover_tests(usart_test PROPERTIES LABELS sim)
