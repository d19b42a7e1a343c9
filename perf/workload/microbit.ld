/* The workload on QEMU's -M microbit: flash at 0 (256 KB), SRAM at 0x20000000 (16 KB). The same
 * sections as link.ld; the stack top in the vector table (0x20002000) lies inside both maps. */
MEMORY {
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 16K
}
ENTRY(reset_handler)
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
  /DISCARD/ : { *(.data*) *(.ARM.*) }
}
