# A bounded, reproducible run of wavelab's fuzz target (a few seconds); the program's README
# has the command for a longer run.
add_test(NAME fuzz_wavelab
  COMMAND ${FUZZ_DIR}/fuzz_wavelab -seed=1 -runs=100000 -max_len=600
          -dict=${CMAKE_CURRENT_LIST_DIR}/wavelab.dict)
set_tests_properties(fuzz_wavelab PROPERTIES LABELS fuzz TIMEOUT 300)
