/*
 * HYP-mode service and the kernel hand-off.
 *
 * Service call protocol (from SVC mode): r0 request, r1 argument, HVC #0; answer in r0.
 *   request 0: HVBAR = r1, answer 0
 *   request 1: branch to r1 in HYP mode (no answer)
 *   other:     answer 0x0badca11, nothing changed
 *
 * Nothing here uses a stack or memory. Registers: see each routine; the road's
 * carried values (r4 kernel address, r7 machine type, r8 device tree) are never touched
 * before the hand-off reads them.
 */
#include "cp15.inc"

	.syntax	unified
	arch_any

	.section .text.hyp_service, "ax"

/*
 * hyp_service_setup: in HYP mode, installs hyp_service_vectors and puts the HYP and
 * PL1 controls into the state the kernel expects; outside HYP mode does nothing (and
 * executes only ARMv4 instructions).
 * In:  nothing.  Out: nothing.  Clobbers: r12, flags. Keeps r0-r11.
 */
	.global	hyp_service_setup
	.type	hyp_service_setup, %function
hyp_service_setup:
	mrs	r12, cpsr
	psr_mode r12, r12
	teq	r12, #PSR_MODE_HYP
	movne	pc, lr
	arch_virt
	adr	r12, hyp_service_vectors
	write_hvbar r12
	mov	r12, #0
	mcr	p15, 4, r12, c1, c1, 0	@ HCR
	mcr	p15, 4, r12, c1, c1, 2	@ HCPTR
	mcr	p15, 4, r12, c1, c1, 3	@ HSTR
	write_hsctlr r12
	mrc	p15, 4, r12, c1, c1, 1	@ HDCR: keep only HPMN
	and	r12, r12, #0x1f
	mcr	p15, 4, r12, c1, c1, 1
	read_sctlr r12
	orr	r12, r12, #SCTLR_CP15BEN
	bic	r12, r12, #0x180	@ ITD, SED
	bic	r12, r12, #0x180000	@ WXN, UWXN
	write_sctlr r12
	read_midr r12
	mcr	p15, 4, r12, c0, c0, 0	@ VPIDR
	read_mpidr r12
	mcr	p15, 4, r12, c0, c0, 5	@ VMPIDR
	read_id_pfr1 r12
	tst	r12, #0xf0000000	@ GICv3 system registers present?
	moveq	pc, lr
	mrc	p15, 4, r12, c12, c9, 5	@ ICC_HSRE
	orr	r12, r12, #9		@ SRE, Enable
	mcr	p15, 4, r12, c12, c9, 5
	isb
	mrc	p15, 4, r12, c12, c9, 5
	tst	r12, #1
	movne	r12, #0
	mcrne	p15, 4, r12, c12, c11, 0	@ ICH_HCR
	mov	pc, lr
	.size	hyp_service_setup, . - hyp_service_setup

/*
 * hyp_service_vectors: only the Hyp trap entry (HVC from SVC mode) is live; every
 * other exception taken to HYP mode ends in its entry's loop.
 */
	.balign	32
	.global	hyp_service_vectors
	.type	hyp_service_vectors, %object
hyp_service_vectors:
	b	.
	b	.
	b	.
	b	.
	b	.
	b	hyp_service_handler
	b	.
	b	.
	.size	hyp_service_vectors, . - hyp_service_vectors

/*
 * hyp_service_handler: in HYP mode after an HVC from SVC mode.
 * In:  r0 request, r1 argument.  Out: r0 answer.  Clobbers: r0.
 */
	.global	hyp_service_handler
	.type	hyp_service_handler, %function
hyp_service_handler:
	teq	r0, #0
	beq	1f
	teq	r0, #1
	moveq	pc, r1
	movw	r0, #0xca11
	movt	r0, #0x0bad
	eret
1:	write_hvbar r1
	mov	r0, #0
	eret
	.size	hyp_service_handler, . - hyp_service_handler

/*
 * hyp_call_set_vector_base: request 0. In: r0 table. Out: r0 answer (0).
 * hyp_call_jump: request 1. In: r0 target, run in HYP mode.
 * Clobber: r0, r1.
 */
	.global	hyp_call_set_vector_base
	.type	hyp_call_set_vector_base, %function
hyp_call_set_vector_base:
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
	.size	hyp_call_set_vector_base, . - hyp_call_set_vector_base

	.global	hyp_call_jump
	.type	hyp_call_jump, %function
hyp_call_jump:
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	mov	pc, lr
	.size	hyp_call_jump, . - hyp_call_jump
	arch_any

	.section .text.road.3, "ax"

/*
 * hyp_handoff_vectors: an HVC from SVC mode enters the kernel in HYP mode as it is; an
 * HVC from HYP mode (work done on the HYP MMU) first turns the HYP MMU off.
 */
	.balign	32
	.global	hyp_handoff_vectors
	.type	hyp_handoff_vectors, %object
hyp_handoff_vectors:
	b	.
	b	.
	b	hyp_mmu_off_and_jump
	b	.
	b	.
	b	jump_to_kernel
	b	.
	b	.
	.size	hyp_handoff_vectors, . - hyp_handoff_vectors

/*
 * jump_to_kernel: r0 = 0, r1 = machine type (r7), r2 = device tree (r8), then the
 * kernel address (r4, caches_deferred clear) in A32 state. Never returns.
 */
	.global	jump_to_kernel
	.type	jump_to_kernel, %function
jump_to_kernel:
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
	.size	jump_to_kernel, . - jump_to_kernel

/* hyp_mmu_off_and_jump: HSCTLR M and C off, then jump_to_kernel. Never returns. */
	.global	hyp_mmu_off_and_jump
	.type	hyp_mmu_off_and_jump, %function
hyp_mmu_off_and_jump:
	arch_virt
	read_hsctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	write_hsctlr r0
	isb
	b	jump_to_kernel
	arch_any
	.size	hyp_mmu_off_and_jump, . - hyp_mmu_off_and_jump
