add_executable(pad_test ${CMAKE_CURRENT_LIST_DIR}/pad_test.cpp)
target_link_libraries(pad_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(pad_test PROPERTIES LABELS sim)
