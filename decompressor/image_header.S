/* The first 4 KB of the image: at once nine A32 instructions that a boot loader enters at
 * offset 0, the header words that boot loaders read, and the PE/COFF header that UEFI
 * firmware reads (the first two bytes of the first instruction are "MZ"). Every size and
 * offset in here is resolved by the linker from decompressor/image.ld; the image is linked
 * at 0, so link address, file offset and PE relative virtual address are one number. */
#include "decompressor/image_header.h"

	.section .text.header, "ax"
	.arm
	.global boot_header_entry
	.global image_header
	.global pe_header
	.global pe_section_headers_end

/* boot_header_entry: in r0-r2 and mode as the boot loader set them; changes no register
 * (the two exclusive-ors cancel) and branches to boot_main at offset 0x1000. */
boot_header_entry:
	.word	0xe2255a4d		/* eor r5, r5, #0x4d000: "MZ" */
	.word	0xe2255a4d		/* the same again: r5 restored */
	.rept	6
	mov	r0, r0
	.endr
	b	boot_main

image_header:
	.word	IMAGE_MAGIC
	.word	image_start		/* start: link address of the first byte */
	.word	image_end		/* end: file size (linked at 0) */
	.word	IMAGE_BYTE_ORDER_WORD
	.word	IMAGE_TABLE_MAGIC
	.word	image_info_table
	.word	IMAGE_PE_HEADER_OFFSET	/* also the DOS header's e_lfanew */

pe_header:
	.ascii	"PE\0\0"
	/* file header */
	.short	PE_MACHINE_ARM
	.short	2			/* NumberOfSections: .text and .data */
	.word	0			/* TimeDateStamp */
	.word	0			/* PointerToSymbolTable */
	.word	0			/* NumberOfSymbols */
	.short	pe_optional_header_end - pe_optional_header
	.short	0x0306			/* executable, line numbers and debug info stripped, 32-bit */
pe_optional_header:
	.short	0x010b			/* PE32 */
	.byte	2, 0x14			/* linker version 2.20 */
	.word	pe_text_size		/* SizeOfCode */
	.word	pe_data_vsize		/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	firmware_entry		/* AddressOfEntryPoint */
	.word	IMAGE_CODE_OFFSET	/* BaseOfCode */
	.word	data_start		/* BaseOfData */
	.word	0			/* ImageBase */
	.word	0x1000			/* SectionAlignment */
	.word	0x200			/* FileAlignment */
	.short	0, 0			/* operating-system version */
	.short	3, 0			/* image version */
	.short	0, 0			/* subsystem version */
	.word	0			/* Win32VersionValue */
	.word	pe_image_size		/* SizeOfImage */
	.word	IMAGE_CODE_OFFSET	/* SizeOfHeaders */
	.word	0			/* CheckSum */
	.short	PE_SUBSYSTEM_EFI_APPLICATION
	.short	0			/* DllCharacteristics */
	.word	0, 0, 0, 0		/* stack and heap reserve and commit */
	.word	0			/* LoaderFlags */
	.word	6			/* NumberOfRvaAndSizes */
	.rept	6			/* no exports, imports, resources, exceptions, */
	.word	0, 0			/* certificates or base relocations */
	.endr
pe_optional_header_end:

pe_section_headers:
	.ascii	".text\0\0\0"
	.word	pe_text_size		/* VirtualSize */
	.word	IMAGE_CODE_OFFSET	/* VirtualAddress */
	.word	pe_text_size		/* SizeOfRawData */
	.word	IMAGE_CODE_OFFSET	/* PointerToRawData */
	.word	0, 0			/* relocations, line numbers */
	.short	0, 0
	.word	0x60000020		/* code, execute, read */

	.ascii	".data\0\0\0"
	.word	pe_data_vsize		/* VirtualSize: writable data, bss, boot_stack, arena */
	.word	data_start		/* VirtualAddress */
	.word	WRITABLE_DATA_FILE_SIZE	/* SizeOfRawData */
	.word	data_start		/* PointerToRawData */
	.word	0, 0
	.short	0, 0
	.word	0xc0000040		/* initialised data, read, write */
pe_section_headers_end:

	/* Two no-ops, then zeros up to the start-up code. */
	.word	0xe320f000, 0xe320f000
	.org	IMAGE_CODE_OFFSET, 0

/* image_info_table: tagged records for boot loaders, ended by a zero count word. The
 * decompressor reads none of it. */
	.section .image_info, "a"
	.balign	4
	.global	image_info_table
	.global	load_size_record
image_info_table:
load_size_record:
	.word	6
	.word	KLSZ_TAG
	.word	payload_size_word	/* offset of the unpacked-size word */
	.word	kernel_bss_size		/* the kernel's bss above its unpacked image */
	.word	KERNEL_LOAD_OFFSET
	.word	UNPACK_ARENA_SIZE
	.word	0
