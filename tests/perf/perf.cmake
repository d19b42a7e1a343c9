# Tests of what the benchmark relies on (tools/bench) and of the speed work, in simulated time
# only: the core's handler profile, idle skipping across events, the stack check on the chip,
# and wavelab's lost-edge sweep.
find_program(ARM_AS arm-none-eabi-as REQUIRED)
find_program(ARM_LD arm-none-eabi-ld REQUIRED)

foreach(name perf_handler_profile_test perf_idle_events_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE core_under_test GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX perf. PROPERTIES LABELS sim)
endforeach()

add_executable(stack_overflow_test ${CMAKE_CURRENT_LIST_DIR}/stack_overflow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../sim/core_test_support.cpp)
target_include_directories(stack_overflow_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../sim)
target_compile_definitions(stack_overflow_test PRIVATE ARM_AS="${ARM_AS}" ARM_LD="${ARM_LD}"
  ${TEST_DEFINITIONS})
target_link_libraries(stack_overflow_test PRIVATE sim GTest::gtest_main)
add_dependencies(stack_overflow_test firmware)
gtest_discover_tests(stack_overflow_test TEST_PREFIX stack. PROPERTIES LABELS sim)

if(TARGET perf_support)
  add_executable(lost_edge_test ${CMAKE_CURRENT_LIST_DIR}/lost_edge_test.cpp)
  target_link_libraries(lost_edge_test PRIVATE perf_support GTest::gtest_main)
  add_dependencies(lost_edge_test firmware)
  gtest_discover_tests(lost_edge_test TEST_PREFIX wavelab. PROPERTIES LABELS sim)
endif()

if(TARGET perf_support)
  add_executable(lazy_events_test ${CMAKE_CURRENT_LIST_DIR}/lazy_events_test.cpp)
  target_link_libraries(lazy_events_test PRIVATE perf_support GTest::gtest_main)
  add_dependencies(lazy_events_test firmware)
  gtest_discover_tests(lazy_events_test TEST_PREFIX perf. PROPERTIES LABELS sim)
endif()

if(TARGET perf_support)
  add_executable(translated_scenarios_test ${CMAKE_CURRENT_LIST_DIR}/translated_scenarios_test.cpp)
  target_link_libraries(translated_scenarios_test PRIVATE perf_support GTest::gtest_main)
  add_dependencies(translated_scenarios_test firmware)
  gtest_discover_tests(translated_scenarios_test TEST_PREFIX perf. PROPERTIES LABELS sim)
endif()
