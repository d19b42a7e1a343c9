# Acceptance tests: the unmodified images from the firmware build on their benches, driven and
# observed through the serial line, the pads, the bench readings and named firmware globals.
# One binary per instrument, so ctest runs them side by side. Record fields are found through
# the images' debug information, with elfutils' libdw.
find_library(LIBDW dw REQUIRED)
foreach(name quadrive wavelab ohmtrack sampletap robustness determinism)
  set(source ${CMAKE_CURRENT_LIST_DIR}/${name}_e2e_test.cpp)
  add_executable(${name}_e2e_test ${source} ${CMAKE_CURRENT_LIST_DIR}/record_fields.cpp)
  target_include_directories(${name}_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${name}_e2e_test PRIVATE sim ${LIBDW} GTest::gtest_main)
  target_compile_definitions(${name}_e2e_test PRIVATE ${TEST_DEFINITIONS})
  add_dependencies(${name}_e2e_test firmware)
  gtest_discover_tests(${name}_e2e_test TEST_PREFIX e2e.${name}. NO_PRETTY_VALUES PROPERTIES LABELS e2e TIMEOUT 120)
endforeach()
