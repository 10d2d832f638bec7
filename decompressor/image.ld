/* Link map of the image: linked at 0, one file that is entry code, header words, PE/COFF
 * header, code, read-only data, the payload and 512 bytes of writable data. The linker
 * computes every header field from the symbols defined here; tools/make-image supplies
 * the payload object (section .payload, with payload_size_word as its last word) and
 * kernel_bss_size. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_header_entry)

SECTIONS
{
	. = 0;
	image_start = .;

	.text : {
		KEEP(*(.text.header))
		. = 0x1000;
		KEEP(*(.text.boot_main))
		/* The end of the road, in the order the UEFI entry cleans it as one range:
		 * dispatch and table, disable and clean routines, hand-off, UEFI entry. */
		KEEP(*(SORT_BY_NAME(.text.road.*)))
		*(.text .text.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
		text_code_end = .;
		. = ALIGN(4);
		KEEP(*(.image_info))
		*(.rodata .rodata.*)
		. = ALIGN(4);
		payload_start = .;
		KEEP(*(.payload))
		payload_end = .;
		. = ALIGN(0x1000);
	}

	/* Writable data: the global offset table first, then initialised data, zeros up to
	 * 512 bytes. The GOT holds link addresses; the start-up code adds the load offset. */
	data_start = .;
	.data : {
		got_start = .;
		*(.got)
		got_end = .;
		*(.got.plt)
		*(.data .data.*)
		. = 0x200;
	}
	image_end = .;

	.bss (NOLOAD) : {
		bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		bss_end = .;
	}
	boot_stack_top = bss_end + 0x1000;
	unpack_arena_end = boot_stack_top + 0x10000;

	/* PE/COFF fields. The ".data" section's size in memory covers the bss, the stack and
	 * the arena, so that UEFI firmware allocates and zero-fills all the memory the
	 * decompressor uses beside the image: what lies above a loaded image is the
	 * firmware's own (U-Boot keeps runtime data there). */
	pe_text_size = data_start - 0x1000;
	pe_data_vsize = ((unpack_arena_end - data_start) + 0x1ff) & ~0x1ff;
	pe_image_size = data_start + pe_data_vsize;

	.rel.dyn : { *(.rel.dyn .rel.*) }
	.dynamic : { *(.dynamic) }

	/DISCARD/ : {
		*(.ARM.exidx* .ARM.extab* .comment .note* .interp .dynsym .dynstr .hash .gnu.hash)
	}
}

ASSERT(boot_main == 0x1000, "boot_main must be the first instruction at offset 0x1000")
ASSERT(pe_header == 0x40, "the PE header must start at offset 0x40")
ASSERT(pe_section_headers_end == 0x138, "the PE header must end at offset 0x138")
ASSERT((payload_start & 3) == 0, "the payload must be word aligned")
ASSERT(payload_start - 0x1000 <= 0x10000, "code and read-only data exceed their 64 KiB budget")
ASSERT(SIZEOF(.data) == 0x200, "writable data must be exactly 512 file bytes")
ASSERT(got_end - got_start == 8 * 4, "the global offset table must hold exactly its eight targets")
ASSERT(SIZEOF(.rel.dyn) == 0, "the image must have no dynamic relocations")
ASSERT(SIZEOF(.dynamic) == 0, "the image must not be dynamically linked")
/* The bss holds the four arena words and the 1 KB CRC-32 table: 0x410 bytes. The layout
 * allows 0x418 (the stack top and SizeOfImage follow from bss_end, not from that budget). */
ASSERT(bss_end - bss_start <= 0x418, "the decompressor's bss exceeds its 0x418-byte budget")
ASSERT(memctl_maint_end - common_unpack_path <= 0x801, "the self-move margin of 0x900 bytes must cover the code that runs during the copy")
ASSERT(layout_words >= common_unpack_path, "layout_words must lie above the room of a kernel that ends at common_unpack_path")
ASSERT(layout_words_end - common_unpack_path <= 0x801, "layout_words must lie within the code a self-move keeps")
ASSERT((hyp_service_vectors & 31) == 0, "hyp_service_vectors must be 32-byte aligned")
ASSERT((hyp_handoff_vectors & 31) == 0, "hyp_handoff_vectors must be 32-byte aligned")
