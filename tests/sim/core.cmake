# Tests of the simulator's core: the CPU against Unicorn, exceptions, timing, idle skipping,
# the bus and the ELF loader. Test programs are assembled at test time with the cross toolchain.
find_program(ARM_AS arm-none-eabi-as REQUIRED)
find_program(ARM_LD arm-none-eabi-ld REQUIRED)
add_library(core_under_test STATIC ${CMAKE_CURRENT_LIST_DIR}/core_test_support.cpp)
target_link_libraries(core_under_test PUBLIC sim_core)
target_include_directories(core_under_test PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(core_under_test PUBLIC ARM_AS="${ARM_AS}" ARM_LD="${ARM_LD}"
  ${TEST_DEFINITIONS})

foreach(name core_exceptions core_timing core_faults core_bus core_elf core_idle core_fetch
    core_translation)
  add_executable(${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp)
  target_link_libraries(${name}_test PRIVATE core_under_test GTest::gtest_main)
  gtest_discover_tests(${name}_test PROPERTIES LABELS sim)
endforeach()

# The differential test against Unicorn, the independent ARMv6-M implementation.
find_library(LIBUNICORN unicorn REQUIRED)
add_executable(core_oracle_test ${CMAKE_CURRENT_LIST_DIR}/core_oracle_test.cpp)
target_link_libraries(core_oracle_test PRIVATE core_under_test ${LIBUNICORN} GTest::gtest_main)
gtest_discover_tests(core_oracle_test PROPERTIES LABELS sim)

# The images on the whole chip: this one needs the complete simulator library.
add_executable(core_firmware_test ${CMAKE_CURRENT_LIST_DIR}/core_firmware_test.cpp)
target_link_libraries(core_firmware_test PRIVATE sim GTest::gtest_main)
target_compile_definitions(core_firmware_test PRIVATE ${TEST_DEFINITIONS})
add_dependencies(core_firmware_test firmware)
gtest_discover_tests(core_firmware_test PROPERTIES LABELS sim)
