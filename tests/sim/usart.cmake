add_executable(usart_test
  ${CMAKE_CURRENT_LIST_DIR}/usart_test.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/usart.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/usart_frame_encoder.cpp
  ${PROJECT_SOURCE_DIR}/sim/soc/usart_frame_decoder.cpp
  ${PROJECT_SOURCE_DIR}/sim/bench/serial_peer.cpp)
target_link_libraries(usart_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(usart_test PROPERTIES LABELS sim)
