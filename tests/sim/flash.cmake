add_executable(test_flash ${CMAKE_CURRENT_LIST_DIR}/test_flash.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/flash_interface.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/rcc.cpp
)
target_link_libraries(test_flash PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(test_flash PROPERTIES LABELS sim)
