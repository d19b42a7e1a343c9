// Reset_Handler: from reset to main. The core has already loaded the stack pointer from the
// first word of the vector table, so C++ runs from the first instruction.
#include <cstdint>

#include "platform/handlers.h"

int main();

// Bounds the linker script exports (g031.ld).
extern "C" {
extern std::uint32_t __data_start[];  // initialised data (with thread-local data) in SRAM
extern std::uint32_t __data_end[];
extern const std::uint32_t __data_load[];  // its initial image in flash
extern std::uint32_t __bss_start[];        // zero-initialised data (with thread-local bss)
extern std::uint32_t __bss_end[];
extern std::uint32_t __tls_base[];  // the thread-local block (errno lives there)
extern void (*const __init_array_start[])();
extern void (*const __init_array_end[])();

// The C library keeps errno in thread-local storage; this tells it where the one block is.
void _set_tls(void* tls);
}

extern "C" [[noreturn]] void Reset_Handler() {
    SystemInit();

    const std::uint32_t* source = __data_load;
    for (std::uint32_t* word = __data_start; word < __data_end; ++word) {
        *word = *source++;
    }
    for (std::uint32_t* word = __bss_start; word < __bss_end; ++word) {
        *word = 0;
    }
    _set_tls(__tls_base);

    // Constructors of static objects, should a program or the library have any.
    for (auto* constructor = __init_array_start; constructor < __init_array_end; ++constructor) {
        (*constructor)();
    }

    main();
    // main never returns; should it, stay here rather than run off into flash.
    for (;;) {
        __asm__ volatile("");
    }
}
