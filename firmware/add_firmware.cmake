# add_firmware(<program> SOURCES <file>...)
#
# Links one firmware image from the program's sources, the platform start-up and the common
# bring-up, with our linker script and start-up instead of the C library's (-nostartfiles).
# picolibc still provides the C library (snprintf, atoi, atof) through its specs file. Writes
# <program>.elf, .bin, .hex and .map into this project's binary directory and prints a size
# report after every link.
#
# Interrupt handlers must be among SOURCES, not in a library: the weak default handlers
# already satisfy the names, so the linker would never pull a library member for them.
set(FIRMWARE_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/platform/g031.ld)
set(FIRMWARE_SIZE_REPORT ${CMAKE_CURRENT_LIST_DIR}/size_report.cmake)
find_program(ARM_NM arm-none-eabi-nm REQUIRED)

function(add_firmware program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "add_firmware(${program}): no SOURCES")
  endif()

  set(out ${CMAKE_BINARY_DIR}/${program})
  add_executable(${program} ${arg_SOURCES})
  set_target_properties(${program} PROPERTIES
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${FIRMWARE_LINKER_SCRIPT})
  target_link_libraries(${program} PRIVATE common platform)
  target_link_options(${program} PRIVATE
    -nostartfiles
    -T${FIRMWARE_LINKER_SCRIPT}
    -Wl,--gc-sections
    -Wl,--print-memory-usage
    -Wl,-Map=${out}.map)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${program}> ${out}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${program}> ${out}.hex
    COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:${program}> -DNM=${ARM_NM}
            -P ${FIRMWARE_SIZE_REPORT}
    BYPRODUCTS ${out}.bin ${out}.hex ${out}.map
    VERBATIM)
endfunction()
