# Prints the size report of one firmware image: flash and RAM in use against the chip's 64 KB
# and 8 KB, and the stack and heap reserved. Reads the bounds the linker script exports.
#   cmake -DELF=<program>.elf -DNM=arm-none-eabi-nm -P size_report.cmake
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "size report: cannot read the symbols of ${ELF}")
endif()

foreach(name __flash_used __ram_used __stack_bottom __stack_top __heap_start __heap_end
        __data_start __data_end __bss_start __bss_end)
  if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${name}\n")
    message(FATAL_ERROR "size report: ${ELF} has no symbol ${name}")
  endif()
  math(EXPR ${name} "0x${CMAKE_MATCH_1}")
endforeach()

math(EXPR stack "${__stack_top} - ${__stack_bottom}")
math(EXPR heap "${__heap_end} - ${__heap_start}")
math(EXPR data "${__data_end} - ${__data_start}")
math(EXPR bss "${__bss_end} - ${__bss_start}")
math(EXPR flash_permille "${__flash_used} * 1000 / 65536")
math(EXPR ram_permille "${__ram_used} * 1000 / 8192")

function(percent permille out)
  math(EXPR whole "${permille} / 10")
  math(EXPR tenth "${permille} % 10")
  set(${out} "${whole}.${tenth} %" PARENT_SCOPE)
endfunction()
percent(${flash_permille} flash_percent)
percent(${ram_permille} ram_percent)

get_filename_component(program ${ELF} NAME_WE)
message("${program}: flash ${__flash_used} of 65536 bytes (${flash_percent}), "
        "RAM ${__ram_used} of 8192 bytes (${ram_percent}): "
        "stack ${stack} and heap ${heap} reserved, data ${data}, bss ${bss}")
