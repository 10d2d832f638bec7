/* The benchmark kernel's first bytes (the rest of the benchmark kernel is the large test
 * kernel, as the decode's work): reads the PMU's instruction counter at its very first
 * instruction, prints it with the figure block that the benchmark build of the UEFI road
 * filled in over semihosting, one line "zalix-bench W0 W1 ..." of hex words, and exits.
 * Position independent; entered with the MMU and the data cache off. */
	.syntax	unified
	.arch	armv7-a
	.arm
	.equ	FIGURE_WORDS, 8		/* the figure block after its magic pair */

	.global	_start
_start:
	mrc	p15, 0, r4, c9, c13, 2		@ PMXEVCNTR: instructions before the kernel
	b	report
	.ascii	"BNCHFIG0"			@ figure block at offset 8
figures:
	.space	4 * FIGURE_WORDS

report:
	adr	r5, figures
	str	r4, [r5]
	adr	r6, line
	mov	r7, #FIGURE_WORDS
1:	ldr	r0, [r5], #4
	mov	r3, #8
2:	mov	r0, r0, ror #28
	and	r2, r0, #15
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #'a' - 10
	strb	r2, [r6], #1
	subs	r3, r3, #1
	bne	2b
	mov	r2, #' '
	strb	r2, [r6], #1
	subs	r7, r7, #1
	bne	1b
	mov	r2, #'\n'
	strb	r2, [r6, #-1]
	mov	r2, #0
	strb	r2, [r6]
	mov	r0, #0x04			@ SYS_WRITE0
	adr	r1, text
	svc	0x123456
	mov	r0, #0x20			@ SYS_EXIT_EXTENDED
	adr	r1, exit_block
	svc	0x123456
3:	b	3b

	.balign	4
exit_block:
	.word	0x20026, 0			@ ADP_Stopped_ApplicationExit, code 0
text:
	.ascii	"zalix-bench "
line:
	.space	9 * FIGURE_WORDS + 1
	.balign	4
