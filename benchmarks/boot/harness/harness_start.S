@ Entry of the decode-count harness, as QEMU's loader enters an ELF: SVC mode, MMU off.
@ Turns on alignment checking (SCTLR.A), so that any unaligned access faults as it would
@ where the image runs with the MMU off, and points the vectors at a stop that reports the
@ exception; clears the bss, sets the stack, runs harness_main and ends QEMU through
@ semihosting with its result.
	.syntax	unified
	.arch	armv7-a
	.arm

	.section .text.start, "ax"
	.global	_start
_start:
	cpsid	if
	ldr	sp, =harness_stack_top
	ldr	r0, =harness_vectors
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #2			@ SCTLR.A: alignment faults
	bic	r0, r0, #0x2000			@ SCTLR.V: vectors at VBAR
	mcr	p15, 0, r0, c1, c0, 0
	isb
	ldr	r0, =harness_bss_start
	ldr	r1, =harness_bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	bl	harness_main
	@ SYS_EXIT: application exit (0x20026) for 0, run-time error (0x20023) otherwise.
	cmp	r0, #0
	ldreq	r1, =0x20026
	ldrne	r1, =0x20023
	mov	r0, #0x18
	svc	#0x123456
2:	b	2b

@ Every exception ends the run: a message through semihosting, then the failure exit.
	.balign	32
harness_vectors:
	.rept	8
	b	harness_exception
	.endr
harness_exception:
	ldr	sp, =harness_stack_top
	mov	r0, #0x04
	adr	r1, exception_text
	svc	#0x123456
	mov	r0, #0x18
	ldr	r1, =0x20023
	svc	#0x123456
3:	b	3b
exception_text:
	.asciz	"error exception taken (an unaligned access, or a fault)\n"
	.balign	4

@ semihost_call(op r0, argument r1) -> r0: one semihosting call. Clobbers r0-r3, ip.
	.text
	.global	semihost_call
semihost_call:
	push	{r4, lr}
	svc	#0x123456
	pop	{r4, pc}
