/*
 * Test loader: entered by QEMU's -kernel (or -device loader,cpu-num=0), it reads the
 * parameter block that the runner placed below it (param_block.h), moves itself to the
 * top of RAM, optionally copies the image, optionally turns on a flat MMU map with the
 * caches, and enters the image in the requested mode with the requested registers.
 *
 * The path every board runs is ARMv5TE code (ARM926 and up); the MMU maps and HYP mode
 * are ARMv7 and only run when asked for.
 */
#include "param_block.h"

#define MODE_MASK	0x1f
#define MODE_USR	0x10
#define MODE_SVC	0x13
#define MODE_HYP	0x1a
#define PSR_T		0x20
#define PSR_I_F		0xc0
#define PSR_A_I_F	0x1c0
/* CPSR mode fields the loader can enter: usr fiq irq svc abt hyp und sys, as bits of
   (mode - 0x10). */
#define ENTERABLE_MODES	0x8c8f
#define SCTLR_M_C_I	0x1005
#define SCTLR_V		0x2000
#define SEMIHOST_IMMEDIATE 0x123456
#define SEMIHOST_ENTER_SVC 0x17

	.macro	arch_any
	.arch	armv5te
	.endm
	.macro	arch_virt
	.arch	armv7-a
	.arch_extension virt
	.endm

	.syntax	unified
	.arm
	.section .text.entry, "ax"
	.global	_start
/*
 * _start: the loader's first byte.
 * In:  r1 board id, r2 tree or tag list, as QEMU's boot code sets them; SVC or HYP mode,
 *      MMU and caches off; the parameter block BLOCK_BELOW_LOADER below _start.
 * Out: never returns; continues at loader_high in the copy at the top of RAM with
 *      r8 = high area, r10 = QEMU's r1, r11 = QEMU's r2.
 */
