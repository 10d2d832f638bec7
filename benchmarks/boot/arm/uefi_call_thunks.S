/* Benchmark-only: the counting thunks of the UEFI road's firmware calls and the PMU access
 * (see uefi_call_counter.h for the record they update). ARMv7-A PMU, PL1. */
	.syntax	unified
	.arch	armv7-a
	.arm

/* Offsets into call_counter. */
	.equ	SAVED_LR, 0
	.equ	WINDOW_START, 4
	.equ	TARGET, 8
	.equ	FIRMWARE, 12
	.equ	CALLS, 16
	.equ	REAL_CONSOLE, 20
	.equ	REAL_TABLE, 24
	.equ	TABLE_COPY, 28
	.equ	ORIGINAL, 44
	.equ	FIRST_CONSOLE_SLOT, 58
	.equ	CALIBRATION_SLOT, 67
	.equ	THUNK_SLOTS, 68
	.equ	TABLE_ENTRIES, 64		/* NumberOfTableEntries, then ConfigurationTable */

/* reg = bench_counter, reached PC-relative. */
	.macro	load_counter reg, n
	ldr	\reg, .Lcounter_off\n
.Lcounter_pc\n:
	add	\reg, pc, \reg
	ldr	\reg, [\reg]
	.endm

	.macro	counter_literal n
.Lcounter_off\n:
	.word	bench_counter - (.Lcounter_pc\n + 8)
	.endm

	.section .text.bench_thunks, "ax"
/* bench_thunks: one entry of two words per slot; ip = the slot number, then the common part. */
	.balign	8
	.global	bench_thunks
	.hidden	bench_thunks
bench_thunks:
	.set	slot, 0
	.rept	THUNK_SLOTS
	mov	ip, #slot
	b	thunk_common
	.set	slot, slot + 1
	.endr

/* thunk_common: in ip = slot, r0-r3 and the stack = the call's arguments, lr = the caller.
 * Calls the slot's original function with the arguments unchanged (for a console slot with
 * r0 = the firmware's own console), sums the instructions inside the call, refreshes the
 * table copy's configuration-table fields (InstallConfigurationTable changes them) and
 * returns r0/r1 to the caller. Keeps r4-r11; not reentrant (the firmware never calls the
 * stub back). */
thunk_common:
	push	{r4, r5}
	load_counter r4, 0
	str	lr, [r4, #SAVED_LR]
	add	r5, r4, #ORIGINAL
	ldr	r5, [r5, ip, lsl #2]
	str	r5, [r4, #TARGET]
	sub	r5, ip, #FIRST_CONSOLE_SLOT	@ the same path for every slot: a fixed cost
	cmp	r5, #CALIBRATION_SLOT - FIRST_CONSOLE_SLOT
	ldrlo	r0, [r4, #REAL_CONSOLE]
	mov	ip, r4
	mrc	p15, 0, r5, c9, c13, 2		@ PMXEVCNTR (counter 0)
	str	r5, [ip, #WINDOW_START]
	pop	{r4, r5}
	ldr	ip, [ip, #TARGET]
	blx	ip
	push	{r4, r5}
	mrc	p15, 0, r5, c9, c13, 2
	load_counter r4, 1
	ldr	ip, [r4, #WINDOW_START]
	sub	r5, r5, ip
	ldr	ip, [r4, #FIRMWARE]
	add	ip, ip, r5
	str	ip, [r4, #FIRMWARE]
	ldr	ip, [r4, #CALLS]
	add	ip, ip, #1
	str	ip, [r4, #CALLS]
	ldr	r5, [r4, #REAL_TABLE]
	ldr	ip, [r5, #TABLE_ENTRIES]
	ldr	r5, [r5, #TABLE_ENTRIES + 4]
	ldr	lr, [r4, #TABLE_COPY]
	str	ip, [lr, #TABLE_ENTRIES]
	str	r5, [lr, #TABLE_ENTRIES + 4]
	ldr	lr, [r4, #SAVED_LR]
	pop	{r4, r5}
	bx	lr
	counter_literal 0
	counter_literal 1

/* bench_counter_start: counter 0 on event 0x08 (instructions retired), enabled, reset to 0.
 * Clobbers r0. */
	.global	bench_counter_start
	.hidden	bench_counter_start
bench_counter_start:
	mov	r0, #0
	mcr	p15, 0, r0, c9, c12, 5		@ PMSELR: counter 0
	mov	r0, #0x08
	mcr	p15, 0, r0, c9, c13, 1		@ PMXEVTYPER
	mov	r0, #0x80000001
	mcr	p15, 0, r0, c9, c12, 1		@ PMCNTENSET: counter 0 and the cycle counter
	mov	r0, #7
	mcr	p15, 0, r0, c9, c12, 0		@ PMCR: enable, reset both
	isb
	bx	lr

/* bench_counter_read: r0 = counter 0. */
	.global	bench_counter_read
	.hidden	bench_counter_read
bench_counter_read:
	mrc	p15, 0, r0, c9, c13, 2
	bx	lr

/* bench_calibrate: r0 = the counter's advance across one call of the calibration slot's
 * thunk (whose function is bench_one_instruction). Keeps r4-r11. */
	.global	bench_calibrate
	.hidden	bench_calibrate
bench_calibrate:
	push	{r4, r5, r6, lr}
	mrc	p15, 0, r4, c9, c13, 2
	bl	bench_thunks + 8 * CALIBRATION_SLOT
	mrc	p15, 0, r5, c9, c13, 2
	sub	r0, r5, r4
	pop	{r4, r5, r6, pc}

/* bench_one_instruction: returns at once. */
	.global	bench_one_instruction
	.hidden	bench_one_instruction
bench_one_instruction:
	bx	lr
