# The four benches through the Bench interface, on a chip without firmware: settings, readings
# and what a setting does to the pads. Needs the whole chip, so it links the simulator library.
add_executable(bench_interface_test ${CMAKE_CURRENT_LIST_DIR}/bench_interface_test.cpp)
target_link_libraries(bench_interface_test PRIVATE sim GTest::gtest_main)
gtest_discover_tests(bench_interface_test NO_PRETTY_VALUES PROPERTIES LABELS sim)
