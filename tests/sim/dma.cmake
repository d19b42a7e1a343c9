# DMA1 and DMAMUX1 with a test bus.
add_executable(test_dma ${CMAKE_CURRENT_LIST_DIR}/test_dma.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/dma.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/dmamux.cpp)
target_link_libraries(test_dma PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_dma PROPERTIES LABELS sim)
