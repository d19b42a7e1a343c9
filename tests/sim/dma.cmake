# DMA1 and DMAMUX1 with a test bus.
add_executable(dma_test ${CMAKE_CURRENT_LIST_DIR}/dma_test.cpp)
target_link_libraries(dma_test PRIVATE sim_soc GTest::gtest_main)
gtest_discover_tests(dma_test PROPERTIES LABELS sim)
