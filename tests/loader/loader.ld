/* The test loader: linked at 0, position independent, code only (loader.S gives its end
 * and the room its moved copy has). */
ENTRY(_start)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
	}
	.forbidden : { *(.data .data.* .bss .bss.* COMMON .got .got.*) }
	ASSERT(SIZEOF(.forbidden) == 0, "the loader keeps everything in its block and high area")
	ASSERT(__loader_end - _start <= loader_room, "the loader outgrew its room at the top of RAM")
	/DISCARD/ : { *(.ARM.attributes .comment .note*) }
}
