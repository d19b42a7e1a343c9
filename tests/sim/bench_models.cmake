# The bench models on their own: motor physics, H-bridge, stepper and encoder on pads, and the
# instruments (signal source, PWM probe, divider, potentiometer). Only the shared layer besides.
add_executable(bench_models_test
  ${CMAKE_CURRENT_LIST_DIR}/bench_motor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench_drive_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench_instruments_test.cpp)
target_link_libraries(bench_models_test PRIVATE sim_bench GTest::gtest_main)
gtest_discover_tests(bench_models_test NO_PRETTY_VALUES PROPERTIES LABELS sim)
