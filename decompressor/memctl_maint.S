/*
 * Routines behind memctl_disable and memctl_clean, reached only through the slots of
 * memctl_cpu_table (memctl_table.S). They follow the memctl calling contract:
 *   In:       r4 kernel address, bit 0 caches_deferred; clean: r0 start, r1 end
 *   Kept:     r4, r7, r8, r9, r10, sp
 *   Clobbers: r0-r3, r5, r6, r11, r12, flags; return through lr
 * The clean routines skip their data-cache work while caches_deferred is set (nothing
 * has been cached yet); the disable routines leave SCTLR.I and the data cache contents
 * alone: callers clean what must survive first.
 */
#include "cp15.inc"

	.syntax	unified
	arch_any

	.section .text.road.2, "ax"

/* Rows 3, 6, 8-17: MMU, data cache and write buffer off. Clobbers r0. */
	.global	memctl_v4mmu_disable
	.type	memctl_v4mmu_disable, %function
memctl_v4mmu_disable:
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	caches_inv_all r0
	tlb_inv_all r0
	mov	pc, lr
	.size	memctl_v4mmu_disable, . - memctl_v4mmu_disable

/* Row 18: MMU and data cache off. Clobbers r0. */
	.global	memctl_v7_disable
	.type	memctl_v7_disable, %function
memctl_v7_disable:
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	write_sctlr r0
	mov	r0, #0
	tlb_inv_all r0
	bp_inv_all r0
	cp15_dsb r0
	cp15_isb r0
	mov	pc, lr
	.size	memctl_v7_disable, . - memctl_v7_disable

/* Row 5: protection unit, data cache and write buffer off. Clobbers r0. */
	.global	memctl_v4mpu_disable
	.type	memctl_v4mpu_disable, %function
memctl_v4mpu_disable:
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	cp15_dsb r0
	dcache_inv_all r0
	icache_inv_all r0
	mov	pc, lr
	.size	memctl_v4mpu_disable, . - memctl_v4mpu_disable

/* Row 4: protection unit, cache and write buffer off. Clobbers r0. */
	.global	memctl_v3mpu_disable
	.type	memctl_v3mpu_disable, %function
memctl_v3mpu_disable:
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	v3_cache_inv_all r0
	mov	pc, lr
	.size	memctl_v3mpu_disable, . - memctl_v3mpu_disable

/*
 * Row 18: the data cache by lines over [r0, r1), or whole when the processor has the
 * Harvard whole-cache operations (ID_MMFR1[19:16]); then the instruction cache and the
 * barriers, which run even while caches_deferred is set.
 * In: r0 start, r1 end (exclusive), r4. Clobbers r0-r3, flags.
 */
	.global	memctl_v7_clean
	.type	memctl_v7_clean, %function
memctl_v7_clean:
	cp15_barriers_on r2
	tst	r4, #1
	bne	5f
	read_id_mmfr1 r2
	tst	r2, #0xf0000
	beq	2f
	mov	r2, #0
	dcache_clean_inv_all r2
	b	5f
2:	read_ctr r3
	mov	r3, r3, lsr #16
	and	r3, r3, #0xf
	mov	r2, #4
	mov	r3, r2, lsl r3		@ line size in bytes (DminLine)
	sub	r2, r3, #1
	bic	r0, r0, r2		@ first line
	sub	r1, r1, #1
	bic	r1, r1, r2		@ last line
	cmp	r0, r1
	bhi	5f
	/* Compare before the step: the walk cannot wrap past the last line. */
3:	mcr	p15, 0, r0, c7, c14, 1	@ DCCIMVAC
	cmp	r0, r1
	add	r0, r0, r3
	blo	3b
5:	mov	r2, #0
	cp15_dsb r2
	icache_inv_all r2
	cp15_dsb r2
	cp15_isb r2
	mov	pc, lr
	.size	memctl_v7_clean, . - memctl_v7_clean

/* Row 17: whole data and unified caches, instruction cache, write buffer. Clobbers r2. */
	.global	memctl_v6_clean
	.type	memctl_v6_clean, %function
