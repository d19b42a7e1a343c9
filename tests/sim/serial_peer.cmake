add_executable(serial_peer_test
  ${CMAKE_CURRENT_LIST_DIR}/serial_peer_test.cpp
  ${PROJECT_SOURCE_DIR}/sim/bench/serial_peer.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/usart_frame_encoder.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/usart_frame_decoder.cpp)
target_link_libraries(serial_peer_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(serial_peer_test PROPERTIES LABELS sim)
