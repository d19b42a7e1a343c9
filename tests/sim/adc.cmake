# ADC1 on its own, and ADC1 -> DMAMUX1 -> DMA1 as the chip wires them.
add_executable(test_adc ${CMAKE_CURRENT_LIST_DIR}/test_adc.cpp ${CMAKE_SOURCE_DIR}/sim/soc/adc.cpp)
target_link_libraries(test_adc PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_adc PROPERTIES LABELS sim)

add_executable(test_adc_dma ${CMAKE_CURRENT_LIST_DIR}/test_adc_dma.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/adc.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/dma.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/dmamux.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/bus.cpp)
target_link_libraries(test_adc_dma PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_adc_dma PROPERTIES LABELS sim)
