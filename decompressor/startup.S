/*
 * Start-up road of the boot decompressor: from the boot loader's jump (through the
 * header's branch to offset 0x1000) to the kernel.
 *
 * Register contract, kept by every routine of the road, the processor-table routines
 * (memctl_table.S, memctl_maint.S) and the HYP service (hyp_service.S):
 *
 *   r4   kernel address; bit 0 is caches_deferred (the address is a multiple of 32 KB)
 *   r7   machine type, passed to the kernel unchanged
 *   r8   device-tree pointer, passed to the kernel unchanged
 *   r9   self-move: start of the copied source range
 *   r10  run-time image end, then the self-move distance
 *   sp   run-time top of boot_stack (from the first use of the stack on)
 *   SPSR of the mode the common path runs in: the status at entry; its mode field is
 *        0x1a exactly when the kernel is to be entered in HYP mode
 *
 * memctl_enable, memctl_disable, memctl_clean: no stack, no globals; keep r4, r7, r8,
 * r9, r10 and sp (memctl_enable overwrites r10), may overwrite r0-r3, r5, r6, r11, r12,
 * lr and the flags; they return through lr.
 * hyp_service_setup overwrites only r12 and the flags; hyp_call_set_vector_base and
 * hyp_call_jump overwrite r0, r1 and lr.
 * dt_ram_start and run_unpacker are AAPCS routines: they keep r4-r11 and sp.
 */
#include "decompressor/image_header.h"
#include "cp15.inc"

	.syntax	unified
	arch_any

#define SEMIHOSTING_ENTER_SVC	0x17
#define SEMIHOSTING_SVC_IMM	0x123456

