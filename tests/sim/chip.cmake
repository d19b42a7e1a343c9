# The chip as a whole: every model wired together, checked with small assembled programs and
# with the firmware images (built by the `firmware` external project).
find_program(ARM_AS arm-none-eabi-as REQUIRED)
find_program(ARM_LD arm-none-eabi-ld REQUIRED)
add_executable(test_chip ${CMAKE_CURRENT_LIST_DIR}/test_chip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_test_support.cpp
)
target_include_directories(test_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(test_chip PRIVATE ARM_AS="${ARM_AS}" ARM_LD="${ARM_LD}"
  ${TEST_DEFINITIONS})
target_link_libraries(test_chip PRIVATE sim GTest::gtest_main)
add_dependencies(test_chip firmware)
gtest_discover_tests(test_chip PROPERTIES LABELS sim)
