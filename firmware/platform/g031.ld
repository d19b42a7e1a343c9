/* Memory layout of the STM32G031 (64 KB flash, 8 KB SRAM) for every program.
 *
 * SRAM, from the bottom: the 1024-byte stack, then initialised and zeroed data, then the
 * 512-byte heap region. With the stack at the bottom, an overflow runs below SRAM into
 * unmapped addresses and faults at once instead of silently overwriting data.
 */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

Stack_Size = 1024;
Heap_Size = 512;

ENTRY(Reset_Handler)

SECTIONS
{
    .isr_vector : ALIGN(4)
    {
        __vector_table = .;
        KEEP(*(.isr_vector))
    } > FLASH

    .text : ALIGN(4)
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > FLASH

    .rodata : ALIGN(4)
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH

    .ARM.exidx : ALIGN(4)
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    .stack (NOLOAD) : ALIGN(8)
    {
        Stack_Mem = .;
        __stack_bottom = .;
        . += Stack_Size;
        __stack_top = .;
    } > SRAM

    /* Initialised data and thread-local data are copied from flash in one run: both start on
     * 8-byte boundaries in SRAM and in flash, so the gaps between them match (checked below). */
    .data : ALIGN(8)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(8);
    } > SRAM AT > FLASH

    .tdata : ALIGN(8)
    {
        __tls_base = .;
        *(.tdata .tdata.* .gnu.linkonce.td.*)
        . = ALIGN(8);
        __data_end = .;
    } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);

    /* Thread-local and ordinary zeroed data are cleared in one run as well. */
    . = ALIGN(8);
    __bss_start = .;
    .tbss (NOLOAD) : ALIGN(8)
    {
        *(.tbss .tbss.* .gnu.linkonce.tb.*)
    } > SRAM
    /* The linker gives .tbss no room of its own; this reserves it. */
    .tbss_space (NOLOAD) : { . = ADDR(.tbss) + SIZEOF(.tbss); } > SRAM
    __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
    /* ARM places the thread-local block this far after the thread pointer. */
    __arm32_tls_tcb_offset = MAX(8, __tls_align);

    .bss (NOLOAD) : ALIGN(4)
    {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    .heap (NOLOAD) : ALIGN(8)
    {
        Heap_Mem = .;
        __heap_start = .;
        . += Heap_Size;
        __heap_end = .;
    } > SRAM

    /* Flash and RAM in use, for the size report. */
    __flash_used = (SIZEOF(.data) + SIZEOF(.tdata) > 0 ? LOADADDR(.tdata) + SIZEOF(.tdata)
                                                       : ADDR(.ARM.exidx) + SIZEOF(.ARM.exidx))
                   - ORIGIN(FLASH);
    __ram_used = __heap_end - ORIGIN(SRAM);

    /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(__vector_table == ORIGIN(FLASH), "the vector table must start the flash image")
ASSERT(SIZEOF(.isr_vector) == 48 * 4, "the vector table is 48 words")
ASSERT(__stack_top - __stack_bottom == 1024, "the stack is 1024 bytes")
ASSERT(__heap_end - __heap_start == 512, "the heap region is 512 bytes")
ASSERT(LOADADDR(.tdata) - LOADADDR(.data) == ADDR(.tdata) - ADDR(.data),
       "initialised and thread-local data must be one run in flash and in SRAM")
ASSERT(__flash_used <= LENGTH(FLASH), "the program does not fit in 64 KB of flash")
ASSERT(__ram_used <= LENGTH(SRAM), "stack, data and heap do not fit in 8 KB of SRAM")
