# The simulator's core, chip and GDB stub, built with the fuzz flags, for the targets that feed
# it what a user's files and clients could send: ELF images and gdb's packet stream.
file(GLOB fuzz_sim_sources CONFIGURE_DEPENDS
  ${PROJECT_ROOT}/sim/core/*.cpp
  ${PROJECT_ROOT}/sim/soc/*.cpp
  ${PROJECT_ROOT}/sim/base/*.cpp)
add_library(fuzz_sim STATIC ${fuzz_sim_sources}
  ${PROJECT_ROOT}/sim/host/gdb_packet.cpp
  ${PROJECT_ROOT}/sim/host/gdb_stub.cpp
  ${PROJECT_ROOT}/sim/host/cpu_debug_target.cpp)
target_include_directories(fuzz_sim PUBLIC ${PROJECT_ROOT}/sim)
find_library(FUZZ_LIBELF elf REQUIRED)
find_library(FUZZ_LIBASMJIT NAMES libasmjit.a asmjit REQUIRED)
target_compile_definitions(fuzz_sim PRIVATE ASMJIT_STATIC)
target_link_libraries(fuzz_sim PUBLIC ${FUZZ_LIBELF} ${FUZZ_LIBASMJIT} rt pthread)

add_executable(fuzz_elf_loader ${CMAKE_CURRENT_LIST_DIR}/fuzz_elf_loader.cpp)
target_link_libraries(fuzz_elf_loader PRIVATE fuzz_sim)
add_executable(fuzz_gdb_stream ${CMAKE_CURRENT_LIST_DIR}/fuzz_gdb_stream.cpp)
target_link_libraries(fuzz_gdb_stream PRIVATE fuzz_sim)
