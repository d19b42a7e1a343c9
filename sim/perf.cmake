# The benchmark (tools/bench): the firmware's figures measured in the simulator and the
# simulator's speed, printed as two tables. bench/*.cpp other than main.cpp form perf_support,
# which the tests of the stack check and the lost-edge sweep use too.
find_program(ARM_GCC arm-none-eabi-gcc)
find_library(LIBUNICORN unicorn)
find_library(LIBDW dw)
if(ARM_GCC AND LIBUNICORN AND LIBDW)
  # The compute-bound workload, built from C with the cross compiler.
  set(CORE_WORKLOAD_ELF ${CMAKE_BINARY_DIR}/bench/core_workload.elf)
  add_custom_command(OUTPUT ${CORE_WORKLOAD_ELF}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bench
    COMMAND ${ARM_GCC} -mcpu=cortex-m0plus -mthumb -O2 -ffreestanding -nostdlib
            -Wall -Wextra -Werror -DROUNDS=1500
            -T ${PROJECT_SOURCE_DIR}/bench/workload/link.ld
            ${PROJECT_SOURCE_DIR}/bench/workload/workload.c -lgcc -o ${CORE_WORKLOAD_ELF}
    DEPENDS ${PROJECT_SOURCE_DIR}/bench/workload/workload.c
            ${PROJECT_SOURCE_DIR}/bench/workload/link.ld
    COMMENT "Building the core benchmark workload")
  # The same workload for QEMU's -M microbit map (flash at 0), ending with a semihosting exit,
  # and the same with no rounds: QEMU's start-up and exit, taken off the full run's time.
  set(QEMU_WORKLOAD_ELF ${CMAKE_BINARY_DIR}/bench/qemu_workload.elf)
  set(QEMU_EMPTY_ELF ${CMAKE_BINARY_DIR}/bench/qemu_workload_empty.elf)
  foreach(variant "${QEMU_WORKLOAD_ELF}|1500" "${QEMU_EMPTY_ELF}|0")
    string(REPLACE "|" ";" parts "${variant}")
    list(GET parts 0 elf)
    list(GET parts 1 rounds)
    add_custom_command(OUTPUT ${elf}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bench
      COMMAND ${ARM_GCC} -mcpu=cortex-m0plus -mthumb -O2 -ffreestanding -nostdlib
              -Wall -Wextra -Werror -DROUNDS=${rounds} -DSEMIHOSTING_EXIT
              -T ${PROJECT_SOURCE_DIR}/bench/workload/microbit.ld
              ${PROJECT_SOURCE_DIR}/bench/workload/workload.c -lgcc -o ${elf}
      DEPENDS ${PROJECT_SOURCE_DIR}/bench/workload/workload.c
              ${PROJECT_SOURCE_DIR}/bench/workload/microbit.ld
      COMMENT "Building the benchmark workload for QEMU's microbit map")
  endforeach()
  add_custom_target(core_workload DEPENDS ${CORE_WORKLOAD_ELF} ${QEMU_WORKLOAD_ELF}
    ${QEMU_EMPTY_ELF})

  file(GLOB PERF_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  list(FILTER PERF_SOURCES EXCLUDE REGEX "/bench/main\\.cpp$")
  add_library(perf_support STATIC ${PERF_SOURCES})
  target_include_directories(perf_support PUBLIC ${PROJECT_SOURCE_DIR}/bench
    ${PROJECT_SOURCE_DIR}/firmware)
  target_link_libraries(perf_support PUBLIC sim ${LIBUNICORN} ${LIBDW})
  target_compile_definitions(perf_support PUBLIC FIRMWARE_DIR="${FIRMWARE_DIR}")

  add_executable(bench ${PROJECT_SOURCE_DIR}/bench/main.cpp)
  target_link_libraries(bench PRIVATE perf_support)
  target_compile_definitions(bench PRIVATE WORKLOAD_ELF="${CORE_WORKLOAD_ELF}"
    QEMU_WORKLOAD_ELF="${QEMU_WORKLOAD_ELF}" QEMU_EMPTY_ELF="${QEMU_EMPTY_ELF}")
  add_dependencies(bench core_workload firmware)
endif()
