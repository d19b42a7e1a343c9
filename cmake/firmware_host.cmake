# Host builds of firmware sources, for unit tests (g++) and fuzz targets (clang): the same
# sources, compiled against the host register interface, in which every register block is an
# instance in the host device (firmware/platform/host_device.h).
#
#   include(<project root>/cmake/firmware_host.cmake)
#   add_firmware_host_library(quadrive_host SOURCES
#     ${FIRMWARE_SOURCE_DIR}/quadrive/main.cpp ${FIRMWARE_SOURCE_DIR}/quadrive/dc_library.cpp)
#   target_link_libraries(test_quadrive PRIVATE quadrive_host GTest::gtest_main)
#
# The library links the host platform and the common bring-up. Its sources are compiled with
# FIRMWARE_HOST defined and with `main` renamed to `firmware_main`, so a program's main.cpp
# links beside a test runner's main; tests call the program's bring_up() (common/program.h)
# instead of its endless main. See docs/firmware.md.
include_guard(GLOBAL)

get_filename_component(FIRMWARE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../firmware ABSOLUTE)

add_library(firmware_platform_host STATIC ${FIRMWARE_SOURCE_DIR}/platform/host_device.cpp)
target_include_directories(firmware_platform_host PUBLIC ${FIRMWARE_SOURCE_DIR})
target_compile_definitions(firmware_platform_host PUBLIC FIRMWARE_HOST=1)
target_compile_features(firmware_platform_host PUBLIC cxx_std_20)

add_library(firmware_common_host STATIC
  ${FIRMWARE_SOURCE_DIR}/common/system_clock.cpp
  ${FIRMWARE_SOURCE_DIR}/common/pin_remap.cpp
  ${FIRMWARE_SOURCE_DIR}/common/usart1.cpp
  ${FIRMWARE_SOURCE_DIR}/common/delay.cpp)
target_link_libraries(firmware_common_host PUBLIC firmware_platform_host)

function(add_firmware_host_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "add_firmware_host_library(${name}): no SOURCES")
  endif()
  add_library(${name} STATIC ${arg_SOURCES})
  target_link_libraries(${name} PUBLIC firmware_common_host)
  target_compile_definitions(${name} PRIVATE main=firmware_main)
endfunction()
