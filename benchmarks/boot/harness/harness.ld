/* The decode-count harness: linked where QEMU's virt board has RAM, entered at _start. */
ENTRY(_start)
SECTIONS
{
    . = 0x40000000;
    .text : { KEEP(*(.text.start)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.got .got.plt) }
    .bss (NOLOAD) : ALIGN(8) {
        harness_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        harness_bss_end = .;
    }
    . = ALIGN(8) + 0x10000;
    harness_stack_top = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
