# `cmake --install build [--prefix P]` (behind tools/install): boardsim in P/bin and the
# firmware images (.elf for the simulator and gdb, .bin and .hex for a probe) in
# P/share/boardsim/firmware, where the installed boardsim looks up a program by name.
set(BOARDSIM_IMAGE_SUBDIR share/boardsim/firmware)
set(BOARDSIM_PROGRAMS quadrive wavelab ohmtrack sampletap)

if(TARGET boardsim)
  # --version: the project's version and the commit, refreshed at every build.
  set(version_dir ${CMAKE_BINARY_DIR}/generated)
  add_custom_target(boardsim_version
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${version_dir}/boardsim_version.h
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/version_header.cmake
    BYPRODUCTS ${version_dir}/boardsim_version.h
    COMMENT "" VERBATIM)
  add_dependencies(boardsim boardsim_version)
  target_include_directories(boardsim PRIVATE ${version_dir})
  target_compile_definitions(boardsim PRIVATE BOARDSIM_IMAGE_SUBDIR="${BOARDSIM_IMAGE_SUBDIR}")

  install(TARGETS boardsim RUNTIME DESTINATION bin)
  foreach(program ${BOARDSIM_PROGRAMS})
    foreach(ext elf bin hex)
      install(FILES ${FIRMWARE_DIR}/${program}.${ext} DESTINATION ${BOARDSIM_IMAGE_SUBDIR})
    endforeach()
  endforeach()
endif()
