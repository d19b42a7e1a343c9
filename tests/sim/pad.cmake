add_executable(test_pad ${CMAKE_CURRENT_LIST_DIR}/test_pad.cpp)
target_link_libraries(test_pad PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_pad PROPERTIES LABELS sim)
