# ADC1 on its own, and ADC1 -> DMAMUX1 -> DMA1 as the chip wires them.
add_executable(adc_test ${CMAKE_CURRENT_LIST_DIR}/adc_test.cpp )
target_link_libraries(adc_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(adc_test PROPERTIES LABELS sim)

add_executable(adc_dma_test ${CMAKE_CURRENT_LIST_DIR}/adc_dma_test.cpp)
target_link_libraries(adc_dma_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(adc_dma_test PROPERTIES LABELS sim)
