# Acceptance tests: the unmodified images from the firmware build on their benches, driven and
# observed through the serial line, the pads, the bench readings and named firmware globals.
# One binary per instrument, so ctest runs them side by side.
foreach(name quadrive wavelab ohmtrack sampletap robustness determinism)
  set(source ${CMAKE_CURRENT_LIST_DIR}/${name}_e2e_test.cpp)
  if(EXISTS ${source})
    add_executable(e2e_${name} ${source})
    target_include_directories(e2e_${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(e2e_${name} PRIVATE sim GTest::gtest_main)
    target_compile_definitions(e2e_${name} PRIVATE ${TEST_DEFINITIONS})
    add_dependencies(e2e_${name} firmware)
    gtest_discover_tests(e2e_${name} TEST_PREFIX e2e.${name}. NO_PRETTY_VALUES PROPERTIES LABELS e2e TIMEOUT 120)
  endif()
endforeach()
