# Unit tests of the command line's parts: option parsing and scripted text, the status printer
# and real-time pacing, the GDB remote protocol (with a fake target, and on a real core with a
# small assembled program).
add_executable(host_options_test ${CMAKE_CURRENT_LIST_DIR}/host_options_test.cpp)
target_link_libraries(host_options_test PRIVATE sim_host GTest::gtest_main)
gtest_discover_tests(host_options_test TEST_PREFIX host. PROPERTIES LABELS sim)

add_executable(host_run_test ${CMAKE_CURRENT_LIST_DIR}/host_run_test.cpp)
target_link_libraries(host_run_test PRIVATE sim_host GTest::gtest_main)
gtest_discover_tests(host_run_test TEST_PREFIX host. PROPERTIES LABELS sim)

add_executable(host_gdb_test ${CMAKE_CURRENT_LIST_DIR}/host_gdb_test.cpp)
target_link_libraries(host_gdb_test PRIVATE sim_host GTest::gtest_main)
gtest_discover_tests(host_gdb_test TEST_PREFIX host. PROPERTIES LABELS sim)

# The stub on the real core needs the core's test support (assembled programs).
if(TARGET core_under_test)
  add_executable(host_gdb_core_test ${CMAKE_CURRENT_LIST_DIR}/host_gdb_core_test.cpp)
  target_link_libraries(host_gdb_core_test PRIVATE core_under_test sim_host GTest::gtest_main)
  gtest_discover_tests(host_gdb_core_test TEST_PREFIX host. PROPERTIES LABELS sim)
endif()

add_executable(host_line_conventions_test ${CMAKE_CURRENT_LIST_DIR}/host_line_conventions_test.cpp)
target_link_libraries(host_line_conventions_test PRIVATE sim_host GTest::gtest_main)
gtest_discover_tests(host_line_conventions_test TEST_PREFIX host. PROPERTIES LABELS sim)

# Early input on the real chip and image: needs the whole simulator library and the images.
add_executable(host_early_input_test ${CMAKE_CURRENT_LIST_DIR}/host_early_input_test.cpp)
target_compile_definitions(host_early_input_test PRIVATE ${TEST_DEFINITIONS})
target_link_libraries(host_early_input_test PRIVATE sim GTest::gtest_main)
add_dependencies(host_early_input_test firmware)
gtest_discover_tests(host_early_input_test TEST_PREFIX host. PROPERTIES LABELS sim)
