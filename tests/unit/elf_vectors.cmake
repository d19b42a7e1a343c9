# Reads each firmware image built by the `firmware` external project and checks its vector
# table against the handlers the program defines.
find_library(LIBELF_LIBRARY elf REQUIRED)
find_path(LIBELF_INCLUDE_DIR gelf.h REQUIRED)

add_executable(elf_vectors_test ${CMAKE_CURRENT_LIST_DIR}/elf_vectors_test.cpp)
target_link_libraries(elf_vectors_test PRIVATE ${LIBELF_LIBRARY} GTest::gtest_main)
target_include_directories(elf_vectors_test PRIVATE ${LIBELF_INCLUDE_DIR})
target_compile_definitions(elf_vectors_test PRIVATE ${TEST_DEFINITIONS})
add_dependencies(elf_vectors_test firmware)
gtest_discover_tests(elf_vectors_test PROPERTIES LABELS unit)
