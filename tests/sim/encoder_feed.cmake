# quadrive's encoder counted by TIM2 from the bench's feed, on a chip without firmware. Needs
# the whole chip, so it links the simulator library.
add_executable(encoder_feed_test ${CMAKE_CURRENT_LIST_DIR}/encoder_feed_test.cpp)
target_link_libraries(encoder_feed_test PRIVATE sim GTest::gtest_main)
gtest_discover_tests(encoder_feed_test PROPERTIES LABELS sim)
