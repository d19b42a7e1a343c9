# Tests of the simulator's core: the CPU against Unicorn, exceptions, timing, idle skipping,
# the bus and the ELF loader. Test programs are assembled at test time with the cross toolchain.
find_program(ARM_AS arm-none-eabi-as REQUIRED)
find_program(ARM_LD arm-none-eabi-ld REQUIRED)
find_library(LIBELF elf REQUIRED)

set(CORE_SIM ${PROJECT_SOURCE_DIR}/sim)
add_library(core_under_test STATIC
  ${CORE_SIM}/core/cpu.cpp
  ${CORE_SIM}/core/cpu_loop_host.cpp
  ${CORE_SIM}/core/decoder.cpp
  ${CORE_SIM}/core/exceptions.cpp
  ${CORE_SIM}/core/execute.cpp
  ${CORE_SIM}/core/flash_fetch.cpp
  ${CORE_SIM}/core/idle_skipper.cpp
  ${CORE_SIM}/core/loop_walk.cpp
  ${CORE_SIM}/core/nvic.cpp
  ${CORE_SIM}/core/scb.cpp
  ${CORE_SIM}/core/systick.cpp
  ${CORE_SIM}/soc/bus.cpp
  ${CORE_SIM}/soc/elf_image.cpp
  ${CORE_SIM}/soc/elf_segment_check.cpp
  ${CORE_SIM}/soc/symbol_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_test_support.cpp)
target_link_libraries(core_under_test PUBLIC sim_base ${LIBELF})
target_include_directories(core_under_test PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(core_under_test PUBLIC ARM_AS="${ARM_AS}" ARM_LD="${ARM_LD}"
  ${TEST_DEFINITIONS})

foreach(name core_exceptions core_timing core_faults core_bus core_elf core_idle core_fetch)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp)
    add_executable(${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp)
    target_link_libraries(${name}_test PRIVATE core_under_test GTest::gtest_main)
    gtest_discover_tests(${name}_test PROPERTIES LABELS sim)
  endif()
endforeach()

# The differential test against Unicorn, the independent ARMv6-M implementation.
find_library(LIBUNICORN unicorn REQUIRED)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/core_oracle_test.cpp)
  add_executable(core_oracle_test ${CMAKE_CURRENT_LIST_DIR}/core_oracle_test.cpp)
  target_link_libraries(core_oracle_test PRIVATE core_under_test ${LIBUNICORN} GTest::gtest_main)
  gtest_discover_tests(core_oracle_test PROPERTIES LABELS sim)
endif()

# The images on the whole chip: this one needs the complete simulator library.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/core_firmware_test.cpp)
  add_executable(core_firmware_test ${CMAKE_CURRENT_LIST_DIR}/core_firmware_test.cpp)
  target_link_libraries(core_firmware_test PRIVATE sim GTest::gtest_main)
  target_compile_definitions(core_firmware_test PRIVATE ${TEST_DEFINITIONS})
  add_dependencies(core_firmware_test firmware)
  gtest_discover_tests(core_firmware_test PROPERTIES LABELS sim)
endif()