memctl_v6_clean:
	tst	r4, #1
	mov	r2, #0
	dcache_clean_inv_all r2, eq
	icache_inv_all r2
	ucache_clean_inv_all r2, eq
	cp15_dsb r2
	mov	pc, lr
	.size	memctl_v6_clean, . - memctl_v6_clean

/*
 * Rows 6, 11, 12, 16: test, clean and invalidate until the data cache is clean.
 * Clobbers r2, flags.
 */
	.global	memctl_v5tej_clean
	.type	memctl_v5tej_clean, %function
memctl_v5tej_clean:
	tst	r4, #1
	movne	pc, lr
1:	mrc	p15, 0, APSR_nzcv, c7, c14, 3
	bne	1b
	mov	r2, #0
	icache_inv_all r2
	cp15_dsb r2
	mov	pc, lr
	.size	memctl_v5tej_clean, . - memctl_v5tej_clean

/*
 * Rows 8, 9, 10, 14, 15: clean by displacement, reading a cache's worth of the image
 * from this routine's own 64-byte boundary (the image is mapped cacheable).
 * Clobbers r0-r3, flags.
 */
	.global	memctl_v4_clean
	.type	memctl_v4_clean, %function
memctl_v4_clean:
	tst	r4, #1
	movne	pc, lr
	mov	r1, #0x10000		@ size
	mov	r0, #32			@ line
	read_ctr r3
	read_midr r2
	teq	r3, r2
	beq	1f			@ no cache type register: the defaults
	mov	r1, r3, lsr #18
	and	r1, r1, #7
	mov	r2, #0x400
	mov	r1, r2, lsl r1
	tst	r3, #0x4000
	addne	r1, r1, r1, lsr #1
	mov	r0, r3, lsr #12
	and	r0, r0, #3
	mov	r2, #8
	mov	r0, r2, lsl r0
1:	adr	r2, memctl_v4_clean
	bic	r2, r2, #0x3f
	add	r1, r1, r2		@ stop
2:	ldr	r3, [r2], r0
	cmp	r2, r1
	blo	2b
	mov	r2, #0
	icache_inv_all r2
	dcache_inv_all r2
	cp15_dsb r2
	mov	pc, lr
	.size	memctl_v4_clean, . - memctl_v4_clean

/* Row 13: whole data cache, instruction cache, write buffer. Clobbers r2, flags. */
	.global	memctl_fa526_clean
	.type	memctl_fa526_clean, %function
memctl_fa526_clean:
	tst	r4, #1
	movne	pc, lr
	mov	r2, #0
	dcache_clean_inv_all r2
	icache_inv_all r2
	cp15_dsb r2
	mov	pc, lr
	.size	memctl_fa526_clean, . - memctl_fa526_clean

/* Row 5: every data-cache entry by segment (7..0) and index (63..0). Clobbers r0-r2. */
	.global	memctl_v4mpu_clean
	.type	memctl_v4mpu_clean, %function
memctl_v4mpu_clean:
	tst	r4, #1
	movne	pc, lr
	mov	r1, #7
1:	mov	r0, #63
2:	mov	r2, r0, lsl #26
	orr	r2, r2, r1, lsl #5
	mcr	p15, 0, r2, c7, c14, 2
	subs	r0, r0, #1
	bpl	2b
	subs	r1, r1, #1
	bpl	1b
	mov	r2, #0
	icache_inv_all r2
	cp15_dsb r2
	mov	pc, lr
	.size	memctl_v4mpu_clean, . - memctl_v4mpu_clean

/* Row 4: the unified cache. Clobbers r2, flags. */
	.global	memctl_v3_clean
	.type	memctl_v3_clean, %function
memctl_v3_clean:
	tst	r4, #1
	mov	r2, #0
	v3_cache_inv_all r2, eq
	mov	pc, lr
	.size	memctl_v3_clean, . - memctl_v3_clean

/* End of the code that a self-move must not overwrite while it still runs it. */
	.global	memctl_maint_end
memctl_maint_end:
