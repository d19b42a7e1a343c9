# The core's part of the simulator library: the ELF loader reads images with libelf.
find_library(LIBELF elf REQUIRED)
target_link_libraries(sim PUBLIC ${LIBELF})

# The core benchmark (tools/bench-core): a compute-bound workload built from C with the cross
# compiler, run on the core and on Unicorn, and a firmware image on the whole chip.
find_program(ARM_GCC arm-none-eabi-gcc)
find_library(LIBUNICORN unicorn)
if(ARM_GCC AND LIBUNICORN)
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
  add_custom_target(core_workload DEPENDS ${CORE_WORKLOAD_ELF})
  add_executable(bench_core ${PROJECT_SOURCE_DIR}/bench/core_bench.cpp)
  target_link_libraries(bench_core PRIVATE sim ${LIBUNICORN})
  target_compile_definitions(bench_core PRIVATE WORKLOAD_ELF="${CORE_WORKLOAD_ELF}"
    FIRMWARE_DIR="${FIRMWARE_DIR}")
  add_dependencies(bench_core core_workload)
endif()
