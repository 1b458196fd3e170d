/* The test program in RAM of QEMU's "virt" machine, loaded at 0x40200000. */
ENTRY(_start)
MEMORY { RAM (rwx) : ORIGIN = 0x40200000, LENGTH = 0x03000000 }
SECTIONS
{
  .text : { KEEP(*(.text.start)) . = ALIGN(4096); KEEP(*(.text.vectors)) *(.text .text.* .gnu.linkonce.t.*) *(.glue_7 .glue_7t) } > RAM
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) } > RAM
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > RAM
  .ARM.exidx : { __exidx_start = .; *(.ARM.exidx* .gnu.linkonce.armexidx.*) __exidx_end = .; } > RAM
  .init_array : { __init_array_start = .; KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array)) __init_array_end = .; } > RAM
  .data : { *(.data .data.* .gnu.linkonce.d.*) } > RAM
  .bss (NOLOAD) : ALIGN(4) { __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end = .; } > RAM
  /* First-level page table: 16 KB, 16 KB aligned. */
  .pagetable (NOLOAD) : ALIGN(16384) { __page_table = .; . += 16384; } > RAM
  .heap (NOLOAD) : ALIGN(8) { __heap_start = .; . += 0x01000000; __heap_end = .; } > RAM
  .stack (NOLOAD) : ALIGN(8) { . += 0x10000; __stack_top = .; } > RAM
  /DISCARD/ : { *(.note.*) }
}
