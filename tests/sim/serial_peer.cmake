add_executable(serial_peer_test
  ${CMAKE_CURRENT_LIST_DIR}/serial_peer_test.cpp)
target_link_libraries(serial_peer_test PRIVATE sim_bench GTest::gtest_main)
gtest_discover_tests(serial_peer_test PROPERTIES LABELS sim)
