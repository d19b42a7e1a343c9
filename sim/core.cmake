# The core's part of the simulator library: the ELF loader reads images with libelf.
find_library(LIBELF elf REQUIRED)
target_link_libraries(sim PUBLIC ${LIBELF})
