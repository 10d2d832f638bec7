/*
 * uefi_unpack_entry: the UEFI stub's way into the end of the start-up road, after boot
 * services have been left.
 * In:  r0 kernel address (bit 0 clear), r1 device tree, r2 its total size in bytes;
 *      SVC (or another mode with an SPSR) or HYP mode, MMU on or off.
 * Out: never returns; enters common_unpack_path with r4 kernel address and
 *      caches_deferred, r7 = 0xffffffff, r8 device tree, sp top of boot_stack and the
 *      SPSR of the mode the common path runs in holding the status to hand off with.
 * Uses r9 for the tree end across memctl_clean and hyp_service_setup.
 *
 * This section comes last of the code that the end of the road runs (dispatch and
 * table, disables and cleans, the hand-off): uefi_unpack_entry_end closes that range.
 */
#include "cp15.inc"

	.syntax	unified
	arch_any

	.section .text.road.4, "ax"

	.global	uefi_unpack_entry
	.type	uefi_unpack_entry, %function
uefi_unpack_entry:
	mov	r4, r0
	mov	r8, r1
	add	r9, r1, r2		@ tree end

	/* The firmware may have run this code through the data cache: make the code of
	   the end of the road reach memory before the caches go off under it. */
	adr_far	r0, memctl_enable
	adr	r1, uefi_unpack_entry_end
	bl	memctl_clean

	mrs	r0, cpsr
	msr	spsr_cxsf, r0
	psr_mode r1, r0
	teq	r1, #PSR_MODE_HYP
	beq	1f
	read_sctlr r1
	tst	r1, #SCTLR_M
	orreq	r4, r4, #1		@ MMU off: the common path turns it on
	b	3f

	arch_virt
1:	read_hsctlr r1
	tst	r1, #SCTLR_M
	beq	2f
	/* HYP MMU on: stay in HYP mode on the firmware's tables. */
	bic	r1, r1, #0x40000000	@ TE: exceptions taken in A32 state
	write_hsctlr r1
	adr_far	r1, hyp_handoff_vectors
	write_hvbar r1
	isb
	b	3f

	/* HYP MMU off: work in SVC mode, come back to HYP through the service. */
2:	bl	hyp_service_setup
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_IRQ_FIQ_OFF
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0		@ SPSR_hyp
	adr	r1, 4f
	msr	elr_hyp, r1
	eret
	arch_any
4:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0
	orr	r4, r4, #1

3:	mov	r0, r8
	mov	r1, r9
	bl	memctl_clean
	adr_far	r0, boot_stack_top
	mov	sp, r0
	mvn	r7, #0
	b	common_unpack_path
	.size	uefi_unpack_entry, . - uefi_unpack_entry

	.global	uefi_unpack_entry_end
uefi_unpack_entry_end:
