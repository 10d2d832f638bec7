/* The large test kernel's bulk: A32 code of the toolchain's own libraries, carried as
 * read-only data that the self-checksum covers and that the decompressor's ARM branch
 * filter sees as real BL instructions. Built by arm_text_blob.py. */
	.section .ztk_filler, "a"
	.balign	16
	.incbin	"arm_text_blob.bin"
