# The bench models on their own: motor physics, H-bridge, stepper and encoder on pads, and the
# instruments (signal source, PWM probe, divider, potentiometer). Only the shared layer besides.
set(BENCH_DIR ${PROJECT_SOURCE_DIR}/sim/bench)
add_executable(bench_models_test
  ${CMAKE_CURRENT_LIST_DIR}/bench_motor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench_drive_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench_instruments_test.cpp
  ${BENCH_DIR}/motor.cpp
  ${BENCH_DIR}/h_bridge.cpp
  ${BENCH_DIR}/quadrature_encoder.cpp
  ${BENCH_DIR}/motor_stepper.cpp
  ${BENCH_DIR}/pwm_probe.cpp
  ${BENCH_DIR}/signal_source.cpp
  ${BENCH_DIR}/divider.cpp
  ${BENCH_DIR}/potentiometer.cpp)
target_link_libraries(bench_models_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(bench_models_test NO_PRETTY_VALUES PROPERTIES LABELS sim)
