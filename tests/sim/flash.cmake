add_executable(flash_test ${CMAKE_CURRENT_LIST_DIR}/flash_test.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/flash_interface.cpp
  ${CMAKE_SOURCE_DIR}/sim/soc/rcc.cpp
)
target_link_libraries(flash_test PRIVATE sim_base GTest::gtest_main)
gtest_discover_tests(flash_test PROPERTIES LABELS sim)
