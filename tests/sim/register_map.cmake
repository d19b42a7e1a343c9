# Every peripheral's register map on the chip against the chip's register facts.
add_executable(register_map_test ${CMAKE_CURRENT_LIST_DIR}/register_map_test.cpp)
target_compile_definitions(register_map_test PRIVATE ${TEST_DEFINITIONS})
target_link_libraries(register_map_test PRIVATE sim GTest::gtest_main)
gtest_discover_tests(register_map_test PROPERTIES LABELS sim)
