/* What the test kernel's entry code hands to its report: the registers as the kernel was
 * entered. Shared by the assembly (offsets) and the C++ (layout checks). The kernel keeps
 * its own constants rather than the decompressor's headers: it is the independent
 * observer of what the decompressor did. */
#pragma once

#define ENTRY_R0 0x00
#define ENTRY_R1 0x04
#define ENTRY_R2 0x08
#define ENTRY_CPSR 0x0c
#define ENTRY_PC 0x10
#define ENTRY_IMAGE_SIZE 0x14
#define ENTRY_STATE_SIZE 0x18 /* a multiple of 8: it sits at the top of the stack */

/* Semihosting operations and the exit reason that carries an exit code. */
#define SEMIHOST_SYS_OPEN 0x01
#define SEMIHOST_SYS_CLOSE 0x02
#define SEMIHOST_SYS_WRITE0 0x04
#define SEMIHOST_SYS_WRITE 0x05
#define SEMIHOST_OPEN_MODE_WB 5 /* fopen mode "wb" */
#define SEMIHOST_ENTER_SVC 0x17
#define SEMIHOST_SYS_EXIT_EXTENDED 0x20
#define SEMIHOST_APPLICATION_EXIT 0x20026

#ifndef __ASSEMBLER__
#include "lib/types.h"

struct entry_state {
    u32 r0;
    u32 r1;
    u32 r2;
    u32 cpsr;
    u32 pc;         /* the kernel's own entry address */
    u32 image_size; /* bytes from the entry address to the end of the loaded image */
};
static_assert(sizeof(entry_state) == ENTRY_STATE_SIZE);
static_assert(__builtin_offsetof(entry_state, r0) == ENTRY_R0);
static_assert(__builtin_offsetof(entry_state, r1) == ENTRY_R1);
static_assert(__builtin_offsetof(entry_state, r2) == ENTRY_R2);
static_assert(__builtin_offsetof(entry_state, cpsr) == ENTRY_CPSR);
static_assert(__builtin_offsetof(entry_state, pc) == ENTRY_PC);
static_assert(__builtin_offsetof(entry_state, image_size) == ENTRY_IMAGE_SIZE);

/* Values of the PL1 identification and control registers (any PL1 mode), stored by
 * ztk_read_pl1 word by word in field order. */
struct pl1_regs {
    u32 sctlr;
    u32 midr;
};
static_assert(sizeof(pl1_regs) == 2 * 4);

/* Values of the HYP control registers and identification, read in HYP mode, stored by
 * ztk_read_hyp word by word in field order. */
struct hyp_regs {
    u32 hsctlr;
    u32 hcr;
    u32 hcptr;
    u32 hstr;
    u32 hvbar;
    u32 vpidr;
    u32 vmpidr;
    u32 midr;
    u32 mpidr;
    u32 id_pfr1;
    u32 sctlr;
};
static_assert(sizeof(hyp_regs) == 11 * 4);
static_assert(__builtin_offsetof(hyp_regs, id_pfr1) == 9 * 4);

extern "C" {
[[noreturn]] void ztk_main(const entry_state *entry);
u32 ztk_semihost(u32 op, const void *arg);
void ztk_enter_svc();
u32 ztk_cpsr();
void ztk_read_pl1(pl1_regs *out);
void ztk_read_hyp(hyp_regs *out);
u32 ztk_read_icc_hsre();
[[noreturn]] void ztk_spin();
}
#endif
