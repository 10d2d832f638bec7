/* The tail kernel's last eight bytes: not zero, the last word 0x40000000, so that code
 * which reads memory the unpacked kernel has overwritten goes visibly wrong. Placed at
 * the very end of the image by kernel.ld. */
	.section .ztk_tail, "a"
	.balign	8
	.word	0x5a544b54
	.word	0x40000000
