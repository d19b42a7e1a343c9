# The system reset: SYSRESETREQ from a small assembled program, and each firmware image on its
# bench booting again after a reset exactly as from power-up.
add_executable(test_chip_reset ${CMAKE_CURRENT_LIST_DIR}/test_chip_reset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_test_support.cpp)
target_include_directories(test_chip_reset PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(test_chip_reset PRIVATE ARM_AS="${ARM_AS}" ARM_LD="${ARM_LD}"
  ${TEST_DEFINITIONS})
target_link_libraries(test_chip_reset PRIVATE sim GTest::gtest_main)
add_dependencies(test_chip_reset firmware)
gtest_discover_tests(test_chip_reset PROPERTIES LABELS sim)
