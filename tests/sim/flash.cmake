add_executable(flash_test ${CMAKE_CURRENT_LIST_DIR}/flash_test.cpp)
target_link_libraries(flash_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(flash_test PROPERTIES LABELS sim)
