# The command line end to end: `boardsim run` on the real images, as a user runs it. Driven by
# Debian's Python (/usr/bin/python3 has python3-serial; the python3 on PATH may not).
if(TARGET boardsim)
  set(CLI_PYTHON /usr/bin/python3)
  find_program(GDB_MULTIARCH gdb-multiarch)
  set(CLI_ENV "BOARDSIM=$<TARGET_FILE:boardsim>" "FIRMWARE_DIR=${FIRMWARE_DIR}"
      "GDB_MULTIARCH=${GDB_MULTIARCH}" PYTHONDONTWRITEBYTECODE=1)
  foreach(name cli_test cli_serial_test cli_gdb_test cli_robustness_test cli_record_test)
    add_test(NAME cli.${name}
      COMMAND ${CLI_PYTHON} -m unittest -v ${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    # Each wait inside has its own bound; this is the last resort.
    set_tests_properties(cli.${name} PROPERTIES LABELS e2e TIMEOUT 300 ENVIRONMENT "${CLI_ENV}")
  endforeach()
endif()