_start:
	arch_any
	mov	r10, r1
	mov	r11, r2
	adr	r12, _start
	sub	r9, r12, #BLOCK_BELOW_LOADER
	ldr	r0, [r9, #BLOCK_MAGIC]
	ldr	r1, .Lmagic
	cmp	r0, r1
	bne	loader_bad_block
	ldr	r0, [r9, #BLOCK_RAM_BASE]
	ldr	r1, [r9, #BLOCK_RAM_SIZE]
	cmp	r1, #LOADER_HIGH_AREA
	blo	loader_bad_block
	add	r8, r0, r1
	sub	r8, r8, #LOADER_HIGH_AREA
	add	r0, r8, #HIGH_CODE
	mov	r1, r12
	ldr	r2, .Lcode_size
	bl	move_bytes
	add	r0, r8, #HIGH_BLOCK
	mov	r1, r9
	mov	r2, #BLOCK_SIZE
	bl	move_bytes
	mcr	p15, 0, r0, c7, c5, 0		@ invalidate the instruction cache
	ldr	r0, .Lhigh_offset
	add	r0, r8, r0
	mov	pc, r0

	.balign	4
.Lmagic:
	.word	BLOCK_MAGIC_VALUE
.Lcode_size:
	.word	__loader_end - _start
.Lhigh_offset:
	.word	loader_high - _start

/*
 * loader_high: the work, in the moved copy.
 * In: r8 high area, r10 QEMU's r1, r11 QEMU's r2. Never returns.
 * Keeps: r4-r6 the image's r0-r2, r7 its entry address, r10 current mode, r11 target mode.
 */
loader_high:
	add	r9, r8, #HIGH_BLOCK		@ the block's copy: the original may be overwritten
	add	sp, r8, #HIGH_STACK_TOP
	ldr	r0, [r9, #BLOCK_FLAGS]
	ldr	r7, [r9, #BLOCK_IMAGE]
	tst	r0, #FLAG_COPY
	beq	1f
	ldr	r0, [r9, #BLOCK_COPY_TO]
	mov	r1, r7
	ldr	r2, [r9, #BLOCK_COPY_SIZE]
	mov	r7, r0
	bl	move_bytes
	mcr	p15, 0, r0, c7, c5, 0		@ invalidate the instruction cache
1:	ldr	r3, [r9, #BLOCK_FLAGS]
	ldr	r0, [r9, #BLOCK_ACTION]
	ldr	r4, [r9, #BLOCK_R0]
	cmp	r0, #BLOCK_ACTION_ENTER
	beq	.Lregs_enter
	cmp	r0, #BLOCK_ACTION_UEFI_UNPACK
	bne	loader_bad_block

	ldr	r0, [r9, #BLOCK_ENTRY_OFFSET]
	add	r7, r7, r0
	mov	r5, r11
	tst	r3, #FLAG_SET_R1
	ldrne	r5, [r9, #BLOCK_R1]
	tst	r3, #FLAG_SET_R2
	ldrne	r6, [r9, #BLOCK_R2]
	bne	.Lmode
	ldrb	r0, [r5, #4]			@ the tree's total size, big-endian
	ldrb	r1, [r5, #5]
	orr	r0, r1, r0, lsl #8
	ldrb	r1, [r5, #6]
	orr	r0, r1, r0, lsl #8
	ldrb	r1, [r5, #7]
	orr	r6, r1, r0, lsl #8
	b	.Lmode

.Lregs_enter:
	mov	r5, r10
	mov	r6, r11
	tst	r3, #FLAG_SET_R1
	ldrne	r5, [r9, #BLOCK_R1]
	tst	r3, #FLAG_SET_R2
	ldrne	r6, [r9, #BLOCK_R2]

.Lmode:
	mrs	r0, cpsr
	and	r10, r0, #MODE_MASK
	ldr	r11, [r9, #BLOCK_MODE]
	cmp	r11, #0
	moveq	r11, r10
	sub	r0, r11, #MODE_USR
	cmp	r0, #MODE_MASK
	bhi	loader_bad_block
	mov	r1, #1
	ldr	r2, .Lenterable
	tst	r2, r1, lsl r0
	beq	loader_bad_block
	cmp	r11, #MODE_HYP
	bne	1f
	cmp	r10, #MODE_HYP			@ HYP asked for: only when started in HYP
	bne	loader_bad_block
1:
	ldr	r0, [r9, #BLOCK_FLAGS]
	tst	r0, #FLAG_MMU_ON
	beq	2f
	cmp	r11, #MODE_HYP
	bleq	hyp_mmu_on
	blne	pl1_mmu_on
2:	cmp	r11, #MODE_USR
	bleq	install_user_vectors

	mov	r0, r4
	mov	r1, r5
	mov	r2, r6
	cmp	r10, r11
	moveq	pc, r7
	cmp	r10, #MODE_HYP
	beq	enter_from_hyp
	orr	r3, r11, #PSR_I_F
	msr	cpsr_c, r3
	mov	pc, r7

	.balign	4
.Lenterable:
	.word	ENTERABLE_MODES

/*
 * move_bytes: copy r2 bytes from r1 to r0; the ranges may overlap. Word steps when all
 * three are multiples of 4. No stack. Clobbers r0-r3.
 */
move_bytes:
	cmp	r0, r1
	moveq	pc, lr
	orr	r3, r0, r1
	orr	r3, r3, r2
	tst	r3, #3
	bne	.Lbytes
	cmp	r0, r1
	bhi	.Lwords_down
.Lwords_up:
	subs	r2, r2, #4
	movlo	pc, lr
	ldr	r3, [r1], #4
	str	r3, [r0], #4
	b	.Lwords_up
.Lwords_down:
	add	r0, r0, r2
	add	r1, r1, r2
1:	subs	r2, r2, #4
	movlo	pc, lr
	ldr	r3, [r1, #-4]!
	str	r3, [r0, #-4]!
	b	1b
.Lbytes:
	cmp	r0, r1
	bhi	.Lbytes_down
1:	subs	r2, r2, #1
	movlo	pc, lr
	ldrb	r3, [r1], #1
	strb	r3, [r0], #1
	b	1b
.Lbytes_down:
	add	r0, r0, r2
	add	r1, r1, r2
1:	subs	r2, r2, #1
	movlo	pc, lr
	ldrb	r3, [r1, #-1]!
	strb	r3, [r0, #-1]!
	b	1b

/*
 * install_user_vectors: the vector table whose SVC entry answers the enter-SVC
 * semihosting call, and the SVC-mode stack it uses. VBAR where the core has it (ARMv7
 * with a VMSA, or the Security Extensions), else the low vectors at address 0.
 * In: r8 high area, r10 current mode (SVC or HYP), sp at the top of the loader stack.
 * Clobbers r0-r3, ip.
 */
install_user_vectors:
	cmp	r10, #MODE_HYP
	bne	1f
	arch_virt
	add	r0, r8, #HIGH_STACK_TOP
	msr	SP_svc, r0
	arch_any
1:	mrc	p15, 0, r1, c0, c0, 0		@ MIDR
	and	r1, r1, #0x000f0000
	cmp	r1, #0x000f0000			@ CPUID scheme: ID_PFR1 exists
	bne	.Llow_vectors
	mrc	p15, 0, r1, c0, c1, 1		@ ID_PFR1
	tst	r1, #0xf0			@ Security Extensions: VBAR exists
	bne	.Lvbar
	mrc	p15, 0, r1, c0, c1, 4		@ ID_MMFR0
	and	r1, r1, #0xf
	cmp	r1, #3				@ VMSAv7: VBAR exists (also where
	blo	.Llow_vectors			@ QEMU hides the Security Extensions)
.Lvbar:	adr	r1, loader_vectors
	mcr	p15, 0, r1, c12, c0, 0		@ VBAR
	mrc	p15, 0, r1, c1, c0, 0
	bic	r1, r1, #SCTLR_V
	mcr	p15, 0, r1, c1, c0, 0
	mov	pc, lr
.Llow_vectors:
	mrc	p15, 0, r1, c1, c0, 0
	tst	r1, #SCTLR_V			@ high vectors live in ROM: no way in
	bne	loader_bad_block
	mov	r0, #0
	ldr	r1, .Lldr_pc_vector
	mov	r2, #8
2:	str	r1, [r0], #4
	subs	r2, r2, #1
	bne	2b
	adr	r1, loader_vectors
	adr	r2, .Lhandler_offsets
	mov	ip, #8
3:	ldr	r3, [r2], #4
	add	r3, r3, r1
	str	r3, [r0], #4
	subs	ip, ip, #1
	bne	3b
	mcr	p15, 0, r0, c7, c5, 0		@ invalidate the instruction cache
	mov	pc, lr

	.balign	4
.Lldr_pc_vector:
	ldr	pc, [pc, #0x18]			@ each low vector loads its handler's address
.Lhandler_offsets:
	.word	loader_trap_reset - loader_vectors
	.word	loader_trap_undef - loader_vectors
	.word	loader_svc - loader_vectors
	.word	loader_trap_prefetch_abort - loader_vectors
	.word	loader_trap_data_abort - loader_vectors
	.word	loader_trap_unused - loader_vectors
	.word	loader_trap_irq - loader_vectors
	.word	loader_trap_fiq - loader_vectors

	.balign	32
loader_vectors:
	b	loader_trap_reset
	b	loader_trap_undef
	b	loader_svc
	b	loader_trap_prefetch_abort
	b	loader_trap_data_abort
	b	loader_trap_unused
	b	loader_trap_irq
	b	loader_trap_fiq

/*
 * loader_svc: SVC taken from the image.
 * In: SVC mode, r0 the semihosting operation, lr after the SVC instruction.
 * Out: operation 0x17 through SVC 0x123456 (A32): back at lr in SVC mode with r0
 * unchanged; anything else: back in the caller's mode with r0 = -1. Other registers kept.
 */
loader_svc:
	push	{r1, r2}
	mrs	r1, spsr
	tst	r1, #PSR_T
	bne	1f
	ldr	r1, [lr, #-4]
	bic	r1, r1, #0xff000000
	ldr	r2, .Lsemihost_immediate
	cmp	r1, r2
	bne	1f
	cmp	r0, #SEMIHOST_ENTER_SVC
	bne	1f
	mrs	r1, spsr
	bic	r1, r1, #MODE_MASK
	orr	r1, r1, #MODE_SVC
	msr	spsr_cxsf, r1
	pop	{r1, r2}
	movs	pc, lr
1:	pop	{r1, r2}
	mvn	r0, #0
	movs	pc, lr

	.balign	4
.Lsemihost_immediate:
	.word	SEMIHOST_IMMEDIATE

/* Endless loops, one per way of getting stuck, so a test can tell them apart by the PC. */
	.global	loader_bad_block
loader_bad_block:
	b	loader_bad_block
	.global	loader_trap_reset
loader_trap_reset:
	b	loader_trap_reset
	.global	loader_trap_undef
loader_trap_undef:
	b	loader_trap_undef
	.global	loader_trap_prefetch_abort
loader_trap_prefetch_abort:
	b	loader_trap_prefetch_abort
	.global	loader_trap_data_abort
loader_trap_data_abort:
	b	loader_trap_data_abort
	.global	loader_trap_unused
loader_trap_unused:
	b	loader_trap_unused
	.global	loader_trap_irq
loader_trap_irq:
	b	loader_trap_irq
	.global	loader_trap_fiq
loader_trap_fiq:
	b	loader_trap_fiq

	arch_virt
/*
 * enter_from_hyp: leave HYP mode for the target mode by an exception return, with IRQ,
 * FIQ and asynchronous aborts masked.
 * In: r0-r2 the image's registers, r7 entry, r11 target mode. Never returns.
 */
enter_from_hyp:
	orr	r3, r11, #PSR_A_I_F
	msr	spsr_cxsf, r3
	msr	ELR_hyp, r7
	eret

/*
 * pl1_mmu_on: flat short-descriptor section map at high area + HIGH_PL1_TABLE, normal
 * write-back memory over the block's RAM range and device memory elsewhere, then SCTLR
 * M, C and I. Runs in SVC or HYP mode (HYP may write the PL1 registers).
 * In: r8 high area, r9 block. Clobbers r0-r3, ip.
 */
pl1_mmu_on:
	add	r0, r8, #HIGH_PL1_TABLE
	ldr	r1, [r9, #BLOCK_RAM_BASE]
	ldr	r2, [r9, #BLOCK_RAM_SIZE]
	add	r2, r1, r2
	mov	r3, #0
1:	ldr	ip, .Lsection_device
	cmp	r3, r1
	blo	2f
	cmp	r3, r2
	ldrlo	ip, .Lsection_normal
2:	orr	ip, ip, r3
	str	ip, [r0], #4
	adds	r3, r3, #0x100000
	bne	1b
	sub	r0, r0, #0x4000
	mcr	p15, 0, r0, c2, c0, 0		@ TTBR0, table walks uncached
	mov	r1, #0
	mcr	p15, 0, r1, c2, c0, 2		@ TTBCR: TTBR0 only, short descriptors
	ldr	r1, .Ldomains_client
	mcr	p15, 0, r1, c3, c0, 0		@ DACR
	mov	r1, #0
	mcr	p15, 0, r1, c8, c7, 0		@ TLBIALL
	mcr	p15, 0, r1, c7, c5, 0		@ ICIALLU
	dsb
	isb
	mrc	p15, 0, r1, c1, c0, 0
	ldr	r2, .Lsctlr_m_c_i
	orr	r1, r1, r2
	mcr	p15, 0, r1, c1, c0, 0
	isb
	mov	pc, lr

/*
 * hyp_mmu_on: flat long-descriptor HYP map of four 1 GB blocks at high area +
 * HIGH_HYP_TABLE (normal write-back where a block meets the block's RAM range, device
 * and execute-never elsewhere), HMAIR0, HTCR, HTTBR, then HSCTLR M, C and I.
 * In: HYP mode, r8 high area, r9 block. Clobbers r0-r3, ip.
 */
hyp_mmu_on:
	push	{r4, r5, lr}
	add	r0, r8, #HIGH_HYP_TABLE
	ldr	r1, [r9, #BLOCK_RAM_BASE]
	ldr	r2, [r9, #BLOCK_RAM_SIZE]
	add	r2, r1, r2
	mov	r3, #0
1:	ldr	ip, .Lblock_device
	ldr	r5, .Lblock_device_upper
	sub	r4, r3, #1
	add	r4, r4, #0x40000000		@ the block's last byte
	cmp	r3, r2
	bhs	2f
	cmp	r4, r1
	blo	2f
	ldr	ip, .Lblock_normal
	mov	r5, #0
2:	orr	ip, ip, r3
	str	ip, [r0], #4
	str	r5, [r0], #4
	adds	r3, r3, #0x40000000
	bne	1b
	sub	r0, r0, #32
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		@ HTTBR
	ldr	r1, .Lhmair0
	mcr	p15, 4, r1, c10, c2, 0		@ HMAIR0
	ldr	r1, .Lhtcr
	mcr	p15, 4, r1, c2, c0, 2		@ HTCR
	mcr	p15, 4, r1, c8, c7, 0		@ TLBIALLH
	mcr	p15, 0, r1, c7, c5, 0		@ ICIALLU
	dsb
	isb
	mrc	p15, 4, r1, c1, c0, 0		@ HSCTLR
	ldr	r2, .Lsctlr_m_c_i
	orr	r1, r1, r2
	mcr	p15, 4, r1, c1, c0, 0
	isb
	pop	{r4, r5, pc}

	.balign	4
/* Section: AP full access, TEX 001 C B (write-back, write-allocate), shareable. */
.Lsection_normal:
	.word	0x00011c0e
/* Section: AP full access, B (shareable device), execute-never. */
.Lsection_device:
	.word	0x00000c16
.Ldomains_client:
	.word	0x55555555
.Lsctlr_m_c_i:
	.word	SCTLR_M_C_I
/* Block: AttrIndx 0, AP[1] (should be one at PL2), inner shareable, access flag. */
.Lblock_normal:
	.word	0x00000741
/* Block: AttrIndx 1, AP[1], access flag; upper word XN. */
.Lblock_device:
	.word	0x00000445
.Lblock_device_upper:
	.word	0x00400000
/* Attr0 normal write-back read/write-allocate, Attr1 device. */
.Lhmair0:
	.word	0x000004ff
/* T0SZ 0, walks inner and outer write-back write-allocate, inner shareable. */
.Lhtcr:
	.word	0x80003500

	.balign	4
	.global	__loader_end
__loader_end:
/* Room for the moved copy, checked by loader.ld. */
	.global	loader_room
	.set	loader_room, HIGH_BLOCK - HIGH_CODE
