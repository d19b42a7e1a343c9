# A bounded run of fuzz_quadrive for CI: a fixed number of inputs from a fixed seed, starting
# from a few command lines and with the keywords as a dictionary. Nothing is written back
# into the source tree; a finding lands in the build directory as crash-<hash>.
set(fuzz_quadrive_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz_quadrive)
file(MAKE_DIRECTORY ${fuzz_quadrive_dir})
file(WRITE ${fuzz_quadrive_dir}/quadrive.dict
  "\"STARTM\"\n\"STOPMT\"\n\"GETSPD\"\n\"DIRECT CW\"\n\"DIRECT CCW\"\n\"SETSPD \"\n\"ACCELE \"\n\"\\x0a\"\n\"\\x0d\\x0a\"\n")
set(fuzz_quadrive_seeds
  "STARTM\n"
  "STARTM\nSETSPD 500\nGETSPD\n"
  "DIRECT CCW\nSTARTM\nACCELE 12.5\nSTOPMT\n"
  "ACCELE 1e9\nSTARTM\nSETSPD -20\n")
set(seed_files "")
set(n 0)
foreach(seed IN LISTS fuzz_quadrive_seeds)
  file(WRITE ${fuzz_quadrive_dir}/seed${n} "${seed}")
  list(APPEND seed_files ${fuzz_quadrive_dir}/seed${n})
  math(EXPR n "${n} + 1")
endforeach()
list(JOIN seed_files "," seed_list)

add_test(NAME fuzz_quadrive
  COMMAND ${FUZZ_DIR}/fuzz_quadrive -runs=100000 -seed=1 -max_len=600
          -dict=${fuzz_quadrive_dir}/quadrive.dict -seed_inputs=${seed_list}
          -artifact_prefix=${fuzz_quadrive_dir}/
  WORKING_DIRECTORY ${fuzz_quadrive_dir})
set_tests_properties(fuzz_quadrive PROPERTIES LABELS fuzz TIMEOUT 120)
