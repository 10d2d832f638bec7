/*
 * Processor table and dispatch of the cache and MMU operations, and the routines that
 * turn caches and the MMU (or the protection unit) on.
 *
 * Calling contract of memctl_enable, memctl_disable and memctl_clean (see startup.S):
 * no stack, no globals, any load address, before the global-offset fix-up.
 *   In:       r4 kernel address, bit 0 caches_deferred; memctl_clean: r0 start, r1 end
 *   Kept:     r4, r7, r8, r9, r10, sp (memctl_enable overwrites r10)
 *   Clobbers: r0-r3, r5, r6, r11, r12, lr, flags
 * The dispatch records no return address: the selected routine returns straight to the
 * caller through lr.
 */
#include "decompressor/image_header.h"
#include "cp15.inc"

	.syntax	unified
	arch_any

/* Slot offsets inside a cpu_row. */
#define ROW_ENABLE	8
#define ROW_DISABLE	12
#define ROW_CLEAN	16
#define ROW_SIZE	20

/* Section descriptor bits. */
#define SECT_NONCACHED	0xc12	/* full access, domain 0, bit 4, section */
#define SECT_WINDOW	0xc02	/* full access, domain 0, section; | attribute value */
#define SECT_CODE	0xc04	/* full access, domain 0, B; | attribute value */

	.section .text.road.1, "ax"

/*
 * memctl_enable: caches and MMU or protection unit on for the processor found.
 * memctl_disable: MMU or protection unit and data cache off.
 * memctl_clean: [r0, r1) reaches memory and the instruction cache holds nothing stale.
 * Contract: see the file's head. r0 and r1 reach the routine unchanged.
 */
	.global	memctl_enable
	.type	memctl_enable, %function
memctl_enable:
	mov	r3, #ROW_ENABLE
	b	memctl_dispatch
	.size	memctl_enable, . - memctl_enable

	.global	memctl_disable
	.type	memctl_disable, %function
memctl_disable:
	mov	r3, #ROW_DISABLE
	b	memctl_dispatch
	.size	memctl_disable, . - memctl_disable

	.global	memctl_clean
	.type	memctl_clean, %function
memctl_clean:
	mov	r3, #ROW_CLEAN
	.size	memctl_clean, . - memctl_clean

/*
 * memctl_dispatch: executes the slot at offset r3 of the first row of memctl_cpu_table
 * whose (MIDR xor match) and mask is 0. The last row matches every processor.
 * In:  r3 slot offset; r0, r1 passed through.  Clobbers: r2, r5, r6, r12, flags.
 */
	.global	memctl_dispatch
	.type	memctl_dispatch, %function
memctl_dispatch:
	read_midr r2
	adr	r12, memctl_cpu_table
1:	ldmia	r12, {r5, r6}
	eor	r5, r5, r2
	tst	r5, r6
	addne	r12, r12, #ROW_SIZE
	bne	1b
	add	pc, r12, r3
	.size	memctl_dispatch, . - memctl_dispatch

/*
 * memctl_cpu_table: rows of match value, mask and the enable, disable and clean slots.
 * A slot is executed in place: a branch to the routine, or an immediate return.
 */
	.macro	slot target
	.ifc	\target, ret
	mov	pc, lr
	.else
	b	\target
	.endif
	.endm

	.macro	cpu_row match, mask, enable, disable, clean
	.word	\match, \mask
	slot	\enable
	slot	\disable
	slot	\clean
	.endm

	.balign	4
	.global	memctl_cpu_table
	.type	memctl_cpu_table, %object
memctl_cpu_table:
	cpu_row 0x41000000, 0xff00f000, ret, ret, ret
	cpu_row 0x41007000, 0xfff8fe00, ret, ret, ret
	cpu_row 0x41807200, 0xffffff00, memctl_v4mmu_enable, memctl_v4mmu_disable, ret
	cpu_row 0x41007400, 0xff00ff00, memctl_v3mpu_enable, memctl_v3mpu_disable, memctl_v3_clean
	cpu_row 0x41009400, 0xff00ff00, memctl_v4mpu_enable, memctl_v4mpu_disable, memctl_v4mpu_clean
	cpu_row 0x41069260, 0xff0ffff0, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v5tej_clean
	cpu_row 0x00007000, 0x0000f000, ret, ret, ret
	cpu_row 0x4401a100, 0xffffffe0, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v4_clean
	cpu_row 0x6901b110, 0xfffffff0, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v4_clean
	cpu_row 0x56056900, 0xffffff00, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v4_clean
	cpu_row 0x56158000, 0xfffff000, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v5tej_clean
	cpu_row 0x56050000, 0xff0f0000, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v5tej_clean
	cpu_row 0x66015261, 0xff01fff1, memctl_fa526_enable, memctl_v4mmu_disable, memctl_fa526_clean
	cpu_row 0x00020000, 0x000f0000, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v4_clean
	cpu_row 0x00050000, 0x000f0000, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v4_clean
	cpu_row 0x00060000, 0x000f0000, memctl_v4mmu_enable, memctl_v4mmu_disable, memctl_v5tej_clean
	cpu_row 0x0007b000, 0x000ff000, memctl_v6_enable, memctl_v4mmu_disable, memctl_v6_clean
	cpu_row 0x000f0000, 0x000f0000, memctl_v7_enable, memctl_v7_disable, memctl_v7_clean
	cpu_row 0x00000000, 0x00000000, ret, ret, ret
	.size	memctl_cpu_table, . - memctl_cpu_table

	.section .text.memctl_enable, "ax"