/* \dst = unpacked kernel size, read one byte at a time (the word need not be aligned). */
	.macro	read_unpacked_size dst, t0, t1
	adr	\t0, layout_size_word
	ldr	\t1, [\t0]
	add	\t0, \t0, \t1
	ldrb	\dst, [\t0]
	ldrb	\t1, [\t0, #1]
	orr	\dst, \dst, \t1, lsl #8
	ldrb	\t1, [\t0, #2]
	orr	\dst, \dst, \t1, lsl #16
	ldrb	\t1, [\t0, #3]
	orr	\dst, \dst, \t1, lsl #24
	.endm

/* sp = run-time top of boot_stack; \t is overwritten. */
	.macro	set_stack_top t
	adr	\t, layout_stack_top
	ldr	sp, [\t]
	add	sp, sp, \t
	.endm

	.section .text.boot_main, "ax"

/*
 * boot_main: entered from the boot loader.
 * In:  r1 machine type, r2 device tree or tag list; any mode (user, PL1, HYP);
 *      data cache off.
 * Out: never returns; continues at resume_after_copy with r4, r7, r8, sp set.
 */
	.global	boot_main
	.type	boot_main, %function
boot_main:
	mrs	r6, cpsr		@ entry status; r5/r6 are banked in no mode
	bl	hyp_service_setup
	mov	r7, r1
	mov	r5, r2			@ r8 is banked in FIQ mode: set once in SVC mode
	tst	r6, #3
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	#SEMIHOSTING_SVC_IMM
1:	mrs	r0, cpsr
	psr_mode r1, r0
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_IRQ_FIQ_OFF
	teq	r1, #PSR_MODE_HYP
	bne	2f
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0		@ SPSR_hyp
	adr	r1, 3f
	arch_virt
	msr	elr_hyp, r1
	eret
	arch_any
2:	msr	cpsr_c, r0
3:	msr	spsr_cxsf, r6		@ kept in SPSR_svc until the hand-off
	mov	r8, r5

	adr	r0, boot_main
	mov	r0, r0, lsr #27		@ RAM-start guess: 128 MB below the running code
	mov	r0, r0, lsl #27
	set_stack_top r1
	mov	r1, r8
	bl	dt_ram_start
	add	r4, r0, #KERNEL_LOAD_OFFSET

	/* Caches later when the kernel lies just above this code (the section map and
	   the kernel would overwrite it), else now. */
	adr	r1, layout_words
	ldr	r2, [r1]
	ldr	r3, [r1, #8]		@ link-time bss end
	sub	r2, r1, r2
	add	r3, r3, r2
	add	r3, r3, #(0x100000 + SECTION_MAP_SIZE)
.Lcache_test:
	adr	r0, .Lcache_test
	cmp	r4, r0
	bls	4f
	cmp	r4, r3
	orrlo	r4, r4, #1
	blo	resume_after_copy
4:	bl	memctl_enable
	.size	boot_main, . - boot_main

/*
 * resume_after_copy: decides whether the image must move out of the kernel's way,
 * moves it and re-enters here in the copy.
 * In:  r4, r7, r8 as above; SPSR as above.
 * Out: never returns; continues at common_unpack_path (r9, r10 hold the move values
 *      while the copy is made).
 */
	.global	resume_after_copy
	.type	resume_after_copy, %function
resume_after_copy:
	set_stack_top r0
	read_unpacked_size r5, r0, r1

	bic	r0, r4, #1
	add	r1, sp, #(UNPACK_ARENA_SIZE + SECTION_MAP_SIZE)
	cmp	r0, r1
	bhs	common_unpack_path	@ kernel above the arena and the section map
	add	r1, r0, r5
	adr	r2, common_unpack_path
	cmp	r1, r2
	bls	common_unpack_path	@ the unpacked kernel ends below the code still needed

	add	r1, r1, #0x900
	bic	r1, r1, #0xff		@ destination
	adr	r9, resume_after_copy
	bic	r9, r9, #31		@ source start
	adr	r0, layout_image_end
	ldr	r10, [r0]
	add	r10, r10, r0		@ run-time image end
	sub	r2, r10, r9
	add	r2, r2, #31
	bic	r2, r2, #31
	add	r3, r9, r2		@ source end
	sub	r10, r1, r9		@ move distance

	/* In HYP mode the vector base must point into the copy before the kernel's
	   place is overwritten. */
	mrs	r0, spsr
	psr_mode r0, r0
	teq	r0, #PSR_MODE_HYP
	bne	5f
	adr_far	r0, hyp_service_vectors
	add	r0, r0, r10
	bl	hyp_call_set_vector_base

	/* Top down, since the destination lies above the source and may overlap it; sp
	   is the read pointer here (no stack is in use) and is set again afterwards. */
5:	add	lr, r3, r10
	mov	sp, r3
6:	ldmdb	sp!, {r0-r3, r5, r6, r11, r12}
	stmdb	lr!, {r0-r3, r5, r6, r11, r12}
	cmp	sp, r9
	bhi	6b
	set_stack_top r0
	add	r0, r9, r10
	add	r1, sp, r10		@ the copy's stack top: covers its bss and stack
	bl	memctl_clean
	adr	r0, resume_after_copy
	add	pc, r0, r10
	.size	resume_after_copy, . - resume_after_copy

/*
 * common_unpack_path: also the UEFI road's way in.
 * In:  r4 kernel address with caches_deferred, r7 machine type, r8 device tree,
 *      sp run-time top of boot_stack, SPSR as above.
 * Out: never returns; the kernel is entered through jump_to_kernel or HYP mode.
 */
	.global	common_unpack_path
	.type	common_unpack_path, %function
common_unpack_path:
	adr	r0, layout_words
	ldmia	r0, {r1, r2, r3, r5, r6}	@ link, bss start, bss end, got start, got end
	subs	r0, r0, r1		@ load offset
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r5, r5, r0
	add	r6, r6, r0
1:	cmp	r5, r6
	ldrlo	r1, [r5]
	addlo	r1, r1, r0
	strlo	r1, [r5], #4
	blo	1b

2:	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r6, #0
3:	stmia	r2!, {r0, r1, r5, r6}
	cmp	r2, r3
	blo	3b

	tst	r4, #1
	bicne	r4, r4, #1
	blne	memctl_enable

	mov	r0, r4
	mov	r1, sp
	add	r2, sp, #UNPACK_ARENA_SIZE
	bl	run_unpacker

	read_unpacked_size r1, r0, r2
	mov	r0, r4
	add	r1, r4, r1
	bl	memctl_clean
	bl	memctl_disable

	mrs	r0, spsr
	psr_mode r0, r0
	teq	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	adr_far	r0, hyp_handoff_vectors
	bl	hyp_call_set_vector_base
	arch_virt
	hvc	#0
	arch_any
4:	b	4b
	.size	common_unpack_path, . - common_unpack_path

/*
 * Link-time layout, read relative to the program counter. It lies above
 * common_unpack_path, so a kernel that ends at or below common_unpack_path (no move)
 * cannot overwrite it before the road reads the unpacked size again, and within the
 * code a self-move keeps (its destination starts more than 0x800 bytes above
 * common_unpack_path), so the source still reads it after its copy.
 */
	.balign	4
	.global	layout_words
	.type	layout_words, %object
layout_words:
	.word	layout_words		@ its own link address: gives the load offset
	.word	bss_start
	.word	bss_end
	.word	got_start
	.word	got_end
layout_stack_top:
	.word	boot_stack_top - layout_stack_top
layout_image_end:
	.word	image_end - layout_image_end
layout_size_word:
	.word	payload_size_word - layout_size_word
	.size	layout_words, . - layout_words
	.global	layout_words_end
layout_words_end:
