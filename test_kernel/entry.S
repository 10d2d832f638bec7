/*
 * Test kernel entry and the few operations that need instructions C++ cannot express.
 * Assembled as ARMv4 so it runs on every core from ARMv4 to ARMv7: no bx, no blx,
 * returns by mov pc, lr. The kernel is linked at 0 and runs wherever it is entered; it
 * reaches its own layout only through link-time distances.
 */
#include "entry_state.h"

	.arch	armv4
	.syntax	unified
	.arm

	.section .text.entry, "ax"
	.global	_start
/*
 * _start: the first byte of the image.
 * In:  r0, r1, r2 as the boot loader or the decompressor left them; any mode, MMU and
 *      caches in any state.
 * Out: never returns; hands an entry_state at the top of the bss stack to ztk_main.
 */
_start:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	adr	r8, _start
	/* Mask IRQ and FIQ once the entry status is kept: nothing here handles them. In user
	   mode the write is ignored. */
	orr	r0, r7, #0xc0
	msr	cpsr_c, r0
	ldr	r9, .Lbss_end_distance
	add	sp, r8, r9
	ldr	r9, .Limage_size
	sub	sp, sp, #ENTRY_STATE_SIZE
	stmia	sp, {r4-r9}			@ at ENTRY_R0 .. ENTRY_IMAGE_SIZE
	mov	r0, sp
	bl	ztk_main
	b	ztk_spin

	.balign	4
.Lbss_end_distance:
	.word	__bss_end - _start
.Limage_size:
	.word	__image_end - _start

	.text
/*
 * u32 ztk_semihost(u32 op, const void *arg): one semihosting call.
 * In: r0 operation, r1 argument. Out: r0 the host's answer. Clobbers r1-r3, ip.
 * The return address goes to memory first: a trap-based host may overwrite lr_svc.
 */
	.global	ztk_semihost
ztk_semihost:
	push	{r4, lr}
	svc	0x123456
	pop	{r4, pc}

/*
 * void ztk_enter_svc(): the semihosting call that leaves user mode for SVC mode.
 * In: nothing. Out: continues in the mode the host returns in, on the same stack.
 * Clobbers r0-r3, ip. The host answers in SVC mode, whose sp and lr are not ours, so sp
 * is kept in r4 and the return address on the stack.
 */
	.global	ztk_enter_svc
ztk_enter_svc:
	push	{r4, lr}
	mov	r4, sp
	mov	r0, #SEMIHOST_ENTER_SVC
	mov	r1, #0
	svc	0x123456
	mov	sp, r4
	pop	{r4, pc}

/* u32 ztk_cpsr(): r0 = the current status register. Clobbers nothing else. */
	.global	ztk_cpsr
ztk_cpsr:
	mrs	r0, cpsr
	mov	pc, lr

/*
 * void ztk_read_pl1(pl1_regs *out): SCTLR and MIDR. Only in a PL1 or HYP mode.
 * In: r0 out. Clobbers r1, r2.
 */
	.global	ztk_read_pl1
ztk_read_pl1:
	mrc	p15, 0, r1, c1, c0, 0		@ SCTLR
	mrc	p15, 0, r2, c0, c0, 0		@ MIDR
	stmia	r0, {r1, r2}
	mov	pc, lr

/*
 * void ztk_read_hyp(hyp_regs *out): the HYP control registers, MIDR, MPIDR, ID_PFR1 and
 * SCTLR. Only in HYP mode. In: r0 out. Clobbers r1-r3, ip.
 */
	.global	ztk_read_hyp
ztk_read_hyp:
	push	{r4-r8, lr}
	mrc	p15, 4, r1, c1, c0, 0		@ HSCTLR
	mrc	p15, 4, r2, c1, c1, 0		@ HCR
	mrc	p15, 4, r3, c1, c1, 2		@ HCPTR
	mrc	p15, 4, r4, c1, c1, 3		@ HSTR
	mrc	p15, 4, r5, c12, c0, 0		@ HVBAR
	mrc	p15, 4, r6, c0, c0, 0		@ VPIDR
	mrc	p15, 4, r7, c0, c0, 5		@ VMPIDR
	mrc	p15, 0, r8, c0, c0, 0		@ MIDR
	stmia	r0!, {r1-r8}
	mrc	p15, 0, r1, c0, c0, 5		@ MPIDR
	mrc	p15, 0, r2, c0, c1, 1		@ ID_PFR1
	mrc	p15, 0, r3, c1, c0, 0		@ SCTLR
	stmia	r0, {r1-r3}
	pop	{r4-r8, pc}

/*
 * u32 ztk_read_icc_hsre(): ICC_HSRE. Only in HYP mode and when ID_PFR1[31:28] is not 0
 * (the GIC system registers exist). Out: r0.
 */
	.global	ztk_read_icc_hsre
ztk_read_icc_hsre:
	mrc	p15, 4, r0, c12, c9, 5
	mov	pc, lr

/*
 * void *memset(void *dest, int value, size_t count): what the compiler calls to clear a
 * large structure on the stack. Byte stores only: nothing here may be unaligned.
 * In: r0 dest, r1 value (low byte used), r2 count. Out: r0 dest. Clobbers r2, r3.
 */
	.global	memset
memset:
	mov	r3, r0
1:	subs	r2, r2, #1
	strbhs	r1, [r3], #1
	bhs	1b
	mov	pc, lr

/* void ztk_spin(): the end when the host cannot be asked to stop. Never returns. */
	.global	ztk_spin
ztk_spin:
	b	ztk_spin