/*
 * memctl_build_section_map: writes section_map, a flat 4 GB map of 1 MB sections, at
 * (kernel address - 16 KB) rounded down to 16 KB. Sections in the 256 MB window from
 * the table address rounded down to 256 KB get (0xc02 | attribute); every other section
 * 0xc12; the sections holding the image's code (from the image start to the end of
 * .text, at run time) and the two sections from the running code upward get
 * (0xc04 | attribute), so that code run with the MMU on stays executable and
 * cacheable wherever the image lies. The second running-code entry is left out when
 * the running code lies in the topmost section: it would lie past the table.
 * In:  r0 attribute value, r4 kernel address (low 14 bits ignored).
 * Out: r0 table address.
 * Clobbers: r1-r3, r5, r6, r11, r12, flags.
 */
	.global	memctl_build_section_map
	.type	memctl_build_section_map, %function
memctl_build_section_map:
	sub	r3, r4, #SECTION_MAP_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14		@ table address T
	mov	r1, r3, lsr #18
	mov	r1, r1, lsl #18		@ window start W
	add	r2, r1, #0x10000000	@ window end E (wraps below W at the top)
	orr	r6, r0, #(SECT_WINDOW & 0xf00)
	orr	r6, r6, #(SECT_WINDOW & 0xff)
	orr	r0, r0, #(SECT_CODE & 0xf00)
	orr	r0, r0, #(SECT_CODE & 0xff)
	mov	r11, #(SECT_NONCACHED & 0xf00)
	orr	r11, r11, #(SECT_NONCACHED & 0xff)
	mov	r5, #0			@ section base; entry offset = base >> 18
