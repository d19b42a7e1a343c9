# Bounded, reproducible runs of the simulator's fuzz targets for CI. The ELF loader starts from
# the built images (so mutations reach the program headers of real files); the gdb stream from
# a session's worth of packets (gdb_stream.seed: each packet after its piece-length byte). Findings land in the build directory as crash-<hash>.
set(fuzz_sim_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz_simulator)
file(MAKE_DIRECTORY ${fuzz_sim_dir})

set(elf_seeds "")
foreach(program quadrive wavelab ohmtrack sampletap)
  list(APPEND elf_seeds ${FIRMWARE_DIR}/${program}.elf)
endforeach()
list(JOIN elf_seeds "," elf_seed_list)
add_test(NAME fuzz_elf_loader
  COMMAND ${FUZZ_DIR}/fuzz_elf_loader -runs=1500 -seed=1 -max_len=300000 -rss_limit_mb=1024
          -malloc_limit_mb=64 -seed_inputs=${elf_seed_list} -artifact_prefix=${fuzz_sim_dir}/
  WORKING_DIRECTORY ${fuzz_sim_dir})
set_tests_properties(fuzz_elf_loader PROPERTIES LABELS fuzz TIMEOUT 300)

add_test(NAME fuzz_gdb_stream
  COMMAND ${FUZZ_DIR}/fuzz_gdb_stream -runs=2000 -seed=1 -max_len=2000 -rss_limit_mb=1024
          -dict=${CMAKE_CURRENT_LIST_DIR}/gdb_stream.dict
          -seed_inputs=${CMAKE_CURRENT_LIST_DIR}/gdb_stream.seed
          -artifact_prefix=${fuzz_sim_dir}/
  WORKING_DIRECTORY ${fuzz_sim_dir})
set_tests_properties(fuzz_gdb_stream PROPERTIES LABELS fuzz TIMEOUT 300)
