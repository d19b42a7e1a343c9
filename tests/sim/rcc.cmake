add_executable(rcc_test ${CMAKE_CURRENT_LIST_DIR}/rcc_test.cpp)
target_link_libraries(rcc_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(rcc_test PROPERTIES LABELS sim)
