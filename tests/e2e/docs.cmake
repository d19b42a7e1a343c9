# The docs' commands and the user's tools, run as a user runs them: every command in the
# READMEs and docs/ (bounded in simulated time), tools/install, tools/flash without a probe,
# tools/install-deps --list.
if(TARGET boardsim)
  find_program(GDB_MULTIARCH gdb-multiarch)
  set(DOCS_ENV "BOARDSIM=$<TARGET_FILE:boardsim>" "FIRMWARE_DIR=${FIRMWARE_DIR}"
      "SOURCE_DIR=${CMAKE_SOURCE_DIR}" "BUILD_DIR=${CMAKE_BINARY_DIR}"
      "GDB_MULTIARCH=${GDB_MULTIARCH}" PYTHONDONTWRITEBYTECODE=1)
  foreach(name doc_examples_test tools_test)
    add_test(NAME docs.${name}
      COMMAND /usr/bin/python3 -m unittest -v ${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(docs.${name} PROPERTIES LABELS e2e TIMEOUT 600 ENVIRONMENT "${DOCS_ENV}")
  endforeach()
  # tools/install and the examples of tools/run build through the build directory (a new commit
  # relinks boardsim for its version): alone, so no other test meets a binary being relinked.
  set_tests_properties(docs.doc_examples_test docs.tools_test PROPERTIES RUN_SERIAL ON)
endif()
