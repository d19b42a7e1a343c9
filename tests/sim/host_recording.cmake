# The command line's recording parts on their own: timed settings, the bench prompt, the
# recorder's sampling grid, the CSV and VCD text forms.
add_executable(host_recording_test ${CMAKE_CURRENT_LIST_DIR}/host_recording_test.cpp)
target_link_libraries(host_recording_test PRIVATE sim GTest::gtest_main)
gtest_discover_tests(host_recording_test TEST_PREFIX host. PROPERTIES LABELS sim)
