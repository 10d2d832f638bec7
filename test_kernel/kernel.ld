/* The test kernel: linked at 0, one loadable segment whose memory extends past its file
 * bytes by the bss, which the kernel uses as its stack. Writable data and a global offset
 * table are refused: either would tie the kernel to its link address. */
ENTRY(_start)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
		KEEP(*(.ztk_filler))
		. = ALIGN(8);
		KEEP(*(.ztk_tail))
	}
	__image_end = .;
	.forbidden : {
		*(.data .data.* .got .got.* .got.plt .data.rel.ro .data.rel.ro.*)
	}
	ASSERT(SIZEOF(.forbidden) == 0, "the test kernel must not use writable data or a GOT")
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.* COMMON)
		. = __bss_start + KERNEL_BSS_SIZE;
		__bss_end = .;
	}
	ASSERT(__bss_start == __image_end, "the bss must start where the image ends")
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note* .ARM.attributes) }
}