1:	cmp	r5, r1
	cmphs	r2, r5			@ W <= base: is base < E?
	orrhi	r12, r5, r6
	orrls	r12, r5, r11
	str	r12, [r3, r5, lsr #18]
	adds	r5, r5, #0x100000
	bne	1b

	/* The image's code: sections from the image start to the end of .text. */
	adr	r5, .Lmap_link
	ldr	r1, [r5]
	sub	r1, r5, r1		@ run-time image start (linked at 0)
	ldr	r2, [r5, #4]
	add	r2, r2, r5		@ run-time end of .text
	sub	r2, r2, #1
	mov	r1, r1, lsr #20
	mov	r2, r2, lsr #20
2:	orr	r12, r0, r1, lsl #20
	str	r12, [r3, r1, lsl #2]
	cmp	r1, r2
	add	r1, r1, #1
	blo	2b

	/* The running code's section and the one above it. */
	adr	r1, memctl_build_section_map
	mov	r1, r1, lsr #20
	orr	r12, r0, r1, lsl #20
	str	r12, [r3, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #0x1000
	orrne	r12, r0, r1, lsl #20
	strne	r12, [r3, r1, lsl #2]
	mov	r0, r3
	mov	pc, lr
	.size	memctl_build_section_map, . - memctl_build_section_map

.Lmap_link:
	.word	.Lmap_link
	.word	text_code_end - .Lmap_link

/*
 * memctl_mmu_commit: last step of the pre-ARMv7 MMU enables: TTBR0, all domains
 * manager, then SCTLR = r0 | M | C | W. The write, the read-back and the return lie in
 * one 32-byte block, and the return address depends on the read-back, so the return
 * cannot take effect before the new control value does.
 * In:  r0 control value, r1 table address.  Out: r0 SCTLR as read back.
 * Clobbers: r1.
 */
	.global	memctl_mmu_commit
	.type	memctl_mmu_commit, %function
memctl_mmu_commit:
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_ttbr0 r1
	mvn	r1, #0
	write_dacr r1
	b	1f
	.balignl 32, 0xe1a00000		@ mov r0, r0: no-operation fill
1:	write_sctlr r0
	read_sctlr r0
	sub	pc, lr, r0, lsr #32
	.size	memctl_mmu_commit, . - memctl_mmu_commit

/*
 * Enable routines, reached only through the dispatch.
 * In:  r4 kernel address.  Return through lr.
 * Clobbers: r0-r3, r5, r6, r10 (the saved return address), r11, r12, flags.
 */

/* Row 17: alignment checks off, unaligned access on, then as memctl_v4mmu_enable. */
	.type	memctl_v6_enable, %function
memctl_v6_enable:
	read_sctlr r0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #0x400000	@ U
	write_sctlr r0
	.size	memctl_v6_enable, . - memctl_v6_enable

/* Rows 3, 6, 8-12, 14-16 (and 17 through memctl_v6_enable). */
	.type	memctl_v4mmu_enable, %function
memctl_v4mmu_enable:
	mov	r10, lr
	mov	r0, #0x1e
	bl	memctl_build_section_map
	mov	r1, r0
	mov	r0, #0
	cp15_dsb r0
	tlb_inv_all r0
	read_sctlr r0
	orr	r0, r0, #0x5000		@ I, RR
	orr	r0, r0, #0x30		@ P, D
	bl	memctl_mmu_commit
	mov	r0, #0
	tlb_inv_all r0
	mov	pc, r10
	.size	memctl_v4mmu_enable, . - memctl_v4mmu_enable

/* Row 13. */
	.type	memctl_fa526_enable, %function
memctl_fa526_enable:
	mov	r10, lr
	mov	r0, #0x1e
	bl	memctl_build_section_map
	mov	r1, r0
	mov	r0, #0
	caches_inv_all r0
	cp15_dsb r0
	tlb_inv_all r0
	read_sctlr r0
	orr	r0, r0, #0x1000		@ I
	bl	memctl_mmu_commit
	mov	r0, #0
	tlb_inv_all r0
	mov	pc, r10
	.size	memctl_fa526_enable, . - memctl_fa526_enable

/*
 * Row 18 (CPUID scheme). Without a VMSA (ID_MMFR0[3:0] = 0) only the caches go on and
 * no translation register is touched.
 */
	.type	memctl_v7_enable, %function
memctl_v7_enable:
	mov	r10, lr
	cp15_barriers_on r0
	read_id_mmfr0 r0
	tst	r0, #0xf
	movne	r0, #0x0e
	blne	memctl_build_section_map	@ r0 = table address
	mov	r1, #0
	cp15_dsb r1
	read_id_mmfr0 r6
	ands	r6, r6, #0xf		@ Z clear: VMSA
	tlb_inv_all r1, ne
	read_sctlr r2
	bic	r2, r2, #0x10000000	@ TRE
	orr	r2, r2, #0x5000		@ I, RR
	orr	r2, r2, #0x3c		@ C, bits 3 and 4, CP15BEN
	bic	r2, r2, #SCTLR_A
	orr	r2, r2, #0x400000	@ U
	orrne	r2, r2, #SCTLR_M
	write_ttbr0 r0, ne
	mvnne	r1, #2			@ domain 0 client, the others manager
	write_dacr r1, ne
	read_ttbcr r1, ne		@ short descriptors, TTBR0 for all
	bicne	r1, r1, #0x80000000
	bicne	r1, r1, #0x17
	write_ttbcr r1, ne
	mov	r1, #0
	cp15_isb r1
	write_sctlr r2
	read_sctlr r2
	cp15_isb r1
	mov	pc, r10
	.size	memctl_v7_enable, . - memctl_v7_enable

/* Row 5: one 4 GB region 7, cacheable and bufferable, full access. Clobbers r0. */
	.type	memctl_v4mpu_enable, %function
memctl_v4mpu_enable:
	mov	r0, #0x3f
	mcr	p15, 0, r0, c6, c7, 0	@ region 7 data: base 0, 4 GB, enabled
	mcr	p15, 0, r0, c6, c7, 1	@ region 7 instruction
	mov	r0, #0x80
	mcr	p15, 0, r0, c2, c0, 0	@ data cacheable
	mcr	p15, 0, r0, c2, c0, 1	@ instruction cacheable
	mcr	p15, 0, r0, c3, c0, 0	@ bufferable
	mov	r0, #0xc000
	mcr	p15, 0, r0, c5, c0, 1	@ instruction access permissions
	mcr	p15, 0, r0, c5, c0, 0	@ data access permissions
	mov	r0, #0
	cp15_dsb r0
	icache_inv_all r0
	dcache_inv_all r0
	read_sctlr r0
	orr	r0, r0, #0x1000
	orr	r0, r0, #0x2d		@ protection unit, C, W, bit 5, I
	write_sctlr r0
	mov	r0, #0
	icache_inv_all r0
	dcache_inv_all r0
	mov	pc, lr
	.size	memctl_v4mpu_enable, . - memctl_v4mpu_enable

/* Row 4: the same with one unified cache and one set of region registers. Clobbers r0. */
	.type	memctl_v3mpu_enable, %function
memctl_v3mpu_enable:
	mov	r0, #0x3f
	mcr	p15, 0, r0, c6, c7, 0	@ region 7: base 0, 4 GB, enabled
	mov	r0, #0x80
	mcr	p15, 0, r0, c2, c0, 0	@ cacheable
	mcr	p15, 0, r0, c3, c0, 0	@ bufferable
	mov	r0, #0xc000
	mcr	p15, 0, r0, c5, c0, 0	@ access permissions
	mov	r0, #0
	v3_cache_inv_all r0
	read_sctlr r0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	v3_cache_inv_all r0
	mov	pc, lr
	.size	memctl_v3mpu_enable, . - memctl_v3mpu_enable
