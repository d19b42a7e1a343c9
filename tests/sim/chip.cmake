# The chip as a whole: every model wired together, checked with small assembled programs and
# with the firmware images (built by the `firmware` external project).
find_program(ARM_AS arm-none-eabi-as REQUIRED)
find_program(ARM_LD arm-none-eabi-ld REQUIRED)
add_executable(chip_test ${CMAKE_CURRENT_LIST_DIR}/chip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_test_support.cpp
)
target_include_directories(chip_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(chip_test PRIVATE ARM_AS="${ARM_AS}" ARM_LD="${ARM_LD}"
  ${TEST_DEFINITIONS})
target_link_libraries(chip_test PRIVATE sim GTest::gtest_main)
add_dependencies(chip_test firmware)
gtest_discover_tests(chip_test PROPERTIES LABELS sim)
